// Test certificates made with the OpenSSL API: a root CA, an intermediate CA signed by it, and
// leaf certificates for given DNS names and IP addresses, written as PEM files into a directory.
// Fake servers and TLS tests use this one helper so they all build trust the same way.
//
// Files written into Dir():
//   ca.crt / ca.key                      the root CA
//   intermediate.crt / intermediate.key  the intermediate CA (signed by the root)
//   <name>.crt / <name>.key              a leaf made by Issue(name, ...)
//   <name>-chain.crt                     the leaf followed by the intermediate (what a server sends)
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorn::testfakes {

enum class KeyAlgorithm {
  kEcdsaP256,  // fast; the default
  kRsa2048,
};

// A certificate with its key, as PEM text and as files.
struct IssuedCert {
  std::string cert_pem;   // the certificate alone
  std::string key_pem;    // PKCS#8 private key
  std::string chain_pem;  // the certificate followed by its issuing intermediate, if any
  std::string cert_file;
  std::string key_file;
  std::string chain_file;
};

struct LeafOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  bool server_auth = true;                // extendedKeyUsage serverAuth
  bool client_auth = false;               // extendedKeyUsage clientAuth
  bool issued_by_root = false;            // sign with the root instead of the intermediate
  // Validity relative to now; a negative not_after makes an expired certificate.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{std::chrono::hours(24 * 365)};
  KeyAlgorithm key = KeyAlgorithm::kEcdsaP256;
};

class TestPKI {
 public:
  struct Options {
    // Where the files go; empty makes a fresh temporary directory that is removed again when
    // the TestPKI is destroyed.
    std::string dir;
    // Prefix of the CAs' common names ("<prefix> Root CA", "<prefix> Intermediate CA").
    std::string name = "Zorn Test";
    KeyAlgorithm key = KeyAlgorithm::kEcdsaP256;
  };

  static base::Result<TestPKI> Create(const Options& options);
  static base::Result<TestPKI> Create() { return Create(Options{}); }

  TestPKI(TestPKI&&) noexcept;
  TestPKI& operator=(TestPKI&&) noexcept;
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;
  ~TestPKI();

  const std::string& Dir() const;
  const IssuedCert& Root() const;
  const IssuedCert& Intermediate() const;

  // Issues a leaf certificate and writes <name>.crt, <name>.key and <name>-chain.crt.
  base::Result<IssuedCert> Issue(const std::string& name, const LeafOptions& options) const;

  // A server certificate for "localhost", 127.0.0.1 and ::1, issued as Issue(name, ...).
  base::Result<IssuedCert> IssueLocalhostServer(const std::string& name = "server") const;

 private:
  struct State;
  explicit TestPKI(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zorn::testfakes
