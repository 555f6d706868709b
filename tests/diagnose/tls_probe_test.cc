/*
 * Tests ProbeTLS against real connections on the loopback interface, checking both the chain it
 * brings back and its verdict on that chain. The fixture makes two certificate authorities:
 * Options has the probe trust the root of pki_, while other_ plays an issuer it does not know. A
 * test issues a leaf, gives its files to a OneShotTLSServer, which answers from its own thread,
 * and probes that server's address. A refused chain still comes back as an ok result whose verdict
 * says why; a failed dial or a peer without TLS gives an error result instead.
 */
#include "diagnose/tls_probe.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "fakes/certs/certs.h"

namespace zorn::diagnose {
namespace {

using testfakes::IssuedCert;
using testfakes::LeafOptions;
using testfakes::TestPKI;
using SysClock = std::chrono::system_clock;
using std::chrono::hours;

// A TLS server that completes one handshake per connection with the given chain and key, then
// closes; or, with `plain`, writes `plain` and closes without any TLS.
class OneShotTLSServer {
  OneShotTLSServer(const OneShotTLSServer&) = delete;
  OneShotTLSServer& operator=(const OneShotTLSServer&) = delete;

 public:
  // With a non-empty `plain` neither file is read, so both paths may then be empty. Errors do not
  // throw: they clear ok_, which a test checks before it probes.
  OneShotTLSServer(const std::string& chain_file, const std::string& key_file, std::string plain = "")
      : plain_(std::move(plain)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (plain_.empty()) {
      ok_ = SSL_CTX_use_certificate_chain_file(ctx_, chain_file.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname below reads it back into
    // addr. Tests running side by side therefore do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    // Started last because Serve reads ctx_, plain_ and fd_ without a lock. It starts even when
    // ok_ is false: accept on a socket that is not listening fails at once, Serve returns, and the
    // destructor still has a thread to join.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve leaves its loop when accept fails, which shutting down the listening socket brings
  // about. The context is freed after the join because a handshake in progress still uses it.
  ~OneShotTLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void Serve() {
    // A probe closes its end without waiting for close_notify; a write of this thread to that
    // socket would raise SIGPIPE and end the test process. Blocked, the write fails with EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this thread alone, so the handling of SIGPIPE in the rest of the test
    // process is unchanged.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      if (!plain_.empty()) {
        (void)!::write(c, plain_.data(), plain_.size());
      } else {
        // SSL_set_fd does not hand over ownership of the descriptor: SSL_free leaves `c` open, and
        // the close below ends the connection in both modes.
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A client may break off the handshake when it refuses the certificate. That is no error
        // here: the loop goes on to the next accept. The single SSL_shutdown sends close_notify
        // without waiting for the peer's.
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  std::string plain_;
  bool ok_ = true;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The authorities are optionals because creating one can fail, and SetUp can report that where a
// constructor could not. A fatal failure in SetUp keeps the test body from running, so tests
// dereference both without a check.
class TLSProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_.emplace(std::move(pki.value()));
    auto other = TestPKI::Create(TestPKI::Options{"", "Inspecting Proxy"});
    ASSERT_TRUE(other.ok()) << other.error().Text();
    other_.emplace(std::move(other.value()));
  }

  // Takes the options by value, so setting the common name leaves the caller's copy alone. ASSERT
  // macros cannot be used in a function that returns a value; a failed issue is therefore recorded
  // with EXPECT and the caller gets a default IssuedCert.
  IssuedCert Issue(const TestPKI& pki, const std::string& name, LeafOptions options) {
    options.common_name = name;
    auto cert = pki.Issue(name, options);
    EXPECT_TRUE(cert.ok()) << cert.error().Text();
    return cert.ok() ? cert.value() : IssuedCert{};
  }

  TLSProbeOptions Options(const std::string& address, const std::string& server_name) {
    TLSProbeOptions o;
    o.address = address;
    o.server_name = server_name;
    o.ca_bundle_path = pki_->Root().cert_file;
    // The clock is frozen at now_, captured by value, so day counts do not depend on how long a
    // test takes.
    o.now = [t = now_] { return t; };
    return o;
  }

  // Seconds truncated, as certificate times are: a leaf issued after this is valid for at least
  // its whole validity from here.
  SysClock::time_point now_ = SysClock::from_time_t(SysClock::to_time_t(SysClock::now()));
  std::optional<TestPKI> pki_;
  std::optional<TestPKI> other_;
};

// Fills in the alternative names alone; Issue sets the common name later, and the validity and key
// usages keep their defaults unless a test changes them.
LeafOptions Leaf(std::vector<std::string> dns, std::vector<std::string> ips) {
  LeafOptions o;
  o.dns_names = std::move(dns);
  o.ip_addresses = std::move(ips);
  return o;
}

TEST_F(TLSProbeTest, TrustedChainAsReceived) {
  IssuedCert leaf = Issue(*pki_, "management", Leaf({"localhost"}, {"127.0.0.1"}));
  OneShotTLSServer server(leaf.chain_file, leaf.key_file);
  ASSERT_TRUE(server.ok());
  // The common name "management" matches neither name, so acceptance has to come from the
  // alternative names: the DNS entry for localhost, the IP entry for 127.0.0.1. One server handles
  // both probes, one connection after the other.
  for (const std::string name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    auto result = ProbeTLS(base::Context::Background(), Options(server.Address(), name));
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_TRUE(result->verdict.ok()) << result->verdict.error;
    EXPECT_EQ(result->verdict.failure, TLSFailure::kNone);
    EXPECT_EQ(DescribeVerdict(result->verdict, name), "");
    // Two certificates, leaf first and then the intermediate. The root is not sent; the probe has
    // it from its bundle.
    ASSERT_EQ(result->chain.size(), 2u);
    const CertificateInfo& l = result->chain[0];
    EXPECT_EQ(l.subject, "CN=management,O=Zorn Tests");
    EXPECT_EQ(l.issuer, "CN=Zorn Test Intermediate CA,O=Zorn Tests");
    EXPECT_EQ(l.dns_names, std::vector<std::string>{"localhost"});
    EXPECT_EQ(l.ip_addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(l.extended_key_usages, std::vector<std::string>{"serverAuth"});
    // Depends on now_ being cut to whole seconds. With a clock at 10.7 s and a leaf issued at 10.9
    // s but stamped 10, slightly less than 365 days would remain, and rounding down would give
    // 364.
    EXPECT_EQ(l.days_to_expiry, 365);
    EXPECT_EQ(result->chain[1].subject, "CN=Zorn Test Intermediate CA,O=Zorn Tests");
    EXPECT_EQ(result->chain[1].issuer, "CN=Zorn Test Root CA,O=Zorn Tests");
    EXPECT_TRUE(result->chain[1].dns_names.empty());
    EXPECT_THAT(result->protocol, ::testing::StartsWith("TLSv1."));
    EXPECT_EQ(result->alpn, "");  // a plain TLS server agrees to no HTTP/2
  }
}

// Each way a chain is refused, named with its fields.
TEST_F(TLSProbeTest, EachRefusalNamed) {
  struct Case {
    std::string name;
    IssuedCert cert;
    bool send_chain;  // the leaf with its intermediate; false: the leaf alone
    TLSFailure failure;
    // Not unique to a row: an unknown issuer and a missing intermediate share one text, as do
    // expired and not yet valid. The failure and the description are what tell them apart.
    std::string error;  // the attach's own error text
    // For the two validity rows this is just the beginning; the test appends the time, which
    // differs from run to run.
    std::string described;
  };
  LeafOptions expired = Leaf({"localhost"}, {});
  // Offsets from the time of issue, negative for the past: this leaf was valid from 48 hours ago
  // until 1 hour ago.
  expired.not_before = -hours(48);
  expired.not_after = -hours(1);
  LeafOptions early = Leaf({"localhost"}, {});
  early.not_before = hours(2);
  early.not_after = hours(48);
  LeafOptions client_only = Leaf({"localhost"}, {});
  client_only.server_auth = false;
  client_only.client_auth = true;
  const Case cases[] = {
      {"unknown issuer", Issue(*other_, "inspected", Leaf({"localhost"}, {})), true, TLSFailure::kUnknownIssuer,
       "verify TLS connection: x509: certificate signed by unknown authority",
       "unknown issuer \"CN=Inspecting Proxy Root CA,O=Zorn Tests\""},
      {"missing intermediate", Issue(*pki_, "alone", Leaf({"localhost"}, {})), false, TLSFailure::kMissingIntermediate,
       "verify TLS connection: x509: certificate signed by unknown authority",
       "missing intermediate or unknown issuer: the server sent no certificate of its issuer \"CN=Zorn Test "
       "Intermediate CA,O=Zorn Tests\", and --zorn-ca does not hold it"},
      {"name mismatch", Issue(*pki_, "elsewhere", Leaf({"other.example", "*.other.example"}, {"10.0.0.1"})), true,
       TLSFailure::kNameMismatch, "verify TLS connection: x509: certificate is not valid for localhost",
       "name mismatch: the certificate is for DNS:other.example, DNS:*.other.example, IP:10.0.0.1, not for "
       "localhost"},
      {"expired", Issue(*pki_, "old", expired), true, TLSFailure::kExpired,
       "verify TLS connection: x509: certificate has expired or is not yet valid",
       "expired: \"CN=old,O=Zorn Tests\" was valid until "},
      {"not yet valid", Issue(*pki_, "early", early), true, TLSFailure::kNotYetValid,
       "verify TLS connection: x509: certificate has expired or is not yet valid",
       "not yet valid: \"CN=early,O=Zorn Tests\" is valid from "},
      {"wrong key usage", Issue(*pki_, "client", client_only), true, TLSFailure::kWrongKeyUsage,
       "verify TLS connection: x509: certificate specifies an incompatible key usage",
       "wrong key usage: \"CN=client,O=Zorn Tests\" is not for server authentication (extended key usage: "
       "clientAuth)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotTLSServer server(c.send_chain ? c.cert.chain_file : c.cert.cert_file, c.cert.key_file);
    ASSERT_TRUE(server.ok());
    auto result = ProbeTLS(base::Context::Background(), Options(server.Address(), "localhost"));
    ASSERT_TRUE(result.ok()) << result.error().Text();
    const TLSVerdict& v = result->verdict;
    EXPECT_EQ(v.failure, c.failure) << TLSFailureName(v.failure);
    // The case names are expected values as well as trace labels, so rewording one breaks this
    // check.
    EXPECT_EQ(TLSFailureName(v.failure), c.name);
    EXPECT_EQ(v.error, c.error);
    std::string described = DescribeVerdict(v, "localhost");
    if (c.failure == TLSFailure::kExpired) {
      EXPECT_EQ(described, c.described + v.not_after);
      // One hour past expiry counts as -1 day: the count rounds down, where rounding toward zero
      // would give 0 and look like a certificate expiring today.
      EXPECT_EQ(result->chain[0].days_to_expiry, -1);
    } else if (c.failure == TLSFailure::kNotYetValid) {
      EXPECT_EQ(described, c.described + v.not_before);
    } else {
      EXPECT_EQ(described, c.described);
    }
    EXPECT_EQ(result->chain.size(), c.send_chain ? 2u : 1u);
  }
}

// The refusal table takes the times from the verdict itself; this test ties them to the leaf that
// was received, and fixes their format.
TEST_F(TLSProbeTest, ValidityBoundsAreTheCertificates) {
  LeafOptions expired = Leaf({"localhost"}, {});
  expired.not_after = -hours(1);
  IssuedCert cert = Issue(*pki_, "old", expired);
  OneShotTLSServer server(cert.chain_file, cert.key_file);
  auto result = ProbeTLS(base::Context::Background(), Options(server.Address(), "localhost"));
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->verdict.subject, "CN=old,O=Zorn Tests");
  EXPECT_EQ(result->verdict.not_after, result->chain[0].not_after);
  EXPECT_EQ(result->verdict.not_before, result->chain[0].not_before);
  // "YYYY-MM-DDTHH:MM:SSZ"
  EXPECT_THAT(result->verdict.not_after, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
}

TEST_F(TLSProbeTest, UnknownIssuerNamesASelfSignedEndAsSent) {
  // A chain that carries its own root (as some inspecting proxies send it).
  IssuedCert cert = Issue(*other_, "inspected", Leaf({"localhost"}, {}));
  std::string full = pki_->Dir() + "/full-chain.crt";
  {
    std::FILE* f = std::fopen(full.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The leaf has to come first, because OpenSSL takes the first certificate in the file as the
    // server's own and the rest as its issuers. The file is closed before the server is
    // constructed, so all of it is on disk when it is loaded.
    std::string pem = cert.chain_pem + other_->Root().cert_pem;
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
  }
  OneShotTLSServer server(full, cert.key_file);
  auto result = ProbeTLS(base::Context::Background(), Options(server.Address(), "localhost"));
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->chain.size(), 3u);
  EXPECT_EQ(result->verdict.failure, TLSFailure::kUnknownIssuer);
  // Sending a root does not make it trusted. The chain now ends in a self-signed certificate, so
  // the issuer reported is that certificate's own name.
  EXPECT_EQ(result->verdict.issuer, "CN=Inspecting Proxy Root CA,O=Zorn Tests");
}

TEST_F(TLSProbeTest, ExtraRootIsTrustedLikeTheAttachTrustsIt) {
  IssuedCert cert = Issue(*other_, "inspected", Leaf({"localhost"}, {}));
  OneShotTLSServer server(cert.chain_file, cert.key_file);
  TLSProbeOptions o = Options(server.Address(), "localhost");
  // The same kind of leaf is refused as "unknown issuer" in the table above. The bundle still
  // holds just the root of pki_, so acceptance here must come from this extra root.
  o.extra_root_pem = other_->Root().cert_pem;
  auto result = ProbeTLS(base::Context::Background(), o);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_TRUE(result->verdict.ok()) << result->verdict.error;
}

TEST_F(TLSProbeTest, UnreadableBundleIsAnotherRefusal) {
  IssuedCert cert = Issue(*pki_, "management", Leaf({"localhost"}, {}));
  OneShotTLSServer server(cert.chain_file, cert.key_file);
  TLSProbeOptions o = Options(server.Address(), "localhost");
  o.ca_bundle_path = pki_->Dir() + "/absent.pem";
  auto result = ProbeTLS(base::Context::Background(), o);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  // The handshake went through, so the result is ok and the bundle problem appears in the verdict.
  // kOther has no description of its own: DescribeVerdict returns the error text unchanged.
  EXPECT_EQ(result->verdict.failure, TLSFailure::kOther);
  EXPECT_EQ(result->verdict.error,
            "read YARROW Root CA from file: open " + o.ca_bundle_path + ": No such file or directory");
  EXPECT_EQ(DescribeVerdict(result->verdict, "localhost"), result->verdict.error);
}

TEST_F(TLSProbeTest, NoChainReceived) {
  // A dial that fails is returned as the dialler words it.
  auto dial_failed = ProbeTLS(base::Context::Background(), Options("127.0.0.1:1", "localhost"));
  ASSERT_FALSE(dial_failed.ok());
  EXPECT_THAT(dial_failed.error().Text(), ::testing::HasSubstr("127.0.0.1:1"));

  // A peer that does not speak TLS.
  OneShotTLSServer plain("", "", "HTTP/1.1 400 Bad Request\r\n\r\n");
  // The HTTP reply arrives where the probe expects a TLS server's first message. Just the prefix
  // is compared, since the text after it depends on the TLS library.
  auto not_tls = ProbeTLS(base::Context::Background(), Options(plain.Address(), "localhost"));
  ASSERT_FALSE(not_tls.ok());
  EXPECT_THAT(not_tls.error().Text(), ::testing::StartsWith("TLS handshake with " + plain.Address() + ": "));
}

}  // namespace
}  // namespace zorn::diagnose
