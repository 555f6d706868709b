#include "framework/proxy/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fakes/certs/certs.h"
#include "fakes/tinyproxy/tinyproxy.h"
#include "framework/proxy/config.h"

namespace zorn::framework::proxy {
namespace {

using testfakes::Tinyproxy;

using namespace std::chrono_literals;

// The deadline starts at this call, so steps that share one context also share one time budget.
// The static list has no lock: call this from one thread at a time.
base::Context Ctx(std::chrono::milliseconds timeout = 5s) {
  static std::vector<base::CancelFunc> keep;  // released at exit
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  keep.push_back(cancel);
  return ctx;
}

// A bad URL records a test failure and yields an empty URL, so the calling test runs on instead of
// stopping here.
base::URL MustURL(const std::string& s) {
  auto u = base::ParseURL(s);
  EXPECT_TRUE(u.ok()) << s;
  return u.ok() ? *u : base::URL{};
}

// A listening socket on 127.0.0.1 with a free port.
class Listener {
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // A connection, or -1 after `timeout`.
  int Accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The listener is destroyed on return, so the port is one that was just free and has no listener
// behind it. A connect to it is then refused.
int FreePort() {
  Listener l;
  return l.port();
}

// Echoes every connection until destroyed.
class EchoServer {
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 public:
  EchoServer() {
    thread_ = std::thread([this] {
      std::vector<std::thread> conns;
      while (!stop_) {
        int fd = listener_.Accept(50ms);
        if (fd < 0) continue;
        ++accepted_;
        conns.emplace_back([fd] {
          char buf[1024];
          ssize_t n = 0;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(fd);
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  int accepted() const { return accepted_; }

 private:
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Runs a proxy's side of one or more connections by script: optional TLS, read the request head,
// answer with fixed bytes, then echo (when the answer is a 200) or close.
class ScriptedProxy {
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

 public:
  // The defaults describe a plain-text proxy that reads a request head, sends nothing and closes.
  // never_answer takes precedence over response and echo_after, and client_ca has an effect only
  // when tls_cert is set. The certificate is held by pointer, so it must outlive the proxy.
  struct Options {
    std::string response = "";
    bool echo_after = false;
    bool never_answer = false;
    const testfakes::IssuedCert* tls_cert = nullptr;  // serve TLS with this chain
    std::string client_ca = "";                       // ask for and verify a client certificate
  };

  explicit ScriptedProxy(Options opts) : opts_(std::move(opts)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    thread_.join();
  }
  std::string addr() const { return listener_.addr(); }
  int port() const { return listener_.port(); }
  // Returns a copy under the lock, because the proxy's thread replaces the string for each
  // connection. It holds the latest request, not a history.
  std::string request() {
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }
  // The name is stored during the handshake, before the request is read, so it is in place once
  // the client has received an answer. It stays empty if no client certificate was presented.
  std::string ClientCn() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_cn_;
  }
  int connections() const { return connections_; }
  // Waits up to `timeout` until `n` request heads have been read.
  bool WaitForRequests(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return requested_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }

 private:
  // Connections are served one after another on this thread. A second client can connect through
  // the listen backlog, but its request is not read until the first connection has ended.
  void Run() {
    while (!stop_) {
      int fd = listener_.Accept(50ms);
      if (fd < 0) continue;
      ++connections_;
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_CTX* sctx = nullptr;
    SSL* ssl = nullptr;
    if (opts_.tls_cert != nullptr) {
      sctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(sctx, opts_.tls_cert->chain_file.c_str());
      SSL_CTX_use_PrivateKey_file(sctx, opts_.tls_cert->key_file.c_str(), SSL_FILETYPE_PEM);
      if (!opts_.client_ca.empty()) {
        SSL_CTX_load_verify_locations(sctx, opts_.client_ca.c_str(), nullptr);
        SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
      ssl = SSL_new(sctx);
      SSL_set_fd(ssl, fd);
      int rc = -1;
      for (int i = 0; i < 50 && !stop_; ++i) {
        rc = SSL_accept(ssl);
        if (rc > 0) break;
        int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
          break;
      }
      ERR_clear_error();
      if (rc <= 0) {
        SSL_free(ssl);
        SSL_CTX_free(sctx);
        return;
      }
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        std::lock_guard<std::mutex> lock(mu_);
        client_cn_ = cn;
        X509_free(peer);
      }
    }
    auto recv_some = [&](char* buf, size_t n) -> ssize_t {
      if (ssl != nullptr) {
        int rc = SSL_read(ssl, buf, static_cast<int>(n));
        if (rc > 0) return rc;
        int err = SSL_get_error(ssl, rc);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
          errno = EAGAIN;
          return -1;
        }
        return 0;
      }
      return ::recv(fd, buf, n, 0);
    };
    auto send_all = [&](const std::string& data) {
      if (ssl != nullptr) {
        SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
    };
    std::string got;
    char buf[1024];
    while (!stop_ && got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv_some(buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) continue;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      request_ = got;
      ++requests_;
    }
    requested_.notify_all();
    if (opts_.never_answer) {
      // Holds the connection unanswered until the client closes it.
      while (!stop_ && recv_some(buf, sizeof buf) != 0) {
      }
    } else {
      send_all(opts_.response);
      while (opts_.echo_after && !stop_) {
        ssize_t n = recv_some(buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) continue;
        send_all(std::string(buf, static_cast<size_t>(n)));
      }
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      SSL_CTX_free(sctx);
    }
  }

  Options opts_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable requested_;
  int requests_ = 0;
  std::string request_;
  std::string client_cn_;
  std::thread thread_;
};

// Collects what a tunnel logs.
class LogCapture {
 public:
  // The logger writes through a pointer into this object, so the capture must outlive any tunnel
  // that holds the logger. Repeated calls give loggers that append to the same text.
  logconfig::Logger Logger() { return NewTunnelLogger(&out_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Sends `msg` over the connection and expects it back.
void ExpectEcho(Conn& conn, const std::string& msg) {
  // One context covers the write and the reads, so the whole exchange has 5 seconds. A failed
  // ASSERT leaves this helper only; the calling test carries on.
  auto ctx = Ctx();
  ASSERT_TRUE(conn.Write(ctx, msg).ok());
  std::string got;
  char buf[256];
  // A stream may deliver the echo in pieces, so reading goes on until enough bytes are in. The
  // check for a nonzero count stops the loop at the end of the stream, where it would otherwise
  // spin. Extra bytes in the last read make the final comparison fail.
  while (got.size() < msg.size()) {
    auto n = conn.Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, msg);
}

// Fixture that shares one test CA, a server certificate for localhost and a client certificate
// among its tests. They are created once per suite and handed to tests as static pointers, which
// stay null if setup stops early.
class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = testfakes::TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = new testfakes::TestPKI(std::move(*pki));
    auto server = pki_->IssueLocalhostServer("proxy");
    ASSERT_TRUE(server.ok());
    server_ = new testfakes::IssuedCert(*server);
    testfakes::LeafOptions client;
    // The scripted proxy reads this name back from the handshake, and the client certificate test
    // compares it.
    client.common_name = "tunnel-client";
    client.client_auth = true;
    auto c = pki_->Issue("client", client);
    ASSERT_TRUE(c.ok());
    client_ = new testfakes::IssuedCert(*c);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete client_;
    delete pki_;
  }
  // Each call builds a fresh configuration that trusts the test CA. It is returned as const, so a
  // test that needs a server name or certificate copies it and changes the copy.
  static std::shared_ptr<const TLSClientConfig> Roots() {
    auto cfg = std::make_shared<TLSClientConfig>();
    cfg->root_c_as = NewCertPoolFromPEM(pki_->Root().cert_pem);
    return cfg;
  }

  // The logger of a tunnel whose lines the test does not read.
  logconfig::Logger Log() { return unread_.Logger(); }

  static testfakes::TestPKI* pki_;
  static testfakes::IssuedCert* server_;
  static testfakes::IssuedCert* client_;

 private:
  // A fixture member outlives the tunnels local to a test body, so their loggers keep a valid
  // stream to write to.
  LogCapture unread_;
};

testfakes::TestPKI* TunnelTest::pki_ = nullptr;
testfakes::IssuedCert* TunnelTest::server_ = nullptr;
testfakes::IssuedCert* TunnelTest::client_ = nullptr;

TEST_F(TunnelTest, ProxyURLDefaultsAndLogLines) {
  struct Case {
    std::string url;
    std::string addr;
    bool tls;
    std::vector<std::string> lines;
  } cases[] = {
      {"https://proxy.example",
       "proxy.example:443",
       true,
       {"proxy is TLS enabled", "adding default port 443 to proxy url as its scheme is https"}},
      {"HTTPS://proxy.example:8443", "proxy.example:8443", true, {"proxy is TLS enabled"}},
      {"https://[fd00::1]", "[fd00::1]", true, {"proxy is TLS enabled"}},
      {"http://proxy.example",
       "proxy.example:8080",
       false,
       {"adding default port of 8080 to proxy url as its scheme is http"}},
      {"http://proxy.example:3128", "proxy.example:3128", false, {}},
      {"socks5://proxy.example", "proxy.example", false, {}},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    HTTPTunnel t = NewHTTPTunnel(MustURL(c.url), capture.Logger());
    EXPECT_EQ(t.ProxyAddr(), c.addr) << c.url;
    EXPECT_EQ(t.IsProxyTLSEnabled(), c.tls) << c.url;
    std::string log = capture.text();
    size_t lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines.size()) << log;
    for (const std::string& line : c.lines) {
      EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    if (!c.lines.empty()) {
      EXPECT_NE(log.find("level=info"), std::string::npos) << log;
      EXPECT_NE(log.find("component=HTTPTunnel"), std::string::npos) << log;
    }
  }
}

// The tunnel's own logger writes text lines at info level with its component, whatever the
// program's log settings.
TEST(TunnelLoggerTest, TextAtInfoWithItsComponent) {
  LogCapture capture;
  capture.Logger().Debug("not shown");
  capture.Logger().Info("shown");
  const std::string text = capture.text();
  EXPECT_EQ(text.find("not shown"), std::string::npos) << text;
  // The match runs to the newline, so it also fixes the order of the fields and that nothing
  // follows the component. The absence of a brace afterwards rules out JSON output.
  EXPECT_NE(text.find("level=info msg=shown component=HTTPTunnel\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('{'), std::string::npos) << text;
}

TEST_F(TunnelTest, OptionsAreAppliedInOrder) {
  auto dialer = std::make_shared<NetDialer>();
  auto tls = Roots();
  HTTPTunnel t =
      NewHTTPTunnel(MustURL("http://p:1"), Log(),
                    {WithDialer(dialer), WithAuth({"u", "p"}), WithTLSConfig(tls), WithNoProxy("a"), WithNoProxy("b")});
  EXPECT_EQ(t.ParentDialer(), dialer);
  ASSERT_NE(t.auth(), nullptr);
  EXPECT_EQ(t.auth()->AuthString(), "u:p");
  EXPECT_EQ(t.TLSConfig(), tls);
  EXPECT_EQ(t.NoProxy(), "b");
}

// The request is compared byte for byte, so header order, spelling and the closing blank line are
// all fixed. The last case has a colon inside the password: user "a" and password "bc:d" are
// joined as "a:bc:d" and encoded without escaping, as the first colon is the separator.
TEST_F(TunnelTest, ConnectRequestOnTheWire) {
  struct Case {
    std::optional<BasicAuthCredentials> auth;
    std::string want;
  } cases[] = {
      {std::nullopt,
       "CONNECT zorn.example.com:443 HTTP/1.1\r\nHost: zorn.example.com:443\r\nUser-Agent: Go-http-client/1.1\r\n\r\n"},
      {BasicAuthCredentials{"user", "pass"},
       "CONNECT zorn.example.com:443 HTTP/1.1\r\nHost: zorn.example.com:443\r\nUser-Agent: Go-http-client/1.1\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {BasicAuthCredentials{"a", "bc:d"},
       "CONNECT zorn.example.com:443 HTTP/1.1\r\nHost: zorn.example.com:443\r\nUser-Agent: Go-http-client/1.1\r\n"
       "Proxy-Authorization: Basic YTpiYzpk\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy({.response = "HTTP/1.1 200 Connection established\r\n\r\n", .echo_after = true});
    std::vector<TunnelOption> opts;
    // Without credentials the option is left out altogether, and the expected request then has no
    // Proxy-Authorization line.
    if (c.auth) opts.push_back(WithAuth(*c.auth));
    HTTPTunnel t = NewHTTPTunnel(MustURL("http://" + proxy.addr()), Log(), opts);
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn, "hello through the tunnel");
    EXPECT_EQ(proxy.request(), c.want);
  }
}

TEST_F(TunnelTest, BytesAfterTheAcceptingHeadAreDropped) {
  ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nEARLY", .echo_after = true});
  HTTPTunnel t = NewHTTPTunnel(MustURL("http://" + proxy.addr()), Log());
  auto conn = t.Dial(Ctx(), "zorn.example.com:443");
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // The five early bytes are as long as the message, so if they were passed on the first read
  // would satisfy the length and "EARLY" would be compared with "after". A match shows that they
  // were discarded and that the stream still works.
  ExpectEcho(**conn, "after");
}

// Success means status 200 exactly: 201 and 204 are refused like the 4xx and 5xx answers. A
// refusal quotes the response as parsed and written out again, not the raw bytes. Header names are
// normalised, so x-reason becomes X-Reason, and headers come out in sorted order.
TEST_F(TunnelTest, RefusedAnswers) {
  struct Case {
    std::string response;
    // Writing the response out again also changes its framing. Chunks of 4 and 5 bytes merge into
    // one of 9, "no route!"; a 204 gains "Content-Length: 0"; and a body that ran to the end of
    // the stream gains "Connection: close". If the body ends early, as with 5 bytes of an
    // announced 100, the error falls back to the status line.
    std::string error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 11\r\n"
       "\r\nneed \"auth\"",
       R"(failed to do connect handshake, response: "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 11\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\nneed \"auth\"")"},
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       R"(failed to do connect handshake, response: "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")"},
      {"HTTP/1.1 204 No Content\r\nServer: scripted\r\n\r\n",
       R"(failed to do connect handshake, response: "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nServer: scripted\r\n\r\n")"},
      // A body that ends with the stream.
      {"HTTP/1.0 403 Forbidden\r\nx-reason: policy\r\n\r\ndenied\n",
       R"(failed to do connect handshake, response: "HTTP/1.0 403 Forbidden\r\nConnection: close\r\nX-Reason: policy\r\n\r\ndenied\n")"},
      {"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nno r\r\n5\r\noute!\r\n0\r\n\r\n",
       R"(failed to do connect handshake, response: "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nno route!\r\n0\r\n\r\n")"},
      // A body shorter than announced cannot be read whole.
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 100\r\n\r\nshort",
       "failed to do connect handshake, status code: 407 Proxy Authentication Required"},
      // Broken heads are reported as read.
      {"", "unexpected EOF"},
      {"HTTP/1.1 20x OK\r\n\r\n", R"(malformed HTTP status code "20x")"},
      {"garbage\r\n\r\n", R"(malformed HTTP response "garbage")"},
      {"HTTP/1.1 200 OK\r\nbroken header\r\n\r\n", R"(malformed MIME header line: "broken header")"},
      // A head that never ends is not buffered without bound.
      {"HTTP/1.1 407 No\r\nX-Big: " + std::string(1100000, 'a'), "http: line too long"},
  };
  for (const Case& c : cases) {
    // Each case gets a new proxy that closes after its fixed answer. The close matters: it ends
    // the 403 body, exposes the short 407 body, and turns the empty answer into an unexpected end
    // of stream.
    ScriptedProxy proxy({.response = c.response});
    HTTPTunnel t = NewHTTPTunnel(MustURL("http://" + proxy.addr()), Log());
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    ASSERT_FALSE(conn.ok()) << c.response;
    EXPECT_EQ(conn.error().Text(), c.error);
  }
}

TEST_F(TunnelTest, UnreachableProxy) {
  int port = FreePort();
  HTTPTunnel t = NewHTTPTunnel(MustURL("http://127.0.0.1:" + std::to_string(port)), Log());
  auto conn = t.Dial(Ctx(), "zorn.example.com:443");
  ASSERT_FALSE(conn.ok());
  // A failure to reach the proxy carries the "failed dialing to proxy" prefix and names the
  // proxy's address, not the destination's.
  EXPECT_EQ(conn.error().Text(),
            "failed dialing to proxy: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(TunnelTest, EveryStepIsBoundedByTheContext) {
  ScriptedProxy silent({.never_answer = true});
  HTTPTunnel t = NewHTTPTunnel(MustURL("http://" + silent.addr()), Log());
  auto start = std::chrono::steady_clock::now();
  // The TCP connect succeeds, so the 300 ms run out while the tunnel waits for the answer to its
  // CONNECT. The 2-second bound below leaves room for a slow machine yet would catch a dial that
  // ignores the deadline.
  auto conn = t.Dial(Ctx(300ms), "zorn.example.com:443");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "context deadline exceeded");
  EXPECT_LT(took, 2s);

  // Cancellation interrupts a read in progress: the proxy has the request and stays silent.
  ASSERT_TRUE(silent.WaitForRequests(1, 10s));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<std::unique_ptr<Conn>>> cancelled;
  std::chrono::steady_clock::time_point returned;
  // The context is copied into the lambda by an init-capture, because C++17 does not allow
  // capturing a structured binding directly.
  std::thread dialer([&, ctx = ctx] {
    cancelled.emplace(t.Dial(ctx, "zorn.example.com:443"));
    returned = std::chrono::steady_clock::now();
  });
  // The first dial already counted as one request, so 2 means that this dial's request has been
  // read and its client is waiting for an answer. The proxy gets to it only after the first
  // connection has closed.
  const bool seen = silent.WaitForRequests(2, 10s);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  dialer.join();
  // The check waits until the thread has been joined. An ASSERT returns from the test at once, and
  // destroying a thread that is still joinable would terminate the process.
  ASSERT_TRUE(seen);
  ASSERT_FALSE(cancelled->ok());
  EXPECT_TRUE(cancelled->error().IsCanceled()) << cancelled->error().Text();
  EXPECT_EQ(cancelled->error().Text(), "context canceled");
  EXPECT_LT(returned - cancelled_at, 1s);
}

TEST_F(TunnelTest, TLSToTheProxy) {
  // https proxy verified against the given roots, with the proxy's host name.
  {
    ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n", .echo_after = true, .tls_cert = server_});
    HTTPTunnel t =
        NewHTTPTunnel(MustURL("https://localhost:" + std::to_string(proxy.port())), Log(), {WithTLSConfig(Roots())});
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_TRUE((*conn)->IsTLS());
    ExpectEcho(**conn, "over tls");
    EXPECT_EQ(proxy.request().substr(0, 36), "CONNECT zorn.example.com:443 HTTP/1.");
  }
  // Without our roots the system roots do not know the test CA.
  {
    ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n", .echo_after = true, .tls_cert = server_});
    HTTPTunnel t = NewHTTPTunnel(MustURL("https://localhost:" + std::to_string(proxy.port())), Log());
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(
        conn.error().Text(),
        "failed dialing to proxy: tls: failed to verify certificate: x509: unable to get local issuer certificate");
  }
  // A server name that the certificate does not carry is refused.
  {
    ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n", .echo_after = true, .tls_cert = server_});
    auto tls = std::make_shared<TLSClientConfig>(*Roots());
    tls->server_name = "proxy.other.example";
    HTTPTunnel t =
        NewHTTPTunnel(MustURL("https://127.0.0.1:" + std::to_string(proxy.port())), Log(), {WithTLSConfig(tls)});
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(),
              "failed dialing to proxy: tls: failed to verify certificate: x509: hostname mismatch");
  }
  // An http proxy URL with a client certificate still speaks TLS, and presents the certificate.
  {
    ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n",
                         .echo_after = true,
                         .tls_cert = server_,
                         .client_ca = pki_->Root().cert_file});
    auto tls = std::make_shared<TLSClientConfig>(*Roots());
    auto pair = X509KeyPair(client_->chain_pem, client_->key_pem);
    ASSERT_TRUE(pair.ok()) << pair.error().Text();
    tls->certificate = *pair;
    HTTPTunnel t =
        NewHTTPTunnel(MustURL("http://localhost:" + std::to_string(proxy.port())), Log(), {WithTLSConfig(tls)});
    EXPECT_FALSE(t.IsProxyTLSEnabled());
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_TRUE((*conn)->IsTLS());
    ExpectEcho(**conn, "mutual");
    EXPECT_EQ(proxy.ClientCn(), "tunnel-client");
  }
}

// The proxy's name is checked against the certificate's DNS and IP alternative names only.
TEST_F(TunnelTest, ProxyNameCheckUsesAlternativeNamesOnly) {
  // Failure to issue is recorded and an empty certificate returned, since an ASSERT cannot be used
  // in a lambda that returns a value. The file argument differs for each certificate.
  auto issue = [](const std::string& file, const std::string& cn, std::vector<std::string> dns,
                  std::vector<std::string> ips) {
    testfakes::LeafOptions o;
    o.common_name = cn;
    o.dns_names = std::move(dns);
    o.ip_addresses = std::move(ips);
    auto c = pki_->Issue(file, o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : testfakes::IssuedCert{};
  };
  const auto dns_san = issue("proxy-dns", "proxy.test", {"proxy.test"}, {});
  const auto ip_san = issue("proxy-ip", "127.0.0.1", {}, {"127.0.0.1"});
  // These two certificates carry the right name or address in the common name alone. They must be
  // refused, which separates this check from older matching that fell back to the common name.
  const auto cn_only = issue("proxy-cn", "proxy.test", {}, {});
  const auto cn_only_ip = issue("proxy-cn-ip", "127.0.0.1", {}, {});
  const auto wildcard = issue("proxy-wildcard", "proxy.test", {"*.proxy.test"}, {});

  const std::string host_mismatch =
      "failed dialing to proxy: tls: failed to verify certificate: x509: hostname mismatch";
  // The wording depends on what was checked: a name gives "hostname mismatch", an address gives
  // "IP address mismatch".
  const std::string ip_mismatch =
      "failed dialing to proxy: tls: failed to verify certificate: x509: IP address mismatch";
  struct Case {
    std::string name;
    const testfakes::IssuedCert* cert;
    std::string server_name;  // empty: the dialled IP address is checked
    std::string error;        // empty: accepted
  };
  const std::vector<Case> cases = {
      {"DNS name", &dns_san, "proxy.test", ""},
      {"IP address", &ip_san, "", ""},
      {"DNS name only in the common name", &cn_only, "proxy.test", host_mismatch},
      {"IP address only in the common name", &cn_only_ip, "", ip_mismatch},
      {"wildcard covers one label", &wildcard, "a.proxy.test", ""},
      {"wildcard does not cover its own domain", &wildcard, "proxy.test", host_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n", .echo_after = true, .tls_cert = c.cert});
    auto tls = std::make_shared<TLSClientConfig>(*Roots());
    tls->server_name = c.server_name;
    HTTPTunnel t =
        NewHTTPTunnel(MustURL("https://127.0.0.1:" + std::to_string(proxy.port())), Log(), {WithTLSConfig(tls)});
    auto conn = t.Dial(Ctx(), "zorn.example.com:443");
    if (c.error.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      ExpectEcho(**conn, "named");
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Text(), c.error);
    }
  }
}

TEST_F(TunnelTest, NoProxyListDialsDirectly) {
  EchoServer echo;
  ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n", .echo_after = true});
  // A loopback name, served by the echo server. The first block must reach that server itself; in
  // the second the scripted proxy does the echoing and opens no onward connection.
  std::string dest = "localhost:" + std::to_string(echo.port());

  // Loopback destinations skip the proxy once a list is set, whatever it holds.
  {
    LogCapture capture;
    HTTPTunnel t =
        NewHTTPTunnel(MustURL("http://" + proxy.addr()), capture.Logger(), {WithNoProxy("unrelated.example")});
    auto conn = t.Dial(Ctx(), dest);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn, "direct");
    EXPECT_NE(capture.text().find("no_proxy list matches " + dest + ", skip using proxy"), std::string::npos)
        << capture.text();
    // The connection count is cumulative, so the direct case has to come first: it expects 0, and
    // the proxied dial afterwards expects 1.
    EXPECT_EQ(proxy.connections(), 0);
  }
  // With an empty list every destination goes through the proxy.
  {
    HTTPTunnel t = NewHTTPTunnel(MustURL("http://" + proxy.addr()), Log());
    auto conn = t.Dial(Ctx(), dest);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn, "proxied");
    EXPECT_EQ(proxy.connections(), 1);
    // The 8 is the length of "CONNECT " with its space. The destination is passed on as a name,
    // not as an address resolved on this side.
    EXPECT_EQ(proxy.request().substr(0, 8 + dest.size()), "CONNECT " + dest);
  }
}

TEST_F(TunnelTest, ConfigBuildsTheTunnel) {
  ProxyConnConfig cfg;
  cfg.url = MustURL("https://proxy.example");
  cfg.basic_auth_username = "u";
  cfg.basic_auth_password = "p";
  cfg.no_proxy = ".svc";
  cfg.tls.server_name = "name-only";
  auto dialer = std::make_shared<NetDialer>();
  HTTPTunnel t = cfg.DialerFromParent(dialer, Log());
  EXPECT_EQ(t.ProxyAddr(), "proxy.example:443");
  EXPECT_EQ(t.ParentDialer(), dialer);
  ASSERT_NE(t.auth(), nullptr);
  EXPECT_EQ(t.auth()->AuthString(), "u:p");
  EXPECT_EQ(t.TLSConfig(), nullptr);  // a server name alone gives no TLS settings
  EXPECT_EQ(t.NoProxy(), ".svc");

  cfg.basic_auth_password.clear();
  cfg.no_proxy.clear();
  cfg.tls.root_c_as = NewCertPoolFromPEM(pki_->Root().cert_pem);
  t = cfg.DialerFromParent(dialer, Log());
  EXPECT_EQ(t.auth(), nullptr);
  ASSERT_NE(t.TLSConfig(), nullptr);
  EXPECT_EQ(t.TLSConfig()->server_name, "name-only");
  EXPECT_EQ(t.NoProxy(), "");
}

TEST_F(TunnelTest, GRPCDialGoesThroughTheProxy) {
  EchoServer echo;
  ScriptedProxy proxy({.response = "HTTP/1.1 200 OK\r\n\r\n", .echo_after = true});
  ProxyConnConfig cfg;
  cfg.url = MustURL("http://" + proxy.addr());
  cfg.basic_auth_username = "grpc";
  cfg.basic_auth_password = "secret";
  auto conn = cfg.GRPCDial(Ctx(), "zorn.example.com:443", Log());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ExpectEcho(**conn, "grpc bytes");
  // The credentials from the configuration are joined as user, colon, password and must arrive
  // encoded in the CONNECT request, although this path builds no tunnel in the test itself.
  EXPECT_NE(proxy.request().find("Proxy-Authorization: Basic Z3JwYzpzZWNyZXQ=\r\n"), std::string::npos);

  // A transparent proxy has no address: the connection goes out directly.
  ProxyConnConfig transparent;
  // The list is set while the URL is left empty, so this covers a configuration that is not blank
  // yet still names no proxy.
  transparent.no_proxy = "x";
  auto direct = transparent.GRPCDial(Ctx(), "127.0.0.1:" + std::to_string(echo.port()), Log());
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  ExpectEcho(**direct, "direct");
  // Still 1 from the first dial, which shows that the second connection did not pass through the
  // scripted proxy.
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(TunnelTest, Tinyproxy) {
  if (!Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed at /usr/bin/tinyproxy";
  EchoServer echo;
  // Unlike the scripted proxy, tinyproxy connects onward, so the echo comes from a real
  // destination and the data crosses both legs of the tunnel.
  std::string dest = "127.0.0.1:" + std::to_string(echo.port());
  {
    Tinyproxy proxy(echo.port(), "");
    ASSERT_TRUE(proxy.ready());
    HTTPTunnel t = NewHTTPTunnel(MustURL(proxy.url()), Log());
    auto conn = t.Dial(Ctx(), dest);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn, "through tinyproxy");
  }
  {
    Tinyproxy proxy(echo.port(), "alice s3cret");
    ASSERT_TRUE(proxy.ready());
    HTTPTunnel good = NewHTTPTunnel(MustURL(proxy.url()), Log(), {WithAuth({"alice", "s3cret"})});
    auto conn = good.Dial(Ctx(), dest);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ExpectEcho(**conn, "authenticated");

    // Without credentials the proxy asks for them with a 407, quoted whole.
    HTTPTunnel anonymous = NewHTTPTunnel(MustURL(proxy.url()), Log());
    auto refused = anonymous.Dial(Ctx(), dest);
    ASSERT_FALSE(refused.ok());
    const std::string& text = refused.error().Text();
    // The expected text stops after "tinyproxy/", so the test does not depend on the installed
    // version. Raw string literals are needed because the error quotes the response: its line
    // breaks appear as a backslash and a letter.
    const std::string head =
        R"(failed to do connect handshake, response: "HTTP/1.0 407 Proxy Authentication Required\r\nConnection: close\r\n)"
        R"(Content-Type: text/html\r\nProxy-Authenticate: Basic realm=\"Tinyproxy\"\r\nServer: tinyproxy/)";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find(R"(\r\n\r\n<?xml)"), std::string::npos) << text;
    EXPECT_NE(text.find("This proxy requires authentication."), std::string::npos) << text;
    // Ten characters: seven for the closing tag, two for the escaped newline and one for the final
    // quote. Together with the head this shows that the body was quoted to its end.
    EXPECT_EQ(text.substr(text.size() - 10), R"(</html>\n")");

    // Wrong credentials are refused as well (this proxy answers them with a 401).
    HTTPTunnel bad = NewHTTPTunnel(MustURL(proxy.url()), Log(), {WithAuth({"alice", "wrong"})});
    auto denied = bad.Dial(Ctx(), dest);
    ASSERT_FALSE(denied.ok());
    // Stopping at "40" accepts either 401 or 407, so the test holds whichever of the two the proxy
    // uses for bad credentials.
    const std::string denied_head = R"(failed to do connect handshake, response: "HTTP/1.0 40)";
    EXPECT_EQ(denied.error().Text().substr(0, denied_head.size()), denied_head) << denied.error().Text();
    // The rejected password must not show up in the error text, which may end up in logs.
    EXPECT_EQ(denied.error().Text().find("wrong"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorn::framework::proxy
