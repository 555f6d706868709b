#include "http/client.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/status_macros.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/content_coding.h"
#include "http/name_lookup.h"
#include "http/route.h"
#include "http/tls_setup.h"

namespace zorn::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr int kMaxRedirects = 10;
// Largest response head accepted (the API server's Warning headers included).
constexpr uint32_t kMaxHeadBytes = 1u << 20;
// Largest read buffer of a connection: a head, or one chunk line or block of trailers, must fit.
// Body bytes pass through it in pieces and never pile up there.
constexpr size_t kMaxReadBuffer = kMaxHeadBytes + (64u << 10);
// Interim (1xx) answers skipped before the final one; more fail the request.
constexpr int kMaxInterimAnswers = 5;
// Times one request is sent again after a kept-alive connection closed under it.
constexpr int kMaxReplays = 4;

constexpr const char* kNotSentAgain =
    "the connection closed after the request was sent and before any answer; the request is not sent again";

struct SessionDeleter {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::shared_ptr<SSL_SESSION>;

// strerror's words, starting in lower case as network errors are quoted elsewhere.
std::string Words(const error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Whether the peer closed or reset the connection (rather than sending something wrong).
bool IsClosed(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// One kept-alive connection and the event loop its operations run on. Only the thread holding
// the connection runs the loop; a cancellation from another thread is posted to it. Every
// operation runs on the stream, whose expiry (see Exchange) bounds it.
class Connection {
 public:
  explicit Connection(std::string pool) : pool_(std::move(pool)) {}

  const std::string& pool() const { return pool_; }
  asio::io_context& loop() { return loop_; }
  beast::tcp_stream& stream() { return stream_; }
  asio::ssl::stream<beast::tcp_stream&>* tls() { return tls_.get(); }
  beast::flat_buffer& buffer() { return buffer_; }

  // Starts TLS over the connected stream under `ctx` (owned from here on).
  void WrapInTLS(std::unique_ptr<asio::ssl::context> ctx) {
    tls_context_ = std::move(ctx);
    tls_ = std::make_unique<asio::ssl::stream<beast::tcp_stream&>>(stream_, *tls_context_);
  }

  // Ends every operation in progress: they complete with an error.
  void Abort() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

  // Whether the stream's expiry ended an operation since the last Reset.
  bool Expired() const { return expired_; }
  void ResetExpired() { expired_ = false; }

  // Whether an idle connection can carry another request: still open, and the peer has neither
  // closed it nor sent anything unasked.
  bool Reusable() {
    tcp::socket& socket = stream_.socket();
    if (!socket.is_open() || buffer_.size() > 0) return false;
    if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Runs the loop until `done` is set by a completion, or no work is left.
  void RunUntil(const bool& done) {
    loop_.restart();
    while (!done && loop_.run_one() > 0) {
    }
  }

  // Starts an operation with a completion that records its error, and runs the loop until it
  // completed.
  template <class Start>
  error_code Await(Start&& start) {
    bool done = false;
    error_code result;
    start([&done, &result](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    RunUntil(done);
    if (!done) result = asio::error::operation_aborted;
    if (result == beast::error::timeout) expired_ = true;
    return result;
  }

 private:
  std::string pool_;
  asio::io_context loop_;
  beast::tcp_stream stream_{loop_};
  std::unique_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<asio::ssl::stream<beast::tcp_stream&>> tls_;
  beast::flat_buffer buffer_{kMaxReadBuffer};
  bool expired_ = false;
};

class Client::Pool {
 public:
  // An idle connection of `pool` that can carry a request, or none.
  std::unique_ptr<Connection> Take(const std::string& pool) {
    std::vector<std::unique_ptr<Connection>> dead;  // closed outside the lock
    std::unique_ptr<Connection> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = idle_.find(pool);
      while (it != idle_.end() && !it->second.empty()) {
        std::unique_ptr<Connection> c = std::move(it->second.back());
        it->second.pop_back();
        if (c->Reusable()) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;
  }

  void Put(std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_[c->pool()].push_back(std::move(c));
  }

  Session SessionOf(const std::string& pool) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(pool);
    return it == sessions_.end() ? nullptr : it->second;
  }

  void KeepSession(const std::string& pool, SSL* ssl) {
    SSL_SESSION* s = SSL_get1_session(ssl);
    if (s == nullptr) return;
    Session kept(s, SessionDeleter{});
    if (SSL_SESSION_is_resumable(s) != 1) return;
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[pool] = std::move(kept);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::unordered_map<std::string, Session> sessions_;
};

namespace {

// One request's hold on a connection: the context's cancellation reaches the connection's loop,
// and the bound in force is the stream's expiry, for as long as the exchange lasts.
class Exchange {
 public:
  Exchange(Connection& conn, const base::Context& ctx, std::optional<base::Clock::time_point> deadline)
      : conn_(conn), ctx_(ctx), deadline_(deadline) {
    conn.ResetExpired();
    cancel_ = ctx.OnDone([&conn] { asio::post(conn.loop(), [&conn] { conn.Abort(); }); });
    Arm(deadline_);
  }

  ~Exchange() {
    cancel_ = base::DoneRegistration();
    // A kept-alive connection waits for its next request without a bound.
    conn_.stream().expires_never();
    // Completions still queued (a posted cancellation, the stream's ended waits) run before this ends.
    conn_.loop().restart();
    conn_.loop().poll();
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Bounds the connection's setup too, until SetupDone.
  void BoundSetup(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return;
    auto bound = base::Clock::now() + limit;
    if (!deadline_ || bound < *deadline_) {
      setup_bounded_ = true;
      Arm(bound);
    }
  }
  void SetupDone() {
    if (setup_bounded_) Arm(deadline_);
    setup_bounded_ = false;
  }

  // The error of a failed operation: the context's end, a bound that passed, or `cause`.
  base::Error Failure(base::Error cause, const std::string& setup_timeout_text = "") const {
    if (auto err = ctx_.Err()) return *err;
    if (conn_.Expired()) return Timeout(setup_timeout_text);
    return cause;
  }
  // The error of a wait that outlasted the bound in force.
  base::Error TimedOut(const std::string& setup_timeout_text) const {
    if (auto err = ctx_.Err()) return *err;
    return Timeout(setup_timeout_text);
  }
  // The bound in force now, if any.
  std::optional<base::Clock::time_point> Bound() const { return bound_; }

  // Whether the bound in force ended an operation.
  bool Fired() const { return conn_.Expired(); }

 private:
  base::Error Timeout(const std::string& setup_timeout_text) const {
    if (setup_bounded_ && !setup_timeout_text.empty()) return base::Error(setup_timeout_text);
    return base::Error(kTimeoutText);
  }

  // Makes `at` the stream's expiry: every operation from here on ends with a timeout once it passed.
  void Arm(std::optional<base::Clock::time_point> at) {
    bound_ = at;
    if (at) {
      conn_.stream().expires_at(*at);
    } else {
      conn_.stream().expires_never();
    }
  }

  Connection& conn_;
  const base::Context& ctx_;
  std::optional<base::Clock::time_point> deadline_;
  std::optional<base::Clock::time_point> bound_;
  base::DoneRegistration cancel_;
  bool setup_bounded_ = false;
};

// The endpoints of the route's dial address: pinned, literal, or looked up.
base::Result<tcp::resolver::results_type> Resolve(Exchange& ex, const base::Context& ctx, const Options& o,
                                                  const Route& r) {
  std::string host = r.dial_host;
  if (std::string pinned = PinnedAddress(o, r.dial_host, r.dial_port); !pinned.empty()) host = pinned;
  std::vector<std::string> addresses{host};
  error_code literal;
  asio::ip::make_address(host, literal);
  if (literal) {
    auto found = LookUpHost(ctx, host, ex.Bound());
    if (!found.ok()) return ex.Failure(found.error().Wrapped("dial tcp"));
    if (found->timed_out) return ex.TimedOut("dial tcp: lookup " + r.dial_host + ": i/o timeout");
    addresses = std::move(found->addresses);
  }
  std::vector<tcp::endpoint> endpoints;
  const uint16_t port = PortNumber(r.dial_port).value_or(0);  // checked by RouteOf
  for (const auto& a : addresses) {
    error_code ec;
    auto address = asio::ip::make_address(a, ec);
    if (!ec) endpoints.emplace_back(address, port);
  }
  if (endpoints.empty()) return base::Error("dial tcp " + r.DialAddress() + ": no suitable address found");
  return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), r.dial_host, r.dial_port);
}

base::Status Connect(Connection& c, Exchange& ex, const base::Context& ctx, const Options& o, const Route& r) {
  ZORN_ASSIGN_OR_RETURN(auto endpoints, Resolve(ex, ctx, o, r));
  tcp::endpoint reached;
  error_code ec = c.Await([&](auto done) {
    c.stream().async_connect(endpoints,
                             [&reached, done = std::move(done)](const error_code& e, const tcp::endpoint& at) mutable {
                               reached = at;
                               done(e);
                             });
  });
  if (ec) {
    return ex.Failure(base::Error("dial tcp " + r.DialAddress() + ": connect: " + Words(ec)),
                      "dial tcp " + r.DialAddress() + ": i/o timeout");
  }
  error_code ignored;
  c.stream().socket().set_option(tcp::no_delay(true), ignored);
  c.stream().socket().set_option(asio::socket_base::keep_alive(true), ignored);
  return base::Ok();
}

// Asks the proxy for a tunnel to the route's destination.
base::Status OpenTunnel(Connection& c, Exchange& ex, const Route& r) {
  bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, r.Destination(), 11};
  connect.set(bhttp::field::host, r.Destination());
  if (!r.proxy_authorization.empty()) connect.set(bhttp::field::proxy_authorization, r.proxy_authorization);
  const std::string proxy = r.proxy->Redacted();
  error_code ec = c.Await([&](auto done) { bhttp::async_write(c.stream(), connect, std::move(done)); });
  if (ec)
    return ex.Failure(base::Error("proxyconnect tcp: " + proxy + ": " + Words(ec)), "proxyconnect tcp: i/o timeout");
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.skip(true);  // a CONNECT answer has no body: the tunnel follows its head
  answer.header_limit(kMaxHeadBytes);
  ec = c.Await([&](auto done) { bhttp::async_read_header(c.stream(), c.buffer(), answer, std::move(done)); });
  if (ec)
    return ex.Failure(base::Error("proxyconnect tcp: " + proxy + ": " + Words(ec)), "proxyconnect tcp: i/o timeout");
  const auto& head = answer.get();
  if (head.result_int() / 100 != 2) {
    return base::Errorf("proxyconnect tcp: %s answered %u %s", proxy.c_str(), head.result_int(),
                        std::string(head.reason()).c_str());
  }
  // The tunnel's first bytes are the server's. Anything the proxy sent behind its answer would
  // otherwise be read as the server's answer, outside the TLS that authenticates the server.
  if (const size_t extra = c.buffer().size(); extra > 0) {
    return base::Errorf(
        "proxyconnect tcp: %s sent %zu bytes after its %u answer to CONNECT; a proxy must not send "
        "anything before the tunnel",
        proxy.c_str(), extra, head.result_int());
  }
  return base::Ok();
}

// Opens `c` for `route`: TCP, the proxy's tunnel when there is one, and TLS for https.
base::Status Open(Client::Pool& pool, Connection& c, Exchange& ex, const base::Context& ctx, const Options& o,
                  const Route& route, const Request& req, const std::optional<KeyPair>& pair) {
  if (auto st = Connect(c, ex, ctx, o, route); !st.ok()) {
    if (route.proxy && !st.error().IsContextError()) return st.error().Wrapped("proxyconnect tcp");
    return st;
  }
  if (route.proxy && route.tls) {
    ZORN_RETURN_IF_ERROR(OpenTunnel(c, ex, route));
  }
  if (!route.tls) return base::Ok();
  ZORN_ASSIGN_OR_RETURN(auto tls_context, NewClientContext(o, pair, req));
  c.WrapInTLS(std::move(tls_context));
  SSL* ssl = c.tls()->native_handle();
  ZORN_RETURN_IF_ERROR(SetPeerName(ssl, route.tls_name, !o.insecure_skip_verify));
  Session resumed = o.session_cache ? pool.SessionOf(route.pool) : nullptr;
  if (resumed) SSL_set_session(ssl, resumed.get());
  error_code ec =
      c.Await([&](auto done) { c.tls()->async_handshake(asio::ssl::stream_base::client, std::move(done)); });
  if (ec) {
    return ex.Failure(base::Error(HandshakeFailure(ssl, route.tls_name, Words(ec))), "net/http: TLS handshake timeout");
  }
  return base::Ok();
}

// Whether a header field name is an RFC 9110 token.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    const bool token = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Whether a header field value holds no byte that would end the line or the head (CR, LF, NUL).
bool ValidFieldValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Refuses header fields that would write other fields or end the head early: a credential with a
// line break in it (from a kubeconfig, a token service) must not become request headers of its own.
// The error names the field, never its value.
base::Status CheckFields(const Options& o, const Request& req) {
  if (!ValidFieldValue(o.user_agent)) return base::Error("net/http: invalid header field value for \"User-Agent\"");
  for (const auto& [name, value] : req.headers) {
    if (!ValidFieldName(name)) return base::Errorf("net/http: invalid header field name %s", base::Quote(name).c_str());
    if (!ValidFieldValue(value)) {
      return base::Errorf("net/http: invalid header field value for %s", base::Quote(name).c_str());
    }
  }
  return base::Ok();
}

// The request as written on the wire (its fields checked by CheckFields).
bhttp::request<bhttp::string_body> Message(const Options& o, const Route& r, const Request& req) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  bhttp::request<bhttp::string_body> m;
  m.version(11);
  if (bhttp::verb v = bhttp::string_to_verb(method); v != bhttp::verb::unknown) {
    m.method(v);
  } else {
    m.method_string(method);
  }
  m.target(r.target);
  m.set(bhttp::field::host, r.authority);
  if (!o.user_agent.empty()) m.set(bhttp::field::user_agent, o.user_agent);
  for (const auto& [name, value] : req.headers) {
    if (base::EqualFold(name, "Host")) {
      m.set(bhttp::field::host, value);
    } else {
      m.insert(name, value);
    }
  }
  if (r.proxy && !r.tls && !r.proxy_authorization.empty())
    m.set(bhttp::field::proxy_authorization, r.proxy_authorization);
  if (method == "HEAD" || (method == "GET" && req.body.empty())) return m;
  m.body() = req.body;
  m.content_length(req.body.size());
  return m;
}

// Overwrites the field values of a message that may hold credentials before it is freed.
void Wipe(bhttp::request<bhttp::string_body>& m) {
  for (auto& field : m) {
    auto value = field.value();
    std::fill(const_cast<char*>(value.data()), const_cast<char*>(value.data()) + value.size(), '\0');
  }
}

// Writes the request; `written` counts the bytes that went out.
template <class Stream>
error_code Write(Connection& c, Stream& stream, bhttp::request<bhttp::string_body>& m, size_t& written) {
  written = 0;
  return c.Await([&](auto done) {
    bhttp::async_write(stream, m, [&written, done = std::move(done)](const error_code& ec, size_t n) mutable {
      written = n;
      done(ec);
    });
  });
}

// How reading an answer ended: a transport or parse error, or an answer refused for its framing
// (in `refused`'s words).
struct ReadEnd {
  error_code ec;
  std::string refused;
  bool failed() const { return ec || !refused.empty(); }
};

// The framing a client may not guess at: any transfer coding but chunked alone. A sender may
// apply codings the client never asked for and cannot undo, and its Content-Length beside them
// does not say where the answer ends.
std::string TransferCodingProblem(const bhttp::response_parser<bhttp::string_body>::value_type& head) {
  std::string codings;
  int fields = 0;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    if (fields++ > 0) codings += ", ";
    codings += std::string(field.value());
  }
  if (fields == 0 || (fields == 1 && base::EqualFold(base::TrimSpace(codings), "chunked"))) return "";
  return "unsupported transfer encoding: " + base::Quote(codings);
}

// Reads the final answer into `parser`, skipping a few interim (1xx) answers, with a body of at
// most `max_body` bytes (zero: any).
template <class Stream>
ReadEnd Read(Connection& c, Stream& stream, bool head, size_t max_body,
             std::optional<bhttp::response_parser<bhttp::string_body>>& parser) {
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    parser->body_limit(max_body > 0 ? max_body : std::numeric_limits<uint64_t>::max());
    if (head) parser->skip(true);
    error_code ec = c.Await([&](auto done) { bhttp::async_read_header(stream, c.buffer(), *parser, std::move(done)); });
    if (ec) return {ec, ""};
    const unsigned status = parser->get().result_int();
    if (status < 100) return {bhttp::error::bad_status, ""};
    if (status < 200 && status != 101) {
      if (interim == kMaxInterimAnswers) return {{}, "net/http: too many 1xx informational responses"};
      continue;
    }
    if (std::string problem = TransferCodingProblem(parser->get()); !problem.empty()) return {{}, problem};
    // The parser's own limit is not applied to a sized body that arrives with its head.
    if (max_body > 0 && parser->content_length().value_or(0) > max_body) return {bhttp::error::body_limit, ""};
    if (!parser->is_done()) {
      ec = c.Await([&](auto done) { bhttp::async_read(stream, c.buffer(), *parser, std::move(done)); });
    }
    if (!ec && max_body > 0 && parser->get().body().size() > max_body) return {bhttp::error::body_limit, ""};
    return {ec, ""};
  }
}

// Whether a request may go out again when a kept-alive connection closed before any byte of its
// answer came back: a method without effects beyond reading.
bool IsIdempotent(const std::string& method) {
  return method.empty() || method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Whether the request asked for answers in `coding` (its Accept-Encoding names it).
bool Accepts(const Request& req, std::string_view coding) {
  const bool gzip = base::EqualFold(coding, "gzip") || base::EqualFold(coding, "x-gzip");
  for (const auto& [name, value] : req.headers) {
    if (!base::EqualFold(name, "Accept-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::string_view token = base::TrimSpace(item.substr(0, item.find(';')));
      if (base::EqualFold(token, coding) ||
          (gzip && (base::EqualFold(token, "gzip") || base::EqualFold(token, "x-gzip"))))
        return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::New(Options options) {
  return std::shared_ptr<Client>(new Client(std::move(options), std::make_unique<Pool>()));
}

Client::Client(Options options, std::unique_ptr<Pool> pool) : options_(std::move(options)), pool_(std::move(pool)) {}

Client::~Client() = default;

namespace {

bool IsRedirect(long status) {  // NOLINT(runtime/int)
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether `a` and `b` share scheme and authority, so credentials meant for one may go to the other.
bool SameOrigin(const base::URL& a, const base::URL& b) { return a.scheme == b.scheme && a.host == b.host; }

}  // namespace

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  if (auto err = ctx.Err()) return *err;
  const std::optional<KeyPair>& client_key_pair = req.client_key_pair ? req.client_key_pair : options_.client_key_pair;
  std::optional<base::Clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = base::Clock::now() + req.timeout;

  Request current = req;
  for (int redirects = 0;; ++redirects) {
    auto resp = RoundTrip(ctx, current, client_key_pair, deadline);
    if (!resp.ok()) return resp.error();
    const std::string& location = resp->Header("Location");
    if (!options_.follow_redirects || !IsRedirect(resp->status) || location.empty()) {
      resp->effective_url = current.url;
      return resp;
    }
    if (redirects == kMaxRedirects) return base::Errorf("stopped after %d redirects", kMaxRedirects);
    ZORN_ASSIGN_OR_RETURN(auto from, base::ParseURL(current.url));
    ZORN_ASSIGN_OR_RETURN(auto to, base::ParseURL(location));
    const base::URL next = from.ResolveReference(to);
    if (!SameOrigin(next, from)) {
      // Credentials meant for one server are not handed to another.
      std::erase_if(current.headers, [](const auto& h) {
        return base::EqualFold(h.first, "Authorization") || base::EqualFold(h.first, "Cookie");
      });
    }
    if (resp->status == 303 || ((resp->status == 301 || resp->status == 302) && current.method == "POST")) {
      current.method = "GET";
      current.body.clear();
    }
    current.url = next.String();
  }
}

// One attempt of a request on one connection.
struct Client::Attempt {
  base::Result<Response> result = base::Error("not attempted");
  // The connection closed before any byte of the answer, and the request may go out again on
  // another: the connection was a kept-alive one, and the request is idempotent or nothing of it
  // was written.
  bool replayable = false;
};

base::Result<Response> Client::RoundTrip(const base::Context& ctx, const Request& req,
                                         const std::optional<KeyPair>& client_key_pair,
                                         std::optional<base::Clock::time_point> deadline) {
  ZORN_ASSIGN_OR_RETURN(auto route, RouteOf(options_, req.url, client_key_pair));
  ZORN_RETURN_IF_ERROR(CheckFields(options_, req));
  for (int replays = 0;; ++replays) {
    Attempt attempt = Try(ctx, req, client_key_pair, deadline, route);
    if (!attempt.replayable || replays == kMaxReplays) return std::move(attempt.result);
  }
}

Client::Attempt Client::Try(const base::Context& ctx, const Request& req, const std::optional<KeyPair>& client_key_pair,
                            std::optional<base::Clock::time_point> deadline, const Route& route) {
  Attempt attempt;
  std::unique_ptr<Connection> conn = pool_->Take(route.pool);
  const bool fresh = conn == nullptr;
  if (fresh) conn = std::make_unique<Connection>(route.pool);

  Response out;
  bool keep = false;
  {
    Exchange ex(*conn, ctx, deadline);
    if (fresh) {
      if (options_.on_new_connection) options_.on_new_connection(req);
      ex.BoundSetup(options_.connect_timeout);
      if (auto opened = Open(*pool_, *conn, ex, ctx, options_, route, req, client_key_pair); !opened.ok()) {
        attempt.result = opened.error();
        return attempt;
      }
      ++connections_;
      ex.SetupDone();
    }

    auto message = Message(options_, route, req);
    const bool head = req.method == "HEAD";
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    size_t written = 0;
    ReadEnd end;
    end.ec =
        conn->tls() ? Write(*conn, *conn->tls(), message, written) : Write(*conn, conn->stream(), message, written);
    Wipe(message);
    if (!end.ec) {
      end = conn->tls() ? Read(*conn, *conn->tls(), head, options_.max_body_bytes, parser)
                        : Read(*conn, conn->stream(), head, options_.max_body_bytes, parser);
    }
    if (end.failed()) {
      const error_code& ec = end.ec;
      if (!end.refused.empty()) {
        attempt.result = ex.Failure(base::Error("malformed HTTP response: " + end.refused));
      } else if (ec == bhttp::error::body_limit) {
        attempt.result = base::Errorf("response body exceeds %zu bytes", options_.max_body_bytes);
      } else if (IsClosed(ec) && (!parser || !parser->got_some())) {
        attempt.result = ex.Failure(base::Error(kNotSentAgain));
        attempt.replayable = !fresh && !ex.Fired() && !ctx.Err() && (IsIdempotent(req.method) || written == 0);
      } else if (ec == bhttp::error::partial_message) {
        attempt.result = ex.Failure(base::Error("the connection closed before the whole answer arrived"));
      } else if (ec == bhttp::error::buffer_overflow) {
        attempt.result = ex.Failure(
            base::Errorf("malformed HTTP response: a chunk header or the trailers exceed %zu bytes", kMaxReadBuffer));
      } else if (ec.category() == make_error_code(bhttp::error::bad_status).category()) {
        attempt.result = ex.Failure(base::Error("malformed HTTP response: " + Words(ec)));
      } else {
        attempt.result = ex.Failure(base::Error(Words(ec)));
      }
      return attempt;
    }

    auto& answer = parser->get();
    out.status = answer.result_int();
    out.status_text = std::string(answer.reason());
    for (const auto& field : answer)
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(answer.body());
    // A connection that switched protocols speaks something else from here on.
    keep = answer.keep_alive() && out.status != 101 && !ex.Fired() && !ctx.Err();
    if (keep && conn->tls() && options_.session_cache) pool_->KeepSession(route.pool, conn->tls()->native_handle());
  }

  // A coding is undone only when the request asked for it; any other answer is returned as it
  // came, its Content-Encoding saying what it is.
  if (const std::string& coding = out.Header("Content-Encoding"); IsDecodable(coding) && Accepts(req, coding)) {
    auto decoded = DecodeBody(coding, out.body, options_.max_body_bytes, ctx);
    if (!decoded.ok()) {
      attempt.result = decoded.error();
      return attempt;
    }
    out.body = std::move(decoded).value();
    std::erase_if(out.headers, [](const auto& h) {
      return base::EqualFold(h.first, "Content-Encoding") || base::EqualFold(h.first, "Content-Length");
    });
  }
  if (keep) pool_->Put(std::move(conn));
  attempt.result = std::move(out);
  return attempt;
}

}  // namespace zorn::http
