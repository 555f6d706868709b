// Stream connections (TCP, optionally TLS over it) whose every blocking step is bounded by the
// caller's context, and the network dialer that opens them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "base/context.h"
#include "base/error.h"
#include "framework/proxy/tls.h"
#include "http/name_lookup.h"

namespace zorn::framework::proxy {

// One open connection. Closing (or destroying) it releases the socket and the TLS session.
class Conn {
 public:
  explicit Conn(int fd, std::string remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to `n` bytes; 0 means the peer closed the stream.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  // Writes all of `data`.
  base::Status Write(const base::Context& ctx, std::string_view data);
  void Close();

  // Runs a TLS client handshake over this connection. `host_for_name` is the host dialled; it is
  // verified (and announced) unless the settings name a server.
  base::Status StartTLS(const base::Context& ctx, const TLSClientConfig* config, const std::string& host_for_name);

  int fd() const { return fd_; }
  bool IsTLS() const { return ssl_ != nullptr; }
  const std::string& RemoteAddr() const { return remote_; }
  // Hands the socket to the caller (plain connections only); the Conn is closed afterwards.
  int ReleaseFd();

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string remote_;
};

// Opens TCP connections. Replaceable in tests.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, const std::string& network,
                                                          const std::string& address) = 0;
};

// Resolves the host and connects to its addresses in turn, bounded by the context, which ends
// the name lookup too. `resolve` is the resolver the lookup runs (the system's; tests hold one).
class NetDialer : public Dialer {
 public:
  explicit NetDialer(http::Resolver resolve = http::SystemResolve) : resolve_(std::move(resolve)) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, const std::string& network,
                                                  const std::string& address) override;

 private:
  http::Resolver resolve_;
};

std::shared_ptr<Dialer> DefaultDialer();

}  // namespace zorn::framework::proxy
