// The HTTP/1.1 client of every peer reached over HTTP: kept-alive connections per peer, TLS
// through OpenSSL with material from files or memory, a verification hook, proxies chosen per
// request, and cancellation of a request in progress by its context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy_selector.h"
#include "http/transport.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zorn::http {

struct Route;

struct Options {
  // Trust: a CA file, or PEM text in memory (one of them; none: the system's roots).
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_pem;
  // The client certificate offered when the server asks for one (a request may name its own).
  std::optional<KeyPair> client_key_pair;
  // The name sent as SNI and checked in the certificate while the connection goes to the URL's
  // address (HTTPS only); the Host header keeps the URL's authority.
  std::string server_name;
  // "host" or "host:port" every connection goes to instead of the URL's address; TLS still runs
  // for (and checks) the URL's host.
  std::string connect_host;
  // No certificate or host name check at all.
  bool insecure_skip_verify = false;
  // Runs on each new connection's OpenSSL context before the handshake (to install a check of
  // its own, or to replace the trust roots); a failed status fails the request.
  std::function<base::Result<void>(SSL_CTX*, const Request&)> ssl_context_hook;
  // Runs when a new connection is opened for a request.
  std::function<void(const Request&)> on_new_connection;
  // TLS session resumption across the connections to one peer; off makes every connection run a
  // full, checked handshake.
  bool session_cache = true;
  // Largest response body accepted (after decoding); zero: no limit.
  size_t max_body_bytes = 0;
  // The proxy of each request (see ProxyFromEnvironment); none: no proxy. The process's proxy
  // variables are never read here.
  std::optional<ProxySelector> proxy;
  bool follow_redirects = false;
  // Bound of a connection's setup (name lookup, connect, proxy tunnel, TLS handshake); zero:
  // none but the request's own.
  std::chrono::milliseconds connect_timeout{30000};
  std::string user_agent;
  // Extra "host:port:address" entries pinning name resolution.
  std::vector<std::string> resolve;
};

// Safe for concurrent use. Every peer is reached with HTTP/1.1, one request at a time on each
// kept-alive connection; a request finding no idle connection to its peer opens one.
//
// A server (or a balancer in front of it) may close a kept-alive connection just as the next
// request goes out on it. When such a reused connection closes before any byte of the answer came
// back, the request goes out again on another connection if that cannot do anything twice: it is
// a GET, HEAD, OPTIONS or TRACE, or nothing of it was written. Any other request (a POST that went
// out) fails instead and is never sent twice. A connection opened for the request is never
// retried.
//
// Reads are bounded: a response head of at most 1 MiB, chunk lines and trailers within the
// connection's read buffer, five interim (1xx) answers, and a body within `max_body_bytes`. A
// Content-Encoding is undone only when the request's Accept-Encoding asked for it, within the
// same cap.
class Client : public Transport {
 public:
  static base::Result<std::shared_ptr<Client>> New(Options options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override;

  // New connections opened so far (a reused connection counts nothing).
  int64_t ConnectionsOpened() const { return connections_.load(); }

  class Pool;

 private:
  struct Attempt;

  Client(Options options, std::unique_ptr<Pool> pool);
  // One request and its answer, redirects not followed; sent again after a keep-alive race.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                   const std::optional<KeyPair>& client_key_pair,
                                   std::optional<base::Clock::time_point> deadline);
  // One attempt of it on one connection, pooled or new.
  Attempt Try(const base::Context& ctx, const Request& req, const std::optional<KeyPair>& client_key_pair,
              std::optional<base::Clock::time_point> deadline, const Route& route);

  Options options_;
  std::unique_ptr<Pool> pool_;
  std::atomic<int64_t> connections_{0};
};

}  // namespace zorn::http
