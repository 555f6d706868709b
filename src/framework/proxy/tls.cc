/*
 * Turns PEM text into OpenSSL objects: a pool of root certificates, or a client chain with its
 * key. Both paths first cut the text into labelled blocks and then hand OpenSSL one block at a
 * time. The pool tolerates blocks it cannot use, while the key pair stops at the first certificate
 * that does not parse. Parsed objects end up in shared pointers that free them, and OpenSSL's
 * error queue is cleared after parsing so that stale entries do not surface in a later error text.
 */
#include "framework/proxy/tls.h"

#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace zorn::framework::proxy {
namespace {

struct PEMBlock {
  // The label between the dashes, such as "CERTIFICATE" or "RSA PRIVATE KEY".
  std::string type;
  std::string text;  // the whole block, BEGIN and END lines included
};

// The PEM blocks of `pem`, in order; text outside blocks is skipped.
std::vector<PEMBlock> PEMBlocks(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PEMBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t type_start = begin + kBegin.size();
    size_t type_end = pem.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    std::string type(pem.substr(type_start, type_end - type_start));
    // A line break in the label means the closing dashes belong to some later line, so this BEGIN
    // is malformed. Scanning resumes right after its marker, which still lets a proper block
    // further down be found.
    if (type.find('\n') != std::string::npos) {
      pos = type_start;
      continue;
    }
    std::string end_line = std::string(kEnd) + type + std::string(kDashes);
    size_t end = pem.find(end_line, type_end + kDashes.size());
    // Without an END line of the same label the scan stops: blocks already collected are returned,
    // later ones are not.
    if (end == std::string_view::npos) break;
    size_t stop = end + end_line.size();
    blocks.push_back({type, std::string(pem.substr(begin, stop - begin)) + "\n"});
    pos = stop;
  }
  return blocks;
}

// The caller owns the result, which is null if OpenSSL cannot parse the block.
X509* ParseCertBlock(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return cert;
}

bool IsPrivateKeyType(const std::string& type) {
  // The suffix with its leading space has 12 characters: "RSA PRIVATE KEY" has 15 and its last 12
  // match, while "MYPRIVATE KEY" has 13 but fails for want of the space.
  return type == "PRIVATE KEY" || (type.size() > 12 && type.compare(type.size() - 12, 12, " PRIVATE KEY") == 0);
}

std::string SkippedTypes(const std::vector<PEMBlock>& blocks) {
  std::string s = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) s += " ";
    s += blocks[i].type;
  }
  return s + "]";
}

}  // namespace

std::shared_ptr<X509> ShareX509(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

std::string OpenSSLErrorText(const std::string& fallback) {
  // Takes the oldest queued error; the rest are discarded below.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return text.empty() ? fallback : text;
}

std::shared_ptr<X509_STORE> NewCertPoolFromPEM(const std::string& pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  int added = 0;
  for (const PEMBlock& block : PEMBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509* cert = ParseCertBlock(block.text);
    if (cert == nullptr) continue;
    // The store takes its own reference to the certificate, so the one from parsing is released
    // below whether or not the add succeeds.
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
    X509_free(cert);
    ERR_clear_error();
  }
  return added > 0 ? store : nullptr;
}

base::Result<ClientCertificate> X509KeyPair(const std::string& cert_pem, const std::string& key_pem) {
  ClientCertificate out;
  std::vector<PEMBlock> skipped;
  for (const PEMBlock& block : PEMBlocks(cert_pem)) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(block);
      continue;
    }
    X509* cert = ParseCertBlock(block.text);
    if (cert == nullptr) return base::Error("x509: malformed certificate");
    out.chain.push_back(ShareX509(cert));
  }
  if (out.chain.empty()) {
    if (skipped.empty()) return base::Error("tls: failed to find any PEM data in certificate input");
    for (const PEMBlock& b : skipped) {
      if (IsPrivateKeyType(b.type)) {
        return base::Error(
            "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
            "may have been switched");
      }
    }
    return base::Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: " +
        SkippedTypes(skipped));
  }

  skipped.clear();
  // Points into key_blocks, which therefore has to outlive the parsing below.
  const PEMBlock* key_block = nullptr;
  std::vector<PEMBlock> key_blocks = PEMBlocks(key_pem);
  for (const PEMBlock& block : key_blocks) {
    if (IsPrivateKeyType(block.type)) {
      key_block = &block;
      break;
    }
    skipped.push_back(block);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) return base::Error("tls: failed to find any PEM data in key input");
    // Only a lone certificate gets this message; two of them yield the general one, listing
    // "[CERTIFICATE CERTIFICATE]".
    if (skipped.size() == 1 && skipped[0].type == "CERTIFICATE") {
      return base::Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return base::Error(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks "
        "of the following types: " +
        SkippedTypes(skipped));
  }
  BIO* bio = BIO_new_mem_buf(key_block->text.data(), static_cast<int>(key_block->text.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) return base::Error("tls: failed to parse private key");
  // Ownership passes to the result before the match check, so the mismatch return frees the key as
  // well.
  out.private_key = ShareKey(key);
  if (X509_check_private_key(out.chain.front().get(), key) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return out;
}

}  // namespace zorn::framework::proxy
