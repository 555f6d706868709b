/*
 * Drives the HTTP client against real loopback sockets and checks both the result it returns and
 * what the peer saw on the wire. A test starts one or more peers, builds `Options`, gets a client
 * through `New` and calls `Do` with a context and a request. httplib servers play well-behaved
 * peers, with TLS certificates from a PKI made anew for the test; hand-written socket peers play
 * those that drop, flood, stall or send malformed answers. Peers serve on threads of their own, so
 * what they record is guarded by a mutex or atomic. Their destructors unblock and join those
 * threads, so what a handler refers to must outlive the peer.
 */
#include "http/client.h"

#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/certs/certs.h"
#include "fakes/net/loopback.h"
#include "fakes/net/raw_peer.h"
#include "http/compressed.h"
#include "http/content_coding.h"

namespace zorn::http {
namespace {

using namespace std::chrono_literals;
using testfakes::IssuedCert;
using testfakes::LeafOptions;
using testfakes::RawPeer;
using testfakes::TestPKI;
using testfakes::TunnelTo;

// A one-shot latch the server's handlers and the test wait on.
class Latch {
 public:
  // The flag is set under the mutex, so a waiter cannot miss it between its check and its sleep.
  // `notify_all` matters because several handlers may wait on one latch. Nothing closes it again:
  // later waits return at once.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns whether the latch was open before `d` ran out. The predicate covers spurious wakeups
  // and an `Open` that came before the wait began.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A local HTTPS server with certificates of a fresh test PKI. It records the client port of
// every request, so the connections it accepted can be counted.
class TLSServer {
  // The route handlers and the serving thread hold `this`, so the object must stay at one address;
  // deleting the copy operations rules out moves too.
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

 public:
  // A null `client_ca_file` means clients are not asked for a certificate; with a CA file, the
  // server refuses a client that presents no certificate signed by it.
  TLSServer(const IssuedCert& cert, const char* client_ca_file)
      : server_(cert.chain_file.c_str(), cert.key_file.c_str(), client_ca_file) {
    server_.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_header("X-Reply", "one");
      res.set_content("hello", "text/plain");
    });
    server_.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    // Sends part of a body, tells the test, and stalls until released.
    server_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // Declares 1000 bytes but delivers 7. The first call, at offset 0, writes them and opens
      // `sent_part_`; the next call, at offset 7, waits for the release and then returns false,
      // which ends the answer short.
      res.set_content_provider(1000, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("partial", 7);
          sent_part_.Open();
          return true;
        }
        // The wait is bounded so that a test that fails before releasing cannot hold the server's
        // worker for good.
        release_.WaitFor(10s);
        return false;
      });
    });
    // Holds the answer until released: not a byte of it is sent.
    server_.Get("/hold", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      held_.Open();
      release_.WaitFor(10s);
      res.set_content("late", "text/plain");
    });
    // Binding here rather than on the thread makes `port_` final before the constructor returns,
    // so `URL` is usable at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TLSServer() {
    // The order matters: a handler still waiting on `release_` would keep the serving thread from
    // finishing, and `join` would then sit out the rest of its 10 seconds. The thread must be gone
    // before the members it uses are destroyed.
    release_.Open();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Counts distinct client ports among the requests that reached a handler. Four requests from
  // port 50000 count as one connection; a connection whose handshake failed, or that carried no
  // request, does not count.
  size_t Connections() {
    std::lock_guard<std::mutex> l(mu_);
    return ports_.size();
  }
  Latch& SentPart() { return sent_part_; }
  Latch& held() { return held_; }
  // Lasts for the rest of the server's life: `/hold` and `/stall` no longer block after this call.
  void Release() { release_.Open(); }

 private:
  // Handlers run on httplib's worker threads, possibly at the same time, hence the lock around the
  // set.
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(mu_);
    ports_.insert(req.remote_port);
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> ports_;
  // The first two tell the test how far a handler got (`/stall` and `/hold` in turn); the third
  // goes the other way, from the test or the destructor to the handlers.
  Latch sent_part_, held_, release_;
};

// GoogleTest builds a new fixture for each test, so certificates and trust roots are not shared
// between tests.
class HTTPClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns early, and GoogleTest then skips the test body, so tests may use
  // the certificates unchecked. The client certificate is issued for client authentication alone,
  // and the server's for localhost.
  void SetUp() override {
    auto pki = TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = std::make_unique<TestPKI>(std::move(pki.value()));
    auto server = pki_->IssueLocalhostServer();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_cert_ = server.value();
    LeafOptions client;
    client.common_name = "client";
    client.server_auth = false;
    client.client_auth = true;
    auto c = pki_->Issue("client", client);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_cert_ = c.value();
  }

  // The root is fresh and in no system store, so without it a client refuses these servers; the
  // rest stays at the defaults for a test to change.
  Options Trusting() const {
    Options o;
    o.ca_pem = pki_->Root().cert_pem;
    return o;
  }

  // Each call makes a separate client with its own connection pool, so a test that counts reuse
  // must keep the pointer. The check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<Client> New(Options o) {
    auto t = Client::New(std::move(o));
    EXPECT_TRUE(t.ok());
    return t.value();
  }

  // Leaves the method at its default, which goes out as GET, and sets no timeout, so a test that
  // needs a bound has to add it.
  static Request Get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
  }

  std::unique_ptr<TestPKI> pki_;
  IssuedCert server_cert_, client_cert_;
};

TEST_F(HTTPClientTest, ReusesOneConnectionAcrossRequests) {
  TLSServer server(server_cert_, nullptr);
  auto t = New(Trusting());
  for (int i = 0; i < 4; ++i) {
    auto resp = t->Do(base::Context::Background(), Get(server.URL("/hello")));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->status_text, "OK");
    EXPECT_EQ(resp->body, "hello");
    EXPECT_EQ(resp->Header("x-reply"), "one");
    EXPECT_EQ(resp->effective_url, server.URL("/hello"));
  }
  // Reuse is checked from both ends: the server saw one client port, and the client says it opened
  // one connection.
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(t->ConnectionsOpened(), 1);

  // A second transport is a second pool.
  auto other = New(Trusting());
  // The first client's idle connection goes to the same server, yet this client opens its own: 1
  // port before, 2 after.
  ASSERT_TRUE(other->Do(base::Context::Background(), Get(server.URL("/hello"))).ok());
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(HTTPClientTest, ConcurrentRequestsShareThePool) {
  TLSServer server(server_cert_, nullptr);
  auto t = New(Trusting());
  // Raised by four threads at once, hence atomic; 4 threads times 5 requests makes the 20 expected
  // below.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (t->Do(base::Context::Background(), Get(server.URL("/hello"))).ok()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  // A thread has one request in flight at a time, so four connections are enough. Fewer are fine
  // too, when one thread picks up a connection another has given back.
  EXPECT_LE(server.Connections(), 4u);
  // Equal counts mean that no connection was opened and then left without a request.
  EXPECT_EQ(static_cast<size_t>(t->ConnectionsOpened()), server.Connections());
}

// Cancels at two points where the client is blocked in a read: before the first byte of the answer
// (`/hold`) and in the middle of a body (`/stall`).
TEST_F(HTTPClientTest, CancelInterruptsTheRequestInProgress) {
  struct Case {
    const char* path;
    // Points to the accessor of the latch that says the handler has got to the point where the
    // cancel should land.
    Latch& (TLSServer::*reached)();
  };
  for (const Case c : {Case{"/hold", &TLSServer::held}, Case{"/stall", &TLSServer::SentPart}}) {
    SCOPED_TRACE(c.path);
    TLSServer server(server_cert_, nullptr);
    auto t = New(Trusting());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Written by the client thread and read only after `join`, so `result` and `returned` need no
    // lock.
    std::optional<base::Result<Response>> result;
    base::Clock::time_point returned;
    // C++17 does not let a lambda capture a structured binding by name, so `ctx` is copied in
    // through an init-capture.
    std::thread client([&, ctx = ctx] {
      result.emplace(t->Do(ctx, Get(server.URL(c.path))));
      returned = base::Clock::now();
    });
    // Waiting for the handler makes sure the cancel hits a request in progress; a cancel before
    // the send is a different case, tested with the done context further down.
    ASSERT_TRUE((server.*c.reached)().WaitFor(10s));
    auto canceled_at = base::Clock::now();
    cancel();
    client.join();
    // Released only after the client thread has returned, so the early return cannot be the server
    // finishing its answer.
    server.Release();
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(result->error().IsCanceled()) << result->error().Text();
    EXPECT_EQ(result->error().Text(), "context canceled");
    // Far below the 10 seconds the handler would wait, so only the cancel can explain the return.
    EXPECT_LT(returned - canceled_at, 100ms);
    // The interrupted connection is not reused: the next request opens another.
    ASSERT_TRUE(t->Do(base::Context::Background(), Get(server.URL("/hello"))).ok());
    // One connection for the interrupted request and one for this one. Reusing the first could
    // hand the next request the leftovers of the old answer.
    EXPECT_EQ(t->ConnectionsOpened(), 2);
  }
}

// The error text tells which bound passed, the context's or the request's own. With 5000 ms on the
// context and 300 ms on the request, the earlier one wins and the text is the request's.
TEST_F(HTTPClientTest, DeadlinesEndAStalledRequest) {
  TLSServer server(server_cert_, nullptr);
  auto t = New(Trusting());
  struct Case {
    const char* name;
    std::chrono::milliseconds context_timeout;  // zero: none
    std::chrono::milliseconds request_timeout;  // zero: none
    std::string want;
  };
  const Case cases[] = {
      {"context deadline", 300ms, 0ms, "context deadline exceeded"},
      {"request timeout", 0ms, 300ms, kTimeoutText},
      {"the earlier of both", 5000ms, 300ms, kTimeoutText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    // With no context timeout, `ctx` stays the background context and `cancel` stays empty, which
    // is why the call at the end of the loop has the same condition.
    if (c.context_timeout.count() > 0) std::tie(ctx, cancel) = base::Context::WithTimeout(ctx, c.context_timeout);
    Request r = Get(server.URL("/stall"));
    r.timeout = c.request_timeout;
    auto start = base::Clock::now();
    auto resp = t->Do(ctx, r);
    auto took = base::Clock::now() - start;
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
    // Wants the wait to be real but leaves 50 ms for clock granularity below the 300 ms bound. The
    // upper limit stays well under the 5 second context and the handler's 10 second wait.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    if (c.context_timeout.count() > 0) cancel();
  }
}

// A request's bound runs from its first byte to the last of the answer, whichever step it passes
// in, and ends with the request: the connection it leaves behind waits for the next one unbounded.
TEST_F(HTTPClientTest, ARequestsBoundCoversItsWholeExchangeAndEndsWithIt) {
  TLSServer server(server_cert_, nullptr);
  auto t = New(Trusting());
  Request quick = Get(server.URL("/hello"));
  quick.timeout = 300ms;
  ASSERT_TRUE(t->Do(base::Context::Background(), quick).ok());
  // Sleeps past the first request's 300 ms bound while the connection sits idle. A deadline left
  // behind on the connection would have passed by now and would fail the next request.
  std::this_thread::sleep_for(400ms);
  auto unbounded = t->Do(base::Context::Background(), Get(server.URL("/hello")));
  ASSERT_TRUE(unbounded.ok()) << unbounded.error().Text();
  // Still one connection, so the unbounded request really ran on the one that had carried the
  // bound.
  EXPECT_EQ(t->ConnectionsOpened(), 1);

  // The answer never starts: the bound passes in the read of its head, on the kept connection.
  Request held = Get(server.URL("/hold"));
  held.timeout = 300ms;
  auto start = base::Clock::now();
  auto resp = t->Do(base::Context::Background(), held);
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), kTimeoutText);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  // The request that ran out of time was not tried again on a new connection, as a read on a
  // connection the peer closed would be.
  EXPECT_EQ(t->ConnectionsOpened(), 1);
}

// The connection's setup has a bound of its own, named by the step it passed in.
TEST_F(HTTPClientTest, ASetupThatOutlastsTheConnectTimeoutNamesItsStep) {
  // Accepts and reads, and never says a word.
  RawPeer silent([](int fd, int) {
    // Reading on keeps the connection open and silent; `recv` returns 0 once the client gives up,
    // and the handler ends.
    char chunk[512];
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
  });
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;  // the https proxy, or none
    std::string want;
  };
  // The first case dials the silent peer directly and gets no answer to its TLS hello. The second
  // uses the peer as a proxy and gets no answer to CONNECT, so `api.example` need not exist.
  const Case cases[] = {
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/x", "",
       "net/http: TLS handshake timeout"},
      {"CONNECT through a proxy", "https://api.example/x", silent_url, "proxyconnect tcp: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Trusting();
    o.connect_timeout = 300ms;
    if (!c.proxy.empty()) o.proxy = ProxySelector("", c.proxy, "");
    auto start = base::Clock::now();
    auto resp = New(o)->Do(base::Context::Background(), Get(c.url));
    auto took = base::Clock::now() - start;
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
  }
}

// The cap is inclusive, and 0 means none. The body has 1000 bytes: a cap of 999 refuses it, 1000
// lets it through.
TEST_F(HTTPClientTest, SizeCapRefusesALargerBody) {
  TLSServer server(server_cert_, nullptr);
  struct Case {
    size_t cap;
    bool ok;
  };
  for (const Case c : {Case{100, false}, Case{999, false}, Case{1000, true}, Case{0, true}}) {
    SCOPED_TRACE(c.cap);
    Options o = Trusting();
    o.max_body_bytes = c.cap;
    auto resp = New(o)->Do(base::Context::Background(), Get(server.URL("/big")));
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->body.size(), 1000u);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), "response body exceeds " + std::to_string(c.cap) + " bytes");
    }
  }
}

TEST_F(HTTPClientTest, ClientCertificateWhenTheServerRequiresOne) {
  // Passing the CA file makes this server insist on a client certificate signed by the test's
  // root.
  TLSServer server(server_cert_, pki_->Root().cert_file.c_str());
  KeyPair pair{client_cert_.chain_pem, client_cert_.key_pem};

  // Only the failure is checked, not its text: under TLS 1.3 a client can finish its side of the
  // handshake before the server refuses the missing certificate.
  auto without = New(Trusting())->Do(base::Context::Background(), Get(server.URL("/hello")));
  EXPECT_FALSE(without.ok());

  Options o = Trusting();
  o.client_key_pair = pair;
  auto with = New(o)->Do(base::Context::Background(), Get(server.URL("/hello")));
  ASSERT_TRUE(with.ok()) << with.error().Text();
  EXPECT_EQ(with->body, "hello");

  // A request may offer its own pair.
  Request own = Get(server.URL("/hello"));
  // The client here has no pair in its options, so the one on the request must be what the server
  // accepted.
  own.client_key_pair = pair;
  auto per_request = New(Trusting())->Do(base::Context::Background(), own);
  ASSERT_TRUE(per_request.ok()) << per_request.error().Text();
}

// Stands in for OpenSSL's whole chain verification. Returning 0 fails the handshake; the error
// code is set as well, because the return value alone carries no reason.
int RefuseEveryChain(X509_STORE_CTX* store, void*) {
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The hook gets the `SSL_CTX` before the handshake and can change how the chain is judged, or stop
// the request by returning an error, whose text then comes back unchanged.
TEST_F(HTTPClientTest, VerificationHookDecidesTheHandshake) {
  TLSServer server(server_cert_, nullptr);
  struct Case {
    const char* name;
    std::function<base::Result<void>(SSL_CTX*, const Request&)> hook;
    bool ok;
    std::string want_error;  // empty: any
  };
  // Shared by the three hooks, which hold it by reference, and reset for each case.
  std::atomic<int> calls{0};
  const Case cases[] = {
      {"accepts",
       [&](SSL_CTX*, const Request&) -> base::Result<void> {
         ++calls;
         return {};
       },
       true, ""},
      {"refuses the chain",
       [&](SSL_CTX* ctx, const Request&) -> base::Result<void> {
         ++calls;
         // The root is trusted in this case as well, so the refusal can come only from the
         // callback the hook installs.
         SSL_CTX_set_cert_verify_callback(ctx, RefuseEveryChain, nullptr);
         return {};
       },
       false, ""},
      {"fails itself",
       [&](SSL_CTX*, const Request&) -> base::Result<void> {
         ++calls;
         return base::Error("no trust today");
       },
       false, "no trust today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    Options o;
    o.ca_pem = pki_->Root().cert_pem;
    o.ssl_context_hook = c.hook;
    // A resumed TLS session brings no certificate to verify, so the cache is off to give each new
    // connection a full check.
    o.session_cache = false;
    auto t = New(o);
    auto resp = t->Do(base::Context::Background(), Get(server.URL("/hello")));
    EXPECT_EQ(resp.ok(), c.ok) << (resp.ok() ? "" : resp.error().Text());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), c.want_error);
    }
    // Once even when the handshake fails: the request is not quietly tried again through a second
    // handshake.
    EXPECT_EQ(calls.load(), 1);
    if (c.ok) {
      // The verified connection is reused: no new handshake, no new check.
      ASSERT_TRUE(t->Do(base::Context::Background(), Get(server.URL("/hello"))).ok());
      EXPECT_EQ(calls.load(), 1);
      EXPECT_EQ(t->ConnectionsOpened(), 1);
    }
  }
}

TEST_F(HTTPClientTest, ServerNameAndConnectHostOverrides) {
  LeafOptions named;
  named.common_name = "api.example";
  // The certificate covers this DNS name only and no IP address, so the outcome shows which name
  // the client verified against.
  named.dns_names = {"api.example"};
  auto cert = pki_->Issue("named", named);
  ASSERT_TRUE(cert.ok());
  TLSServer server(cert.value(), nullptr);
  const std::string port = std::to_string(server.port());

  // The certificate does not name the address.
  EXPECT_FALSE(New(Trusting())->Do(base::Context::Background(), Get(server.URL("/hello"))).ok());

  Options by_name = Trusting();
  // Changes only the name the certificate is checked for; the connection still goes to the address
  // in the URL.
  by_name.server_name = "api.example";
  auto resp = New(by_name)->Do(base::Context::Background(), Get(server.URL("/hello")));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->body, "hello");

  Options via_host = Trusting();
  // The reverse of the case before: the dialled address is replaced, while the certificate is
  // still checked for the URL's host. `api.example` is therefore never looked up.
  via_host.connect_host = "127.0.0.1:" + port;
  std::vector<std::string> opened;
  // Called once for each connection opened, not for each request: two requests below leave a
  // single entry.
  via_host.on_new_connection = [&](const Request& r) { opened.push_back(r.url); };
  auto t = New(via_host);
  const std::string url = "https://api.example:" + port + "/hello";
  for (int i = 0; i < 2; ++i) {
    auto r = t->Do(base::Context::Background(), Get(url));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(opened, std::vector<std::string>{url});
}

TEST_F(HTTPClientTest, InsecureSkipsTheCheckAndDoneContextSendsNothing) {
  TLSServer server(server_cert_, nullptr);
  Options insecure;
  insecure.insecure_skip_verify = true;
  EXPECT_TRUE(New(insecure)->Do(base::Context::Background(), Get(server.URL("/hello"))).ok());
  // The same server without `insecure_skip_verify` and without the root: the check is on by
  // default and fails.
  EXPECT_FALSE(New(Options{})->Do(base::Context::Background(), Get(server.URL("/hello"))).ok());

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto resp = New(insecure)->Do(ctx, Get(server.URL("/hello")));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().IsCanceled());
  // The one connection is the insecure client's first. The refused handshake carried no request,
  // and the cancelled context stopped the last call before it sent anything.
  EXPECT_EQ(server.Connections(), 1u);
}

// A plain HTTP server standing in for a forward proxy: it answers the absolute-form requests sent
// to it itself and records their targets.
class RecordingProxy {
  // The route handler and the thread hold `this`, so copies and moves are ruled out.
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

 public:
  RecordingProxy() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req.path);
      res.set_content("via proxy", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // `stop` makes `listen_after_bind` return; joining before the members go keeps a handler from
  // touching a destroyed mutex or vector.
  ~RecordingProxy() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(HTTPClientTest, ProxyIsTheOptionsNeverTheProcessEnvironments) {
  RecordingProxy proxy;
  httplib::Server direct;
  direct.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  const int direct_port = direct.bind_to_any_port("127.0.0.1");
  // The thread refers to the local `direct`, so the stop and join at the end must come before it
  // goes out of scope.
  std::thread serving([&] { direct.listen_after_bind(); });

  base::InMemoryEnvironment env;
  // The settings come from an in-memory environment, so what the machine running the test has set
  // has no influence.
  env.Set("http_proxy", proxy.URL()).Set("NO_PROXY", "exempt.example");
  Options o;
  o.proxy = ProxyFromEnvironment(env);
  auto t = New(o);
  auto proxied = t->Do(base::Context::Background(), Get("http://registry.example/v2/"));
  ASSERT_TRUE(proxied.ok()) << proxied.error().Text();
  EXPECT_EQ(proxied->body, "via proxy");
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"http://registry.example/v2/"});
  // Loopback is never proxied; an exempt name is dialled itself (and does not resolve here).
  auto loopback = t->Do(base::Context::Background(), Get("http://127.0.0.1:" + std::to_string(direct_port) + "/x"));
  ASSERT_TRUE(loopback.ok()) << loopback.error().Text();
  EXPECT_EQ(loopback->body, "direct");
  EXPECT_FALSE(t->Do(base::Context::Background(), Get("http://exempt.example/")).ok());
  // Still the one request from before: neither the loopback request nor the exempt name went
  // through the proxy.
  EXPECT_EQ(proxy.Seen().size(), 1u);

  // Without a proxy in the options, the process's proxy variables are not read.
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  auto none = New(Options{})->Do(base::Context::Background(), Get("http://registry.example/v2/"));
  ::unsetenv("http_proxy");
  // The name does not resolve here, so the request could succeed only through the proxy now named
  // in the process environment. The failure and the unchanged count show that it was not used.
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(proxy.Seen().size(), 1u);

  direct.stop();
  serving.join();
}

// A plain HTTP/1.1 peer on loopback that answers the first request of each connection and, by
// choice, reads the second and closes without answering. It counts the requests it read by
// method.
class DroppingPeer {
  // The serving thread holds `this`, so the object must not be copied or moved.
  DroppingPeer(const DroppingPeer&) = delete;
  DroppingPeer& operator=(const DroppingPeer&) = delete;

 public:
  // `drop_second`: whether the second request of a connection is read and left unanswered; else
  // the connection is closed while idle right after the first answer.
  explicit DroppingPeer(bool drop_second) : drop_second_(drop_second) {
    testfakes::LoopbackListener l = testfakes::ListenOnLoopback();
    fd_ = l.fd;
    port_ = l.port;
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket wakes a blocked `accept`, which then fails and ends
  // `Serve`. It does not wake a `recv` on an accepted connection; that ends when the client closes
  // its side. Declare the peer before the client, so that the client is destroyed first and the
  // join can finish.
  ~DroppingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Looking up a method not seen yet inserts a 0, which is why this is not const and why it takes
  // the lock.
  int Seen(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_[method];
  }
  int Connections() const { return connections_.load(); }

 private:
  // Reads one request (head and Content-Length body); its method, or "" at the end of stream.
  std::string ReadRequest(int c, std::string& buffer) {
    // `buffer` belongs to the connection and outlives one call: bytes read beyond this request
    // stay in it for the next.
    size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      // An incomplete request is treated like the end of the stream and is not counted, so `Seen`
      // counts requests that arrived whole.
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end + 4);
    size_t length = 0;
    // "Content-Length: " is 16 characters long, and `stoul` stops at the CR after the digits. The
    // body `{"kind":"ConfigMap"}` gives 20, so the loop below reads until the buffer holds the
    // head plus 20 bytes. Without the field the length stays 0.
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer.size() < end + 4 + length) {
      char chunk[4096];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // Drops exactly this head and body; leaving the body in place would make it look like the
    // start of the next request.
    buffer.erase(0, end + 4 + length);
    std::string method = head.substr(0, head.find(' '));
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_[method];
    return method;
  }

  // Handles one connection at a time and answers one request on each. A further connection waits
  // in the listen queue until the current one is closed.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string buffer;
      if (!ReadRequest(c, buffer).empty()) {
        // Says nothing about closing, so under HTTP/1.1 the client keeps the connection for its
        // next request. That is what sets up both ways of losing it.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Reads the second request in full and then falls through to the close, so the client has
        // sent everything and gets no answer.
        if (drop_second_) (void)ReadRequest(c, buffer);
      }
      ::close(c);
    }
  }

  bool drop_second_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::map<std::string, int> seen_;
  std::thread thread_;
};

TEST_F(HTTPClientTest, ARequestThatWentOutIsNeverSentTwice) {
  // The peer reads the create on the kept-alive connection and closes it without an answer: the
  // create fails, and the peer saw it once.
  DroppingPeer peer(/*drop_second=*/true);
  // One client for both requests, so that the POST goes out on the connection the first GET left
  // open.
  auto t = New(Options{});
  auto first = t->Do(base::Context::Background(), Get(peer.URL("/first")));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  Request create;
  create.method = "POST";
  create.url = peer.URL("/api/v1/namespaces/ns/configmaps");
  create.body = R"({"kind":"ConfigMap"})";
  auto created = t->Do(base::Context::Background(), create);
  // The client cannot know whether the peer acted on the create, and sending it again could create
  // twice. It reports the failure and leaves the decision to the caller.
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Text(),
            "the connection closed after the request was sent and before any answer; the request is not sent again");
  EXPECT_EQ(peer.Seen("POST"), 1);
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(HTTPClientTest, ReadsAreSentAgainAfterAKeptAliveConnectionClosedUnderThem) {
  // The peer reads the second request of each connection and closes it without an answer, as a
  // server closing an idle connection just as a request arrives does.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    DroppingPeer peer(/*drop_second=*/true);
    auto t = New(Options{});
    // This opening request is itself a GET, which explains the counts below: for GET, this one,
    // the lost read and the one sent again make 3; for HEAD, only the last two count and make 2.
    ASSERT_TRUE(t->Do(base::Context::Background(), Get(peer.URL("/first"))).ok());
    Request read = Get(peer.URL("/api/v1/nodes"));
    read.method = method;
    auto resp = t->Do(base::Context::Background(), read);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    // Once on the closed connection, once again on a new one.
    EXPECT_EQ(peer.Seen(method), std::string(method) == "GET" ? 3 : 2);
    // The read sent again got the first answer of a new connection, the one request this peer
    // answers there.
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_EQ(t->ConnectionsOpened(), 2);
  }
}

TEST_F(HTTPClientTest, AConnectionClosedWhileIdleIsReplacedBeforeTheRequestGoesOut) {
  // Here the peer closes right after its first answer, without reading a second request. The pause
  // after that request gives the close time to reach the client.
  DroppingPeer peer(/*drop_second=*/false);
  auto t = New(Options{});
  ASSERT_TRUE(t->Do(base::Context::Background(), Get(peer.URL("/first"))).ok());
  // The peer has closed the kept-alive connection; the next request goes on a new one, once.
  std::this_thread::sleep_for(100ms);
  Request create;
  create.method = "POST";
  create.url = peer.URL("/api/v1/namespaces/ns/configmaps");
  create.body = "{}";
  auto created = t->Do(base::Context::Background(), create);
  // A POST succeeds here although it is not sent again after a loss: the client notices the dead
  // connection before writing to it, so this is the first and only send.
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(peer.Seen("POST"), 1);
  EXPECT_EQ(peer.Connections(), 2);
}

// A plain HTTP server on loopback, serving until destroyed.
class PlainServer {
  // Handlers and the thread hold the address of this object, so it cannot be copied or moved.
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

 public:
  PlainServer() = default;
  ~PlainServer() {
    server.stop();
    // The thread exists only after `Start`; joining one that was not started would throw.
    if (thread_.joinable()) thread_.join();
  }
  // Starts serving the routes set so far.
  void Start() {
    // Handler threads read the routes from here on, so tests add them before this call.
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Public so that a test can add its routes directly.
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HTTPClientTest, RedirectsAreFollowedAndCredentialsStayWithTheirOrigin) {
  std::mutex mu;
  std::vector<std::string> seen;  // "path Authorization"
  // Makes one line of method, path and credentials. Without credentials it ends in a space, as in
  // "GET /blob ". httplib's `req.path` leaves out the query, so both requests for `/dir/page` look
  // the same.
  auto record = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
  };
  PlainServer other, first;
  other.server.Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("blob", "text/plain");
  });
  other.Start();
  first.server.Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("/final");
  });
  first.server.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("final", "text/plain");
  });
  first.server.Get("/cross", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect(other.URL("/blob"), 307);
  });
  first.server.Post("/create", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // A relative reference without a leading slash: resolved against `/create` it gives `/final`.
    res.set_redirect("final", 303);
  });
  first.server.Get("/query", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("final?next=https://other.example/blob");
  });
  first.server.Get("/dir/page", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (req.has_param("page")) {
      res.set_content("two", "text/plain");
    } else {
      // A reference made of a query alone keeps the base path: `/dir/page` with `?page=2` becomes
      // `/dir/page?page=2`, which the branch above answers.
      res.set_redirect("?page=2");
    }
  });
  first.server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  first.Start();

  struct Case {
    const char* name;
    std::string method, path;
    bool follow;
    long status;  // NOLINT(runtime/int)
    // An empty `effective_path` stands for the other server's `/blob`, whose port is not known
    // when the table is written. `body` is compared only for status 200.
    std::string body, effective_path;
    std::vector<std::string> seen;
  };
  const std::string token = "Bearer s3cret";
  const Case cases[] = {
      {"not followed", "GET", "/same", false, 302, "", "/same", {"GET /same " + token}},
      {"same origin keeps the credentials",
       "GET",
       "/same",
       true,
       200,
       "final",
       "/final",
       {"GET /same " + token, "GET /final " + token}},
      {"another origin gets none", "GET", "/cross", true, 200, "blob", "", {"GET /cross " + token, "GET /blob "}},
      {"a relative Location whose query holds a URL",
       "GET",
       "/query",
       true,
       200,
       "final",
       "/final?next=https://other.example/blob",
       {"GET /query " + token, "GET /final " + token}},
      {"a query alone keeps the path",
       "GET",
       "/dir/page",
       true,
       200,
       "two",
       "/dir/page?page=2",
       {"GET /dir/page " + token, "GET /dir/page " + token}},
      {"303 after a POST is a GET",
       "POST",
       "/create",
       true,
       200,
       "final",
       "/final",
       {"POST /create " + token, "GET /final " + token}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    Options o;
    o.follow_redirects = c.follow;
    Request r = Get(first.URL(c.path));
    r.method = c.method;
    r.headers = {{"Authorization", token}};
    auto resp = New(o)->Do(base::Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(resp->body, c.body);
    }
    // The response must name the URL that finally answered, not the one asked for, unless
    // redirects are not followed.
    EXPECT_EQ(resp->effective_url, c.effective_path.empty() ? other.URL("/blob") : first.URL(c.effective_path));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, c.seen);
  }
  Options follow;
  follow.follow_redirects = true;
  // `/loop` redirects to itself, so only the client's own limit can end this call.
  auto loop = New(follow)->Do(base::Context::Background(), Get(first.URL("/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Text(), "stopped after 10 redirects");
}

// A peer that answers every request with fixed bytes, written at once, then closes.
class FixedAnswerPeer {
  // The serving thread holds `this`, so copies and moves are ruled out.
  FixedAnswerPeer(const FixedAnswerPeer&) = delete;
  FixedAnswerPeer& operator=(const FixedAnswerPeer&) = delete;

 public:
  explicit FixedAnswerPeer(std::string answer) : answer_(std::move(answer)) {
    testfakes::LoopbackListener l = testfakes::ListenOnLoopback();
    fd_ = l.fd;
    port_ = l.port;
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  // Failing `accept` is what ends `Serve`; the join then waits for the connection in hand to be
  // finished.
  ~FixedAnswerPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // Reads the whole request head before answering. Closing a socket with unread bytes can reset
  // the connection, and the client could then lose the answer. Closing straight after the send is
  // also what ends a body that has no length.
  void Serve() {
    int c = 0;
    while ((c = ::accept(fd_, nullptr, nullptr)) >= 0) {
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The peer sends each answer in one write, so a body can arrive in the same read as its head; the
// cap has to hold for those bytes too.
TEST_F(HTTPClientTest, MalformedAndOversizedAnswersFail) {
  struct Case {
    const char* name;
    std::string answer;
    size_t cap;
    std::string want;
  };
  // The chunk size "64" is hexadecimal: 6 * 16 + 4 = 100 bytes, over the decimal cap of 64. In the
  // case cut short, 3 of 10 promised bytes arrive. A transfer coding the client cannot undo is
  // refused even beside a Content-Length, because the end of the body could no longer be told for
  // sure.
  const Case cases[] = {
      {"a sized body that came with its head, over the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, '0'), 64, "response body exceeds 64 bytes"},
      {"a chunked body over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, '0') + "\r\n0\r\n\r\n", 64,
       "response body exceeds 64 bytes"},
      {"a body until the end, over the cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(100, '0'), 64,
       "response body exceeds 64 bytes"},
      {"a status below 100", "HTTP/1.1 020 OK\r\nContent-Length: 0\r\n\r\n", 0, "malformed HTTP response: bad status"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 0, "malformed HTTP response: bad version"},
      {"cut short in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0,
       "the connection closed before the whole answer arrived"},
      {"a transfer coding beside a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 0,
       "malformed HTTP response: unsupported transfer encoding: \"gzip\""},
      {"a coding before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       0, "malformed HTTP response: unsupported transfer encoding: \"gzip, chunked\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswerPeer peer(c.answer);
    Options o;
    o.max_body_bytes = c.cap;
    auto resp = New(o)->Do(base::Context::Background(), Get(peer.URL()));
    // Should the client accept the answer by mistake, the message shows the body it took from it.
    ASSERT_FALSE(resp.ok()) << resp->body;
    EXPECT_EQ(resp.error().Text(), c.want);
  }
}

TEST_F(HTTPClientTest, BytesAfterAConnectAnswerAreNeverTakenForTheServersAnswer) {
  LeafOptions named;
  named.dns_names = {"api.example"};
  auto cert = pki_->Issue("named", named);
  ASSERT_TRUE(cert.ok());
  TLSServer server(cert.value(), nullptr);
  // 17 bytes of status line, 19 of Content-Length, 2 for the blank line and 6 of body make 44, the
  // count the error reports.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  struct Case {
    const char* name;
    std::string behind;
  };
  for (const Case& c : {Case{"a tunnel", ""}, Case{"a forged answer behind the 200", forged}}) {
    SCOPED_TRACE(c.name);
    // The proxy connects through to the server's real port, whatever CONNECT names, so the URL can
    // use `api.example:443`. The extra bytes, if there are any, follow its 200.
    RawPeer proxy(TunnelTo(server.port(), c.behind));
    Options o = Trusting();
    o.proxy = ProxySelector("", "http://127.0.0.1:" + std::to_string(proxy.port()), "");
    auto resp = New(o)->Do(base::Context::Background(), Get("https://api.example:443/hello"));
    if (c.behind.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->body, "hello");
      continue;
    }
    // These bytes arrive in the clear, before any TLS. Read as the server's answer, they would let
    // a proxy speak for an https origin.
    ASSERT_FALSE(resp.ok()) << resp->body;
    EXPECT_EQ(resp.error().Text(), "proxyconnect tcp: http://127.0.0.1:" + std::to_string(proxy.port()) + " sent " +
                                       std::to_string(forged.size()) +
                                       " bytes after its 200 answer to CONNECT; a proxy must not send anything "
                                       "before the tunnel");
  }
}

// None of these floods adds to the body: at most 2 bytes of body arrive. The body cap therefore
// cannot stop them, and the framing and the interim answers need bounds of their own.
TEST_F(HTTPClientTest, FloodsEndAtTheirBounds) {
  struct Case {
    const char* name;
    std::string head, repeated;
    std::string want;
  };
  const Case cases[] = {
      {"a chunk extension without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", "a",
       "malformed HTTP response: a chunk header or the trailers exceed 1114112 bytes"},
      {"trailers without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
       "X-Trailer: aaaaaaaaaaaaaaaaaaaaaaaa\r\n",
       "malformed HTTP response: a chunk header or the trailers exceed 1114112 bytes"},
      {"interim answers without end", "", "HTTP/1.1 100 Continue\r\n\r\n",
       "malformed HTTP response: net/http: too many 1xx informational responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int fd, int) {
      std::string buffer;
      // An empty head means the client closed without sending a request, so there is nobody to
      // flood.
      if (!RawPeer::ReadHead(fd, buffer).empty()) RawPeer::Flood(fd, c.head, c.repeated);
    });
    Options o;
    o.max_body_bytes = 8u << 20;  // as the registry's
    const auto start = base::Clock::now();
    auto resp = New(o)->Do(base::Context::Background(), Get(peer.URL("/v2/")));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
    // The request has no timeout, so a missing bound would show up as a call that runs on; the
    // limit also catches a bound that is reached too slowly.
    EXPECT_LT(base::Clock::now() - start, 10s);
  }
}

TEST_F(HTTPClientTest, InterimAnswersUpToFiveAreSkipped) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  // Tests both sides of the limit: with 5 interim answers the 200 behind them is returned, with 6
  // the request fails although a good answer follows.
  for (int count : {0, 5, 6}) {
    SCOPED_TRACE(count);
    std::string answer;
    for (int i = 0; i < count; ++i) answer += "HTTP/1.1 100 Continue\r\n\r\n";
    answer += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    FixedAnswerPeer peer(answer);
    auto resp = New(Options{})->Do(base::Context::Background(), Get(peer.URL()));
    if (count <= 5) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->body, "ok");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), "malformed HTTP response: net/http: too many 1xx informational responses");
    }
  }
}

TEST_F(HTTPClientTest, AnAnswerIsDecodedOnlyWhenTheRequestAskedForItsCoding) {
  // 64 MiB of zeros in 64 KiB of gzip.
  const std::string bomb = Compressed(std::string(64u << 20, '\0'), 16 + MAX_WBITS);
  // Answers each request on a connection with the same gzip body, whatever coding the request
  // accepts, until `ReadHead` finds no further request.
  RawPeer peer([&](int fd, int) {
    std::string buffer;
    while (!RawPeer::ReadHead(fd, buffer).empty()) {
      RawPeer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                            "\r\n\r\n" + bomb);
    }
  });
  struct Case {
    const char* name;
    std::string accept_encoding;  // empty: none asked
    size_t cap;
    std::string want_error;  // empty: the body comes as it was sent
  };
  // The decoded size is 64 * 1048576 = 67108864 bytes and the cap 8388608. Left encoded, the body
  // fits the cap; decoded, it does not. "br" shows that asking for some other coding does not
  // permit decoding gzip.
  const Case cases[] = {
      {"not asked, no cap", "", 0, ""},
      {"not asked, within the cap", "", 8u << 20, ""},
      {"not asked for this coding", "br", 8u << 20, ""},
      {"asked, over the cap", "gzip, deflate", 8u << 20, "response body exceeds 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.max_body_bytes = c.cap;
    Request r = Get(peer.URL("/api/v1/nodes"));
    if (!c.accept_encoding.empty()) r.headers = {{"Accept-Encoding", c.accept_encoding}};
    auto resp = New(o)->Do(base::Context::Background(), r);
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->body, bomb);
      // The field stays when the body is left encoded, so the caller can tell what it holds.
      EXPECT_EQ(resp->Header("Content-Encoding"), "gzip");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), c.want_error);
    }
  }
  // The run's end stops a decoding the request asked for.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // Called directly with a context that is already cancelled: it has to stop with that error
  // instead of inflating the 64 MiB.
  auto decoded = DecodeBody("gzip", bomb, 0, ctx);
  ASSERT_FALSE(decoded.ok());
  EXPECT_TRUE(decoded.error().IsCanceled());
}

TEST_F(HTTPClientTest, AConnectionThatSwitchedProtocolsIsNeverReused) {
  std::mutex mu;
  std::string after_switch;  // what the first connection received after its 101
  // `index` counts connections from 0: the first gets the 101, any later one an ordinary answer.
  RawPeer peer([&](int fd, int index) {
    std::string buffer;
    if (RawPeer::ReadHead(fd, buffer).empty()) return;
    if (index > 0) {
      RawPeer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    RawPeer::Send(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    char chunk[4096];
    ssize_t n = 0;
    // Keeps reading until the client closes, so a request wrongly sent on the switched connection
    // would be caught in `after_switch`.
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
      std::lock_guard<std::mutex> lock(mu);
      after_switch.append(chunk, static_cast<size_t>(n));
    }
  });
  auto t = New(Options{});
  auto switched = t->Do(base::Context::Background(), Get(peer.URL("/switch")));
  ASSERT_TRUE(switched.ok()) << switched.error().Text();
  // Unlike 100 or 103, a 101 is a final answer and is returned to the caller instead of being
  // skipped.
  EXPECT_EQ(switched->status, 101);
  Request next = Get(peer.URL("/api/v1/nodes"));
  // The credentials show what is at stake: on a reused connection they would go to whatever
  // protocol the peer switched to.
  next.headers = {{"Authorization", "Bearer s3cret"}};
  auto resp = t->Do(base::Context::Background(), next);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(peer.Connections(), 2);
  // The first connection's handler may still be running, hence the lock. The text stays empty
  // because nothing more was written on that connection.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(after_switch, "");
}

// A CR or LF in a value would end its line, and the rest would be read as another header field.
// Such a request is refused whole; the value is not trimmed or escaped.
TEST_F(HTTPClientTest, HeaderFieldsThatWouldWriteOthersAreRefusedUnsent) {
  RawPeer peer([](int fd, int) {
    std::string buffer;
    while (!RawPeer::ReadHead(fd, buffer).empty()) RawPeer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  struct Case {
    const char* name;
    std::string field, value;
    std::string want;
  };
  // The NUL case gives the length 3 explicitly, since a string built from the literal alone would
  // end at "a". The error quotes the field's name and leaves out its value, which may be a
  // credential.
  const Case cases[] = {
      {"CR LF in a token", "Authorization", "Bearer abc\r\nX-Injected: 1",
       "net/http: invalid header field value for \"Authorization\""},
      {"LF alone", "Authorization", "Bearer abc\nX-Injected: 1",
       "net/http: invalid header field value for \"Authorization\""},
      {"CR alone", "Authorization", "Basic abc\rdef", "net/http: invalid header field value for \"Authorization\""},
      {"NUL", "X-Token", std::string("a\0b", 3), "net/http: invalid header field value for \"X-Token\""},
      {"a name with a space", "X Token", "v", "net/http: invalid header field name \"X Token\""},
  };
  auto t = New(Options{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Get(peer.URL("/"));
    r.headers = {{c.field, c.value}};
    auto resp = t->Do(base::Context::Background(), r);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
  }
  // Zero connections: the check comes before dialling, not just before writing.
  EXPECT_EQ(peer.Connections(), 0);
  Options agent;
  agent.user_agent = "zorn\r\nX-Injected: 1";
  // The user agent comes from the options, so the bad value passes `New` and is refused when a
  // request would carry it.
  auto resp = New(agent)->Do(base::Context::Background(), Get(peer.URL("/")));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "net/http: invalid header field value for \"User-Agent\"");
  EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(HTTPClientTest, PortsBeyondSixteenBitsAreRefused) {
  struct Case {
    std::string url, connect_host, want;
  };
  // Cut to 16 bits, 70000 would become 4464, 65536 would become 0 and 65599 would become 63, so
  // the client would dial a port nobody asked for. A service name such as "https" is no number and
  // is refused as well.
  const Case cases[] = {
      {"http://127.0.0.1:70000/", "", "dial tcp: address 70000: invalid port"},
      {"https://127.0.0.1:65536/", "", "dial tcp: address 65536: invalid port"},
      {"https://api.example/", "127.0.0.1:65599", "dial tcp: address 65599: invalid port"},
      {"https://api.example/", "127.0.0.1:https", "dial tcp: address https: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.connect_host);
    Options o;
    o.connect_host = c.connect_host;
    auto resp = New(o)->Do(base::Context::Background(), Get(c.url));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
  }
}

TEST_F(HTTPClientTest, HostNamesAreCheckedInTheSubjectAlternativeNamesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    std::string host;
    bool ok;
  };
  // The Common Name is "localhost" in each case, so only the subject alternative names vary. The
  // second and third cases use the same kind of certificate and differ only in the host asked for:
  // an IP entry vouches for that address, not for the Common Name.
  const Case cases[] = {
      {"Common Name only", {}, {}, "localhost", false},
      {"Common Name and an address", {}, {"127.0.0.1"}, "localhost", false},
      {"the address itself", {}, {"127.0.0.1"}, "127.0.0.1", true},
      {"a DNS name", {"localhost"}, {}, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeafOptions leaf;
    leaf.common_name = "localhost";
    leaf.dns_names = c.dns;
    leaf.ip_addresses = c.ips;
    auto cert = pki_->Issue("leaf", leaf);
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    TLSServer server(cert.value(), nullptr);
    auto resp = New(Trusting())
                    ->Do(base::Context::Background(),
                         Get("https://" + c.host + ":" + std::to_string(server.port()) + "/hello"));
    if (c.ok) {
      EXPECT_TRUE(resp.ok()) << resp.error().Text();
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Text(), "tls: failed to verify certificate: x509: certificate is not valid for " + c.host);
    }
  }
}

TEST_F(HTTPClientTest, AClientKeyOfAnotherCertificateIsNamedAsSuch) {
  TLSServer server(server_cert_, pki_->Root().cert_file.c_str());
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  };
  // The first key is valid PEM but belongs to the server's certificate; the second is no PEM at
  // all. Both are reported as problems of the client's own pair, rather than as a handshake the
  // server turned down.
  const Case cases[] = {
      {"another certificate's key", server_cert_.key_pem,
       "client certificate: the private key does not match the certificate"},
      {"no key", "not a key", "client certificate: no private key in the PEM data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Trusting();
    o.client_key_pair = KeyPair{client_cert_.chain_pem, c.key};
    auto resp = New(o)->Do(base::Context::Background(), Get(server.URL("/hello")));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
  }
}

TEST_F(HTTPClientTest, CompressedAnswersAreDecodedWithinTheSizeCap) {
  const std::string text(5000, 'k');
  // Adding 16 to the window bits tells zlib to write a gzip header and trailer instead of its own:
  // 16 + 15 = 31.
  const std::string gz = Compressed(text, 16 + MAX_WBITS);
  RawPeer peer([&](int fd, int) {
    std::string buffer;
    for (std::string head; !(head = RawPeer::ReadHead(fd, buffer)).empty();) {
      // Cuts the stream to 20 bytes, and Content-Length below says 20 too. The HTTP message is
      // complete, so the failure can come only from decoding.
      const std::string body = head.rfind("GET /broken ", 0) == 0 ? gz.substr(0, 20) : gz;
      RawPeer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
    }
  });
  auto asking = [&](const std::string& path) {
    Request r = Get(peer.URL(path));
    r.headers = {{"Accept-Encoding", "gzip"}};
    return r;
  };
  auto resp = New(Options{})->Do(base::Context::Background(), asking("/gz"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->body, text);
  // Removed along with the coding: the body is plain text now, and a caller trusting the field
  // would decode it a second time.
  EXPECT_EQ(resp->Header("Content-Encoding"), "");

  Options capped;
  capped.max_body_bytes = 1000;  // more than the encoded body, less than the decoded one
  // The cap applies to the decoded size: the encoded body is below 1000 bytes, but its 5000
  // decoded bytes are refused.
  auto too_large = New(capped)->Do(base::Context::Background(), asking("/gz"));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().Text(), "response body exceeds 1000 bytes");

  auto broken = New(Options{})->Do(base::Context::Background(), asking("/broken"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "decoding the gzip response body: the data is corrupt or cut short");
}

}  // namespace
}  // namespace zorn::http
