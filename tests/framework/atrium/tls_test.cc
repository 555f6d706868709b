/*
 * Tests of the client-side TLS check against throwaway authorities, without opening a connection.
 * The suite issues its leaf certificates once from a main PKI and a proxy PKI, and the tests feed
 * them as PEM chains to VerifyConnection on a config built by NewTLSConfig. The table test
 * compares three views of one verdict: the returned status, the observer callback and the captured
 * log. Another test swaps the CA file under a living config, and the last checks the PEM parser
 * that turns text into a CertChain.
 */
#include "framework/atrium/tls.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/certs/certs.h"
#include "framework/atrium/pki_fixture.h"
#include "framework/atrium/log_capture.h"

namespace zorn::framework::atrium {
namespace {

using testfakes::IssuedCert;
using testfakes::LeafOptions;
using testfakes::TestPKI;

class VerifyConnectionTest : public testfakes::TwoAuthoritiesTest {
 protected:
  // Hides the base class's static set-up, so it has to call it first: pki_ and proxy_pki_ are what
  // the certificates below are issued from. Issuing once per suite also keeps key generation out
  // of the single tests.
  static void SetUpTestSuite() {
    TwoAuthoritiesTest::SetUpTestSuite();
    if (pki_ == nullptr || proxy_pki_ == nullptr) return;

    server_ = Issue(*pki_, "server", {"yarrow.test"}, {});
    other_ = Issue(*pki_, "other", {"other.test"}, {});
    by_ip_ = Issue(*pki_, "by-ip", {}, {"127.0.0.1"});
    // Carries the right name and differs from a good server leaf in its usage alone, so a refusal
    // can come from nothing but the key usage check.
    LeafOptions client_only;
    client_only.dns_names = {"yarrow.test"};
    client_only.server_auth = false;
    client_only.client_auth = true;
    client_only_ = *pki_->Issue("client-only", client_only);
    LeafOptions expired;
    expired.common_name = "yarrow.test";
    expired.dns_names = {"yarrow.test"};
    // Both bounds are negative offsets, so the validity window opened 48 hours ago and closed an
    // hour ago.
    expired.not_before = std::chrono::hours(-48);
    expired.not_after = std::chrono::hours(-1);
    expired_ = *pki_->Issue("expired", expired);
    // Same DNS name as server_, other issuer: whether it is accepted depends on the proxy root
    // being among the anchors.
    intercepted_ = Issue(*proxy_pki_, "intercepted", {"yarrow.test"}, {});
    // The common names equal the names the table asks for. Their refusal proves that the subject
    // is no fallback when alternative names are missing.
    cn_only_ = CommonNameOnly("cn-only", "yarrow.test");
    cn_only_ip_ = CommonNameOnly("cn-only-ip", "127.0.0.1");
    LeafOptions wildcard;
    // The common name is the bare domain although the DNS name is the wildcard. Asking for
    // yarrow.test must therefore fail, which it would not if the common name counted.
    wildcard.common_name = "yarrow.test";
    wildcard.dns_names = {"*.yarrow.test"};
    wildcard_ = *pki_->Issue("wildcard", wildcard);
    LeafOptions partial;
    partial.common_name = "api.yarrow.test";
    // A star that shares its label with other characters. Glob matching would let api*.yarrow.test
    // cover api1.yarrow.test, and the table expects a refusal.
    partial.dns_names = {"api*.yarrow.test"};
    partial_wildcard_ = *pki_->Issue("partial-wildcard", partial);

    garbage_ = pki_->Dir() + "/garbage.pem";
    // The PEM framing is well formed but the body is no certificate, so the file can be read and
    // still yields no anchor. The temporary stream closes at the end of the statement, which puts
    // the text on disk before a test opens it.
    std::ofstream(garbage_) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  }

  static IssuedCert Issue(const TestPKI& pki, const std::string& name, std::vector<std::string> dns,
                          std::vector<std::string> ips) {
    LeafOptions o;
    // Taken before the vectors are moved from below. At least one of the two lists must have an
    // entry, since front() of an empty vector is undefined.
    o.common_name = dns.empty() ? ips.front() : dns.front();
    o.dns_names = std::move(dns);
    o.ip_addresses = std::move(ips);
    auto issued = pki.Issue(name, o);
    EXPECT_TRUE(issued.ok()) << issued.error().Text();
    return *issued;
  }

  // A server certificate whose subject's common name is `cn` and which has no alternative names.
  static IssuedCert CommonNameOnly(const std::string& file, const std::string& cn) {
    LeafOptions o;
    o.common_name = cn;
    auto issued = pki_->Issue(file, o);
    EXPECT_TRUE(issued.ok()) << issued.error().Text();
    return *issued;
  }

  // Static because gtest builds a new fixture object for each test while these are filled once.
  // Tests share them and should only read them.
  static IssuedCert server_, other_, by_ip_, client_only_, expired_, intercepted_;
  static IssuedCert cn_only_, cn_only_ip_, wildcard_, partial_wildcard_;
  static std::string garbage_;
};

IssuedCert VerifyConnectionTest::server_, VerifyConnectionTest::other_, VerifyConnectionTest::by_ip_,
    VerifyConnectionTest::client_only_, VerifyConnectionTest::expired_, VerifyConnectionTest::intercepted_;
IssuedCert VerifyConnectionTest::cn_only_, VerifyConnectionTest::cn_only_ip_, VerifyConnectionTest::wildcard_,
    VerifyConnectionTest::partial_wildcard_;
std::string VerifyConnectionTest::garbage_;

// Rows are filled by position, so the field order here must match the table.
struct Case {
  std::string name;
  std::string ca_file;                    // "" = the root of the main PKI
  std::optional<std::string> extra_root;  // PEM
  std::string peer_pem;
  std::string server_name;
  std::string error;  // "" = accepted; otherwise the returned text, whose context is logged
};

TEST_F(VerifyConnectionTest, ChecksChainNameAndUsage) {
  const std::string root = pki_->Root().cert_file;
  // Most refusals have an accepted neighbour that differs in one input. For instance, server_
  // passes with chain_pem and fails with cert_pem, which lacks the intermediate. The port row
  // shows that yarrow.test:443 is matched as yarrow.test, and the row with both roots shows that
  // the proxy root is added to the main one and does not replace it.
  const std::vector<Case> cases = {
      {"leaf with intermediate", root, std::nullopt, server_.chain_pem, "yarrow.test", ""},
      {"name with port", root, std::nullopt, server_.chain_pem, "yarrow.test:443", ""},
      {"missing intermediate", root, std::nullopt, server_.cert_pem, "yarrow.test",
       "verify TLS connection: x509: certificate signed by unknown authority"},
      {"another name", root, std::nullopt, other_.chain_pem, "yarrow.test",
       "verify TLS connection: x509: certificate is not valid for yarrow.test"},
      {"IP address", root, std::nullopt, by_ip_.chain_pem, "127.0.0.1", ""},
      {"another IP address", root, std::nullopt, by_ip_.chain_pem, "127.0.0.2",
       "verify TLS connection: x509: certificate is not valid for 127.0.0.2"},
      {"name only in the common name", root, std::nullopt, cn_only_.chain_pem, "yarrow.test",
       "verify TLS connection: x509: certificate is not valid for yarrow.test"},
      {"IP address only in the common name", root, std::nullopt, cn_only_ip_.chain_pem, "127.0.0.1",
       "verify TLS connection: x509: certificate is not valid for 127.0.0.1"},
      {"wildcard covers one label", root, std::nullopt, wildcard_.chain_pem, "api.yarrow.test", ""},
      {"wildcard does not cover its own domain", root, std::nullopt, wildcard_.chain_pem, "yarrow.test",
       "verify TLS connection: x509: certificate is not valid for yarrow.test"},
      {"wildcard does not cover two labels", root, std::nullopt, wildcard_.chain_pem, "a.api.yarrow.test",
       "verify TLS connection: x509: certificate is not valid for a.api.yarrow.test"},
      {"partial wildcard is not a wildcard", root, std::nullopt, partial_wildcard_.chain_pem, "api1.yarrow.test",
       "verify TLS connection: x509: certificate is not valid for api1.yarrow.test"},
      {"not for server authentication", root, std::nullopt, client_only_.chain_pem, "yarrow.test",
       "verify TLS connection: x509: certificate specifies an incompatible key usage"},
      {"expired", root, std::nullopt, expired_.chain_pem, "yarrow.test",
       "verify TLS connection: x509: certificate has expired or is not yet valid"},
      {"proxy root as extra anchor", root, proxy_pki_->Root().cert_pem, intercepted_.chain_pem, "yarrow.test", ""},
      {"proxy-issued without the proxy root", root, std::nullopt, intercepted_.chain_pem, "yarrow.test",
       "verify TLS connection: x509: certificate signed by unknown authority"},
      {"service still trusted beside the proxy root", root, proxy_pki_->Root().cert_pem, server_.chain_pem,
       "yarrow.test", ""},
      {"no peer certificate", root, std::nullopt, "", "yarrow.test",
       "cannot verify the TLS connection: empty PeerCertificates received"},
      {"missing CA file", pki_->Dir() + "/missing.pem", std::nullopt, server_.chain_pem, "yarrow.test",
       "read YARROW Root CA from file: open " + pki_->Dir() + "/missing.pem: No such file or directory"},
      {"CA file without certificates", garbage_, std::nullopt, server_.chain_pem, "yarrow.test",
       "invalid YARROW TLS config: cannot append YARROW TLS root CA bundle to x509.CertPool"},
      {"proxy root without certificates", root, std::string("no pem here"), server_.chain_pem, "yarrow.test",
       "invalid proxy config: cannot append proxy TLS root CA bundle to x509.CertPool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfakes::LogCapture log;
    // The observer sees each verdict as it was returned, with the code of a refused chain.
    int seen = 0;
    std::string seen_name, seen_error;
    size_t seen_certs = 0;
    // Starts at a value that is not 0, so an observer that leaves the code unset cannot pass for
    // one that reported no chain error.
    int seen_code = -1;
    // The callback writes to the locals above by reference. They are declared before config and so
    // outlive it.
    auto config = NewTLSConfig(log.Logger().WithField("sub-component", std::string("zorn-context")), c.ca_file,
                               c.extra_root, [&](const HandshakeVerification& v) {
                                 ++seen;
                                 seen_name = v.server_name;
                                 seen_certs = v.peer.certs().size();
                                 seen_error = v.status.ok() ? "" : v.status.error().Text();
                                 seen_code = v.x509_error;
                               });
    // An empty peer_pem gives a chain of no certificates, which is how the "no peer certificate"
    // row is made.
    const CertChain peer = CertChain::FromPEM(c.peer_pem);
    base::Status st = config->VerifyConnection(c.server_name, peer);
    // Holds for every row, so the observer also has to run when the check stops early, such as at
    // an unreadable CA file.
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(seen_name, c.server_name);
    EXPECT_EQ(seen_certs, peer.certs().size());
    EXPECT_EQ(seen_error, c.error);
    // A code names a refusal of the chain, and only that.
    EXPECT_EQ(seen_code != 0, c.error.rfind("verify TLS connection: x509:", 0) == 0) << seen_code;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      // An accepted connection logs nothing.
      EXPECT_EQ(log.Text(), "");
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    auto lines = log.Lines();
    // Must stop the test here, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["sub-component"], "zorn-context");
    // The log splits the error in two: for the expired leaf, msg is "verify TLS connection" and
    // error is the rest from "x509:" on. Joined with ": " they must give the returned text again.
    EXPECT_EQ(lines[0]["msg"].get<std::string>() + ": " + lines[0]["error"].get<std::string>(), c.error);
    EXPECT_EQ(st.error().Message(), lines[0]["msg"]);
  }
}

TEST_F(VerifyConnectionTest, ReadsTheCAFileAtEveryCheck) {
  const std::string path = pki_->Dir() + "/rotating-ca.pem";
  testfakes::LogCapture log;
  auto config = NewTLSConfig(log.Logger(), path, std::nullopt);

  // Makes the first check start without the file. The config already exists by then, so building
  // it does not need the file.
  std::remove(path.c_str());
  EXPECT_FALSE(config->VerifyConnection("yarrow.test", CertChain::FromPEM(server_.chain_pem)).ok());
  std::ofstream(path) << pki_->Root().cert_pem;
  EXPECT_TRUE(config->VerifyConnection("yarrow.test", CertChain::FromPEM(server_.chain_pem)).ok());
  // Opening the stream truncates the file, so the proxy root replaces the main root and server_
  // loses its anchor.
  std::ofstream(path) << proxy_pki_->Root().cert_pem;
  EXPECT_FALSE(config->VerifyConnection("yarrow.test", CertChain::FromPEM(server_.chain_pem)).ok());

  // Two messages for three checks: the first comes from the absent file, the second from the wrong
  // root, and the accepted check between them adds none.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"read YARROW Root CA from file", "verify TLS connection"}));
}

TEST(CertChainTest, SkipsBlocksThatAreNotCertificates) {
  auto pki = TestPKI::Create();
  ASSERT_TRUE(pki.ok());
  // Five pieces, of which two count: plain text, a private key block and a CERTIFICATE block with
  // an unusable body are passed over. The intermediate comes after the bad block, so parsing has
  // to go on past it.
  std::string pem = "leading text\n" + pki->Intermediate().key_pem + pki->Root().cert_pem +
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pki->Intermediate().cert_pem;
  CertChain chain = CertChain::FromPEM(pem);
  ASSERT_EQ(chain.certs().size(), 2u);
  // X509_cmp gives 0 for equal certificates. The root stays first, as in the text: the parser
  // keeps input order and does not sort leaf before issuer.
  EXPECT_EQ(X509_cmp(chain.certs()[0], CertChain::FromPEM(pki->Root().cert_pem).certs()[0]), 0);
  EXPECT_EQ(X509_cmp(chain.certs()[1], CertChain::FromPEM(pki->Intermediate().cert_pem).certs()[0]), 0);
}

}  // namespace
}  // namespace zorn::framework::atrium
