/*
 * Tests the certificate helper by giving its output back to OpenSSL. ParseCert turns PEM text into
 * certificates, and Verify builds a trust store from the PKI's root and runs OpenSSL's chain check
 * for one host, so the first two tests compare verification codes as a TLS client would meet them.
 * They also compare written files with the PEM texts and check issuer, key usages and a refused
 * name. The last test covers the lifetime of the output directory.
 */
#include "fakes/certs/certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;

// The caller owns the result and must X509_free it; it is null if the text doesn't parse. The BIO
// reads from the string's own memory, which is fine because it is freed before returning.
X509* ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Verifies `leaf` against the root with `untrusted` as intermediates, for `host` (DNS or IP).
// Returns the X509 verification error code (X509_V_OK on success).
int Verify(const TestPKI& pki, const IssuedCert& leaf, const std::string& host, bool with_intermediate) {
  X509_STORE* store = X509_STORE_new();
  X509* root = ParseCert(pki.Root().cert_pem);
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509* inter = ParseCert(pki.Intermediate().cert_pem);
  // The push takes no reference of its own, and sk_X509_free below frees only the stack. That is
  // why inter is freed separately, whether it was pushed or not.
  if (with_intermediate) sk_X509_push(untrusted, inter);
  X509* cert = ParseCert(leaf.cert_pem);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (host.find_first_not_of("0123456789.:") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  int rc = X509_verify_cert(ctx);
  int err = rc == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_free(inter);
  sk_X509_free(untrusted);
  X509_free(root);
  X509_STORE_free(store);
  return err;
}

TEST(TestPKITest, LocalhostServerVerifiesThroughIntermediate) {
  auto pki = TestPKI::Create();
  ASSERT_TRUE(pki.ok()) << pki.error().Text();
  auto leaf = pki->IssueLocalhostServer();
  ASSERT_TRUE(leaf.ok()) << leaf.error().Text();

  struct Case {
    std::string host;
    bool with_intermediate;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", true, X509_V_OK},
           {"127.0.0.1", true, X509_V_OK},
           {"::1", true, X509_V_OK},
           {"example.com", true, X509_V_ERR_HOSTNAME_MISMATCH},
           {"10.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
           {"localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
       }) {
    // The last case shows that the root alone isn't enough: the leaf names the intermediate as its
    // issuer, so a server has to send it too.
    EXPECT_EQ(Verify(*pki, *leaf, c.host, c.with_intermediate), c.want)
        << c.host << " with_intermediate=" << c.with_intermediate;
  }
  // The chain file carries the leaf and then the intermediate; files match the PEM texts.
  EXPECT_EQ(leaf->chain_pem, leaf->cert_pem + pki->Intermediate().cert_pem);
  EXPECT_EQ(ReadFile(leaf->chain_file), leaf->chain_pem);
  EXPECT_EQ(ReadFile(leaf->key_file), leaf->key_pem);
  EXPECT_EQ(ReadFile(pki->Dir() + "/ca.crt"), pki->Root().cert_pem);
  EXPECT_EQ(fs::status(leaf->key_file).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(TestPKITest, LeafOptionsShapeTheCertificate) {
  auto pki = TestPKI::Create({.dir = "", .name = "Other", .key = KeyAlgorithm::kRsa2048});
  ASSERT_TRUE(pki.ok()) << pki.error().Text();

  LeafOptions expired;
  expired.dns_names = {"svc.example"};
  // The start must move as well, since the default of one hour ago would lie after an end 24 hours
  // ago.
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-24);
  auto old = pki->Issue("expired", expired);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(Verify(*pki, *old, "svc.example", true), X509_V_ERR_CERT_HAS_EXPIRED);

  LeafOptions direct;
  direct.dns_names = {"svc.example"};
  direct.issued_by_root = true;
  direct.client_auth = true;
  auto d = pki->Issue("direct", direct);
  ASSERT_TRUE(d.ok());
  // The root signed this leaf itself, so it verifies without the intermediate and its chain is
  // just the leaf.
  EXPECT_EQ(Verify(*pki, *d, "svc.example", false), X509_V_OK);
  EXPECT_EQ(d->chain_pem, d->cert_pem);
  X509* cert = ParseCert(d->cert_pem);
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  char cn[256];
  X509_NAME_oneline(X509_get_issuer_name(cert), cn, sizeof cn);
  EXPECT_NE(std::string(cn).find("CN=Other Root CA"), std::string::npos) << cn;
  X509_free(cert);

  // A leaf called "ca" would be written over the root's own ca.crt and ca.key, so the name is
  // refused.
  auto bad = pki->Issue("ca", direct);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "test certificates: bad certificate name \"ca\"");
}

TEST(TestPKITest, TemporaryDirectoryIsRemovedGivenDirectoryIsKept) {
  std::string tmp;
  {
    auto pki = TestPKI::Create();
    ASSERT_TRUE(pki.ok());
    tmp = pki->Dir();
    // The move must not delete the directory; it goes away once, when the block ends.
    TestPKI moved = std::move(*pki);
    EXPECT_TRUE(fs::exists(tmp + "/intermediate.key"));
  }
  EXPECT_FALSE(fs::exists(tmp));

  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path given = fs::temp_directory_path() / ("zorn-pki-given-" + std::to_string(getpid()));
  {
    auto pki = TestPKI::Create({.dir = given.string()});
    ASSERT_TRUE(pki.ok());
  }
  EXPECT_TRUE(fs::exists(given / "ca.crt"));
  fs::remove_all(given);
}

}  // namespace
}  // namespace zorn::testfakes
