/*
 * Builds a small certificate hierarchy with OpenSSL and writes it out as PEM: a self-signed root,
 * an intermediate signed by it, and leaves signed by either. NewKey makes a key, MakeCert fills in
 * and signs a certificate from a CertSpec, and Save turns the pair into PEM text and files. Create
 * takes that path for both CAs and moves the results into State, whose keys and certificates Issue
 * later borrows to sign leaves. Failures come back as Error values with a common "test
 * certificates: " prefix.
 */
#include "fakes/certs/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// OpenSSL objects must go back through their own free functions, so each handle type gets a
// deleter. Keys and certificates are reference counted, and freeing one drops a single reference.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

Error SSLError(const std::string& what) { return Error("test certificates: " + what); }

Result<PkeyPtr> NewKey(KeyAlgorithm alg) {
  EVP_PKEY* key = alg == KeyAlgorithm::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) return SSLError("key generation failed");
  return PkeyPtr(key);
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, which has no terminating NUL.
// The text is therefore copied by length, before the caller's BioPtr frees the buffer.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher leaves the key unencrypted, so readers of the file need no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

base::Status WriteFile(const std::string& path, const std::string& text, bool secret) {
  // Keys are created private from the start, not narrowed after they were written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return SSLError("cannot write " + path);
  // The mode given to open counts only when the file is created. A key file left from an earlier
  // run keeps its old mode, so it is narrowed here before any key bytes go in.
  if (secret) ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return SSLError("cannot write " + path);
    }
    // write may take fewer bytes than asked: if 600 of 1000 are accepted, the next round starts at
    // offset 600 with 400 left.
    done += static_cast<size_t>(n);
  }
  // close can be the first call to report a failed write, so its result counts too.
  if (::close(fd) != 0) return SSLError("cannot write " + path);
  return base::Ok();
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// issuer and subject because "hash" and "keyid:always" are computed from those certificates.
// X509_add_ext stores a copy, so `ext` is freed here whether or not adding succeeded.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// The input of MakeCert. A negative path_len means no path limit, and empty ext_key_usage or
// subject_alt_names leave that extension out, while key_usage is added in every case and must be
// set. The validity bounds are offsets from now.
struct CertSpec {
  std::string common_name;
  bool is_ca = false;
  int path_len = -1;
  std::string key_usage;
  std::string ext_key_usage;
  std::string subject_alt_names;
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{std::chrono::hours(24 * 365 * 10)};
};

// Makes a certificate for `key` signed by `issuer_key`; `issuer` null means self-signed.
Result<X509Ptr> MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return SSLError("X509_new failed");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return SSLError("RAND_bytes failed");
  serial_bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  // The offset is added to the current time: the default of -3600 makes the certificate valid from
  // an hour ago, which tolerates a peer whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.not_after.count()));
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zorn Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The subject must be complete by now, because a self-signed certificate is its own signer and
  // copies its issuer name from that subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  std::string bc = spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  // A path_len of 0 gives "critical,CA:TRUE,pathlen:0"; the root's -1 adds nothing.
  if (spec.is_ca && spec.path_len >= 0) bc += ",pathlen:" + std::to_string(spec.path_len);
  // The subject key identifier is a hash of the public key, so the key has to be set earlier. The
  // authority key identifier is taken from the issuer's subject key identifier, and a self-signed
  // certificate goes without one.
  bool ok = AddExt(cert.get(), signer, NID_basic_constraints, bc) &&
            AddExt(cert.get(), signer, NID_key_usage, "critical," + spec.key_usage) &&
            AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            (issuer == nullptr || AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always"));
  if (ok && !spec.ext_key_usage.empty()) {
    ok = AddExt(cert.get(), signer, NID_ext_key_usage, spec.ext_key_usage);
  }
  if (ok && !spec.subject_alt_names.empty()) {
    ok = AddExt(cert.get(), signer, NID_subject_alt_name, spec.subject_alt_names);
  }
  if (!ok) return SSLError("cannot add extensions for " + spec.common_name);
  // Signing comes last because the signature covers all the fields and extensions above; a later
  // change would invalidate it.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return SSLError("cannot sign " + spec.common_name);
  }
  return cert;
}

}  // namespace

// Owns the CA material and, when owns_dir is set, the directory. Copying is disabled because each
// copy's destructor would remove the same directory. Removal uses the error_code overload, so a
// failed cleanup does not throw from the destructor.
struct TestPKI::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  std::string dir;
  bool owns_dir = false;
  PkeyPtr root_key;
  X509Ptr root_cert;
  PkeyPtr intermediate_key;
  X509Ptr intermediate_cert;
  IssuedCert root;
  IssuedCert intermediate;

  ~State() {
    if (owns_dir && !dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

TestPKI::TestPKI(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the header, because destroying a
// unique_ptr<State> needs the complete State type.
TestPKI::TestPKI(TestPKI&&) noexcept = default;
TestPKI& TestPKI::operator=(TestPKI&&) noexcept = default;
TestPKI::~TestPKI() = default;

// The accessors return references into State, so they last no longer than it does, and a
// moved-from TestPKI has no State to read.
const std::string& TestPKI::Dir() const { return state_->dir; }
const IssuedCert& TestPKI::Root() const { return state_->root; }
const IssuedCert& TestPKI::Intermediate() const { return state_->intermediate; }

namespace {

// With a null chain_issuer the chain is the certificate alone. The first failed write ends the
// loop, and files written before it stay in place.
Result<IssuedCert> Save(const std::string& dir, const std::string& name, X509* cert, EVP_PKEY* key,
                        X509* chain_issuer) {
  IssuedCert out;
  out.cert_pem = CertPEM(cert);
  out.key_pem = KeyPEM(key);
  out.chain_pem = out.cert_pem + (chain_issuer != nullptr ? CertPEM(chain_issuer) : "");
  out.cert_file = dir + "/" + name + ".crt";
  out.key_file = dir + "/" + name + ".key";
  out.chain_file = dir + "/" + name + "-chain.crt";
  for (auto [path, text, secret] :
       {std::tuple{&out.cert_file, &out.cert_pem, false}, std::tuple{&out.key_file, &out.key_pem, true},
        std::tuple{&out.chain_file, &out.chain_pem, false}}) {
    base::Status st = WriteFile(*path, *text, secret);
    if (!st.ok()) return st.error();
  }
  return out;
}

}  // namespace

Result<TestPKI> TestPKI::Create(const Options& options) {
  // State exists before any file does, so an early error return destroys it and removes a
  // temporary directory already made. A directory given by the caller is kept.
  auto state = std::make_unique<State>();
  if (options.dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zorn-pki-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    // Ownership is recorded only once the directory exists.
    if (mkdtemp(tmpl.data()) == nullptr) return SSLError("cannot make a temporary directory");
    state->dir = tmpl;
    state->owns_dir = true;
  } else {
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec) return SSLError("cannot make directory " + options.dir + ": " + ec.message());
    state->dir = options.dir;
  }

  auto root_key = NewKey(options.key);
  if (!root_key.ok()) return root_key.error();
  CertSpec root_spec;
  root_spec.common_name = options.name + " Root CA";
  root_spec.is_ca = true;
  root_spec.key_usage = "keyCertSign,cRLSign,digitalSignature";
  auto root = MakeCert(root_spec, root_key->get(), nullptr, root_key->get());
  if (!root.ok()) return root.error();

  auto inter_key = NewKey(options.key);
  if (!inter_key.ok()) return inter_key.error();
  CertSpec inter_spec;
  inter_spec.common_name = options.name + " Intermediate CA";
  inter_spec.is_ca = true;
  // Zero lets the intermediate sign leaves but no further CA below it.
  inter_spec.path_len = 0;
  inter_spec.key_usage = "keyCertSign,cRLSign,digitalSignature";
  auto inter = MakeCert(inter_spec, inter_key->get(), root->get(), root_key->get());
  if (!inter.ok()) return inter.error();

  auto root_files = Save(state->dir, "ca", root->get(), root_key->get(), nullptr);
  if (!root_files.ok()) return root_files.error();
  auto inter_files = Save(state->dir, "intermediate", inter->get(), inter_key->get(), nullptr);
  if (!inter_files.ok()) return inter_files.error();

  // The locals are moved only now because the steps above still borrow raw pointers from them.
  state->root_key = std::move(*root_key);
  state->root_cert = std::move(*root);
  state->intermediate_key = std::move(*inter_key);
  state->intermediate_cert = std::move(*inter);
  state->root = std::move(*root_files);
  state->intermediate = std::move(*inter_files);
  return TestPKI(std::move(state));
}

// The name becomes a file name in Dir(), so a slash is refused, as are the two names that would
// overwrite the CA files. Issuing the same name again replaces the earlier leaf's files.
Result<IssuedCert> TestPKI::Issue(const std::string& name, const LeafOptions& options) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "ca" || name == "intermediate") {
    return SSLError("bad certificate name \"" + name + "\"");
  }
  auto key = NewKey(options.key);
  if (!key.ok()) return key.error();

  CertSpec spec;
  spec.common_name = options.common_name;
  spec.key_usage = "digitalSignature,keyEncipherment";
  std::string eku;
  if (options.server_auth) eku = "serverAuth";
  // Both flags give "serverAuth,clientAuth"; neither gives an empty string, and MakeCert then
  // omits the extension.
  if (options.client_auth) eku += std::string(eku.empty() ? "" : ",") + "clientAuth";
  spec.ext_key_usage = eku;
  std::string san;
  for (const auto& d : options.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  spec.subject_alt_names = san;
  spec.not_before = options.not_before;
  spec.not_after = options.not_after;

  // Certificate and key must come from the same CA, or the signature would not verify against the
  // named issuer.
  X509* issuer = options.issued_by_root ? state_->root_cert.get() : state_->intermediate_cert.get();
  EVP_PKEY* issuer_key = options.issued_by_root ? state_->root_key.get() : state_->intermediate_key.get();
  auto cert = MakeCert(spec, key->get(), issuer, issuer_key);
  if (!cert.ok()) return cert.error();
  return Save(state_->dir, name, cert->get(), key->get(),
              options.issued_by_root ? nullptr : state_->intermediate_cert.get());
}

Result<IssuedCert> TestPKI::IssueLocalhostServer(const std::string& name) const {
  LeafOptions o;
  o.common_name = "localhost";
  o.dns_names = {"localhost"};
  o.ip_addresses = {"127.0.0.1", "::1"};
  return Issue(name, o);
}

}  // namespace zorn::testfakes
