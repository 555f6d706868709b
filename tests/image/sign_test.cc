// The signature of scripts/sign.sh over the image of image_build: a throwaway key pair, the index
// signed with it; the archive mirrored ref by ref into a real registry on loopback and verified
// there with cosign (the index, each platform, the SPDX attestations); verified again from the
// layout and from the unpacked archive with no network at all; a tampered layer caught both ways.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "framework/imageregistry/local_registry.h"
#include "image/image_support.h"

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;
using image::Blob;
using image::BlobPath;
using image::FindTool;
using image::ReadFile;
using image::Tagged;
using image::Tool;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTag = "image-test";
constexpr const char* kName = "zorn-bootstrapper";
constexpr const char* kRef = "org.opencontainers.image.ref.name";
// A trusted root with no authority in it: the key alone is trusted, and cosign asks no Sigstore
// service for the public one.
constexpr const char* kTrustedRoot = R"({"mediaType":"application/vnd.dev.sigstore.trustedroot+json;version=0.1"})";

// cosign's reason when the signatures are another key's, by command.
std::string WrongKey(const std::string& verb) {
  return verb == "verify"
             ? "no matching signatures: invalid signature when validating ASN.1 encoded signature"
             : "no matching attestations: accepted signatures do not match threshold, Found: 0, Expected 1";
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rd() & 0xff));
    out += buf;
  }
  return out;
}

// The image of image_build, copied and signed once for all tests.
struct Signed {
  std::string skip;
  std::string error;
  fs::path dir;
  fs::path out;  // IMAGE_OUT of the signing
  fs::path layout;
  fs::path archive;
  fs::path public_key;
  fs::path other_public_key;  // of another key pair
  fs::path trusted_root;
  std::string password;
  ProcessResult signing;
  std::string index_digest;
  std::map<std::string, std::string> platforms;  // architecture -> manifest digest
  std::map<std::string, json> sboms;             // architecture -> SPDX document
};

std::string Cosign() { return ZORN_COSIGN; }

// A key pair made by cosign in `dir`, with `password`; the path of the public key.
fs::path GenerateKeyPair(const fs::path& dir, const std::string& password, std::string* error) {
  fs::create_directories(dir);
  auto r = Tool(FindTool("sh"), {"-c", "cd \"$0\" && exec \"$1\" generate-key-pair", dir.string(), Cosign()},
                {{"COSIGN_PASSWORD", password}}, 60s);
  if (r.exit_code != 0) *error = "cosign generate-key-pair failed:\n" + r.out + r.err;
  return dir / "cosign.pub";
}

Signed* SignOnce() {
  static Signed* s = [] {
    auto* s = new Signed;
    for (const char* tool : {"umoci", "skopeo", "docker-registry", "unshare", "tar", "gzip"}) {
      if (FindTool(tool).empty()) {
        s->skip = std::string(tool) + " is not installed (make deps installs it); the signature is not tested";
        return s;
      }
    }
    if (geteuid() != 0) {
      s->skip = "a network namespace needs root; the signature is not tested";
      return s;
    }
    if (access(Cosign().c_str(), X_OK) != 0) {
      s->error = Cosign() + " is missing: 'make tools' builds it";
      return s;
    }
    const fs::path image_dir = ZORN_IMAGE_DIR;
    if (!fs::exists(image_dir / "oci/index.json")) {
      s->error = (image_dir / "oci").string() + " is missing: the test image_build makes it";
      return s;
    }
    s->dir = image::TemporaryFolder("zorn-sign");
    if (s->dir.empty()) {
      s->error = "mkdtemp failed";
      return s;
    }
    s->out = s->dir / "image";
    s->layout = s->out / "oci";
    s->archive = s->out / (std::string(kName) + ".tar");
    fs::create_directories(s->out);
    fs::copy(image_dir / "oci", s->layout, fs::copy_options::recursive);
    for (const auto& e : fs::directory_iterator(image_dir)) {
      if (e.path().extension() == ".json") fs::copy_file(e.path(), s->out / e.path().filename());
    }
    s->trusted_root = s->dir / "trusted_root.json";
    std::ofstream(s->trusted_root) << kTrustedRoot;

    s->password = "pw-" + RandomHex(16);
    s->public_key = GenerateKeyPair(s->dir / "keys", s->password, &s->error);
    s->other_public_key = GenerateKeyPair(s->dir / "other-keys", "pw-" + RandomHex(16), &s->error);
    if (!s->error.empty()) return s;

    s->signing = Tool(FindTool("bash"), {ZORN_SOURCE_DIR "/scripts/sign.sh"},
                      {{"KEY", (s->dir / "keys/cosign.key").string()},
                       {"COSIGN_PASSWORD", s->password},
                       {"COSIGN", Cosign()},
                       {"IMAGE_OUT", s->out.string()},
                       {"IMAGE_TAG", kTag}},
                      300s);
    if (s->signing.exit_code != 0) {
      s->error = "scripts/sign.sh failed:\n" + s->signing.out + s->signing.err;
      return s;
    }
    const json top = Tagged(s->layout, kTag);
    if (top.is_null()) {
      s->error = std::string("nothing tagged ") + kTag + " in the signed layout";
      return s;
    }
    s->index_digest = top.at("digest");
    const json index = Blob(s->layout, top);
    for (const auto& m : index.at("manifests")) {
      const std::string arch = m.at("platform").at("architecture");
      s->platforms[arch] = m.at("digest");
      s->sboms[arch] = json::parse(ReadFile(s->out / ("sbom.linux-" + arch + ".spdx.json")));
    }
    return s;
  }();
  return s;
}

// cosign's tag of the signature ("sig") or the attestations ("att") of `digest`.
std::string CosignTag(std::string digest, const std::string& kind) {
  digest[digest.find(':')] = '-';
  return digest + "." + kind;
}

// The SPDX documents of the attestations cosign verify-attestation printed, one JSON line each.
std::vector<json> Predicates(const std::string& out) {
  std::vector<json> predicates;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto statement = base::Base64Decode(json::parse(line).at("payload").get<std::string>());
    if (!statement.ok()) return {};
    const json st = json::parse(*statement);
    EXPECT_EQ(st.at("predicateType"), "https://spdx.dev/Document");
    predicates.push_back(st.at("predicate"));
  }
  return predicates;
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = SignOnce();
    if (!s_->skip.empty()) GTEST_SKIP() << s_->skip;
    ASSERT_EQ(s_->error, "");
    ASSERT_EQ(s_->platforms.size(), 2u);
  }

  // cosign verify (`verb` "verify") or verify-attestation ("verify-attestation") of `target` with
  // `key`: a reference in a registry, or with "--local-image" first, a layout.
  ProcessResult Verify(const std::string& verb, const fs::path& key, std::vector<std::string> target,
                       std::map<std::string, std::string> env = {}, bool no_network = false) const {
    std::vector<std::string> args = {
        verb, "--key", key.string(), "--insecure-ignore-tlog", "--trusted-root", s_->trusted_root.string()};
    if (verb == "verify-attestation") args.insert(args.end(), {"--type", "spdxjson"});
    if (no_network) args.push_back("--offline");
    args.insert(args.end(), target.begin(), target.end());
    if (!no_network) return Tool(Cosign(), args, std::move(env), 120s);
    // In a network namespace of its own: no address but a loopback that is down.
    args.insert(args.begin(), {"--net", "--", Cosign()});
    return Tool(FindTool("unshare"), args, std::move(env), 120s);
  }

  // Each platform's SPDX document, as a set of texts.
  std::multiset<std::string> AllSboms() const {
    std::multiset<std::string> all;
    for (const auto& [arch, doc] : s_->sboms) all.insert(doc.dump());
    return all;
  }
  static std::multiset<std::string> Texts(const std::vector<json>& docs) {
    std::multiset<std::string> texts;
    for (const auto& d : docs) texts.insert(d.dump());
    return texts;
  }

  // Every ref of the signed archive copied into `repository` of the registry at `host`, as the
  // README's air-gap steps copy them.
  void Mirror(const fs::path& archive, const std::string& host, const fs::path& certs, const std::string& repository) {
    auto listed = Tool(FindTool("tar"), {"-xOf", archive.string(), "index.json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const json index = json::parse(listed.out);
    for (const auto& m : index.at("manifests")) {
      const std::string ref = m.at("annotations").at(kRef);
      auto copy = Tool(FindTool("skopeo"),
                       {"copy", "--quiet", "--all", "--preserve-digests", "--dest-creds", "pusher:s3cret-push",
                        "--dest-cert-dir", certs.string(), "oci-archive:" + archive.string() + ":" + ref,
                        "docker://" + host + "/" + repository + ":" + ref},
                       {}, 180s);
      ASSERT_EQ(copy.exit_code, 0) << ref << "\n" << copy.out << copy.err;
    }
  }

  // A registry on loopback with TLS and a password, and the environment in which cosign reaches it.
  struct Registry {
    std::unique_ptr<LocalRegistry> server;
    fs::path certs;
    std::map<std::string, std::string> env;
  };
  Registry StartRegistry(const std::string& address, const std::string& name) {
    Registry r;
    auto started = LocalRegistry::Start(address, "pusher", "s3cret-push");
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (!started.ok()) return r;
    r.server = std::move(*started);
    r.certs = s_->dir / name;
    fs::create_directories(r.certs);
    std::ofstream(r.certs / "ca.crt") << r.server->CAPEM();
    json config = {{"auths", {{r.server->HostPort(), {{"auth", base::Base64Encode("pusher:s3cret-push")}}}}}};
    std::ofstream(r.certs / "config.json") << config.dump();
    r.env = {{"DOCKER_CONFIG", r.certs.string()}, {"SSL_CERT_FILE", (r.certs / "ca.crt").string()}};
    return r;
  }

  const Signed* s_ = nullptr;
};

TEST_F(SignTest, SigningLeavesTheIndexAsItWasAndTagsTheSignaturesOfTheIndexAndEachPlatform) {
  // The password reaches no output.
  EXPECT_EQ((s_->signing.out + s_->signing.err).find(s_->password), std::string::npos);
  EXPECT_NE(s_->signing.out.find("signed, with 2 SPDX attestations"), std::string::npos) << s_->signing.out;
  // The image is the one image_build made: signing adds beside it.
  EXPECT_EQ(Tagged(ZORN_IMAGE_DIR "/oci", kTag).at("digest"), s_->index_digest);

  // The index and each platform have their signature and their attestations under cosign's
  // tags; the index's entries carry the annotations of cosign's own layouts.
  std::map<std::string, std::string> kinds;  // ref -> kind
  const json index_json = json::parse(ReadFile(s_->layout / "index.json"));
  for (const auto& m : index_json.at("manifests")) {
    kinds[m.at("annotations").at(kRef)] = m.at("annotations").value("kind", "");
  }
  std::map<std::string, std::string> expected = {
      {kTag, "dev.cosignproject.cosign/imageIndex"},
      {CosignTag(s_->index_digest, "sig"), "dev.cosignproject.cosign/sigs"},
      {CosignTag(s_->index_digest, "att"), "dev.cosignproject.cosign/atts"},
  };
  for (const auto& [arch, digest] : s_->platforms) {
    expected[std::string(kTag) + "-" + arch] = "";
    expected[CosignTag(digest, "sig")] = "";
    expected[CosignTag(digest, "att")] = "";
  }
  EXPECT_EQ(kinds, expected);

  // The archive is the whole layout.
  const fs::path unpacked = s_->dir / "listed";
  fs::create_directories(unpacked);
  auto tar = Tool(FindTool("tar"), {"-xf", s_->archive.string(), "-C", unpacked.string(), "index.json"});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  EXPECT_EQ(ReadFile(unpacked / "index.json"), ReadFile(s_->layout / "index.json"));
}

TEST_F(SignTest, MirroredArchiveVerifiesInTheRegistryForTheIndexAndEachPlatform) {
  auto registry = StartRegistry("127.0.0.4", "mirror");
  ASSERT_NE(registry.server, nullptr);
  const std::string repository = registry.server->HostPort() + "/zorn/" + std::string(kName);
  ASSERT_NO_FATAL_FAILURE(
      Mirror(s_->archive, registry.server->HostPort(), registry.certs, std::string("zorn/") + kName));

  // The index: its signature, and the SPDX document of every platform.
  auto index = Verify("verify", s_->public_key, {repository + "@" + s_->index_digest}, registry.env);
  ASSERT_EQ(index.exit_code, 0) << index.out << index.err;
  json claims = json::parse(index.out);
  ASSERT_EQ(claims.size(), 1u) << index.out;
  EXPECT_EQ(claims[0].at("critical").at("image").at("docker-manifest-digest"), s_->index_digest);
  EXPECT_EQ(claims[0].at("critical").at("identity").at("docker-reference"), kName);
  auto attested = Verify("verify-attestation", s_->public_key, {repository + "@" + s_->index_digest}, registry.env);
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  EXPECT_EQ(Texts(Predicates(attested.out)), AllSboms());
  // By tag as well: cosign resolves it to the index.
  auto by_tag = Verify("verify", s_->public_key, {repository + ":" + kTag}, registry.env);
  EXPECT_EQ(by_tag.exit_code, 0) << by_tag.out << by_tag.err;

  // Each platform, as a node pulls it: its own signature and its own SPDX document.
  for (const auto& [arch, digest] : s_->platforms) {
    SCOPED_TRACE(arch);
    auto platform = Verify("verify", s_->public_key, {repository + "@" + digest}, registry.env);
    ASSERT_EQ(platform.exit_code, 0) << platform.out << platform.err;
    EXPECT_EQ(json::parse(platform.out)[0].at("critical").at("image").at("docker-manifest-digest"), digest);
    auto sbom = Verify("verify-attestation", s_->public_key, {repository + "@" + digest}, registry.env);
    ASSERT_EQ(sbom.exit_code, 0) << sbom.out << sbom.err;
    EXPECT_EQ(Texts(Predicates(sbom.out)), std::multiset<std::string>{s_->sboms.at(arch).dump()});
  }

  // Another key verifies nothing.
  for (const std::string& verb : {"verify", "verify-attestation"}) {
    auto other = Verify(verb, s_->other_public_key, {repository + "@" + s_->index_digest}, registry.env);
    EXPECT_NE(other.exit_code, 0) << verb << "\n" << other.out;
    EXPECT_EQ(other.out, "") << verb;
    EXPECT_NE(other.err.find(WrongKey(verb)), std::string::npos) << other.err;
  }
}

TEST_F(SignTest, LayoutAndUnpackedArchiveVerifyWithNoNetwork) {
  const fs::path unpacked = s_->dir / "unpacked";
  fs::create_directories(unpacked);
  auto tar = Tool(FindTool("tar"), {"-xf", s_->archive.string(), "-C", unpacked.string()});
  ASSERT_EQ(tar.exit_code, 0) << tar.err;
  for (const fs::path& layout : {s_->layout, unpacked}) {
    SCOPED_TRACE(layout);
    auto verified = Verify("verify", s_->public_key, {"--local-image", layout.string()}, {}, true);
    ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(json::parse(verified.out)[0].at("critical").at("image").at("docker-manifest-digest"), s_->index_digest);
    auto attested = Verify("verify-attestation", s_->public_key, {"--local-image", layout.string()}, {}, true);
    ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
    EXPECT_EQ(Texts(Predicates(attested.out)), AllSboms());
    for (const std::string& verb : {"verify", "verify-attestation"}) {
      auto other = Verify(verb, s_->other_public_key, {"--local-image", layout.string()}, {}, true);
      EXPECT_NE(other.exit_code, 0) << verb << "\n" << other.out;
      EXPECT_EQ(other.out, "") << verb;
      EXPECT_NE(other.err.find(WrongKey(verb)), std::string::npos) << other.err;
    }
  }
}

// cosign's reason when the signature names `digest`, another than the image's: the signature's
// claim, or the attestation's subject.
std::string Tampered(const std::string& verb, const std::string& digest) {
  return verb == "verify" ? "no matching signatures: invalid or missing digest in claim: " + digest
                          : "no matching attestations: no matching subject digest found";
}

// Writes `data` as a blob of `layout`; its descriptor's digest and size.
std::pair<std::string, size_t> PutBlob(const fs::path& layout, const std::string& data) {
  const std::string digest = Sha256(data);
  std::ofstream(BlobPath(layout, digest), std::ios::binary) << data;
  return {digest, data.size()};
}

TEST_F(SignTest, TamperedLayerFailsVerificationFromTheLayoutAndInTheRegistry) {
  // A copy of the signed layout where one byte of the amd64 program differs, and everything the
  // digests chain through is made to match again: the layer's compressed and uncompressed
  // digests, the configuration, the manifest, the index and the index's tag. Only the signature
  // is left as it was.
  const fs::path layout = s_->dir / "tampered";
  fs::copy(s_->layout, layout, fs::copy_options::recursive);
  const json top = Tagged(layout, kTag);
  json index = Blob(layout, top);
  json* amd64 = nullptr;
  for (auto& m : index.at("manifests")) {
    if (m.at("platform").at("architecture") == "amd64") amd64 = &m;
  }
  ASSERT_NE(amd64, nullptr);
  json manifest = Blob(layout, *amd64);
  json config = Blob(layout, manifest.at("config"));

  const fs::path tar_path = s_->dir / "layer.tar";
  auto unzip =
      Tool(FindTool("sh"), {"-c", "gzip -dc <\"$0\" >\"$1\"",
                            BlobPath(layout, manifest.at("layers")[0].at("digest")).string(), tar_path.string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
  std::string tar = ReadFile(tar_path);
  const size_t entry = tar.find("usr/bin/zorn-bootstrapper");
  ASSERT_NE(entry, std::string::npos);
  const size_t elf = tar.find(
      "\x7f"
      "ELF",
      entry);
  ASSERT_NE(elf, std::string::npos);
  tar[elf + 4096] = static_cast<char>(tar[elf + 4096] ^ 0x01);
  std::ofstream(tar_path, std::ios::binary | std::ios::trunc) << tar;
  auto zip = Tool(FindTool("sh"), {"-c", "gzip -9n <\"$0\" >\"$0.gz\"", tar_path.string()});
  ASSERT_EQ(zip.exit_code, 0) << zip.err;

  auto [layer_digest, layer_size] = PutBlob(layout, ReadFile(tar_path.string() + ".gz"));
  config.at("rootfs").at("diff_ids")[0] = Sha256(tar);
  auto [config_digest, config_size] = PutBlob(layout, config.dump());
  manifest.at("layers")[0]["digest"] = layer_digest;
  manifest.at("layers")[0]["size"] = layer_size;
  manifest.at("config")["digest"] = config_digest;
  manifest.at("config")["size"] = config_size;
  auto [manifest_digest, manifest_size] = PutBlob(layout, manifest.dump());
  const std::string signed_amd64 = amd64->at("digest");
  (*amd64)["digest"] = manifest_digest;
  (*amd64)["size"] = manifest_size;
  auto [index_digest, index_size] = PutBlob(layout, index.dump());
  json index_json = json::parse(ReadFile(layout / "index.json"));
  for (auto& m : index_json.at("manifests")) {
    const std::string ref = m.at("annotations").at(kRef);
    if (ref == kTag) {
      m["digest"] = index_digest;
      m["size"] = index_size;
    } else if (ref == std::string(kTag) + "-amd64") {
      m["digest"] = manifest_digest;
      m["size"] = manifest_size;
    }
  }
  std::ofstream(layout / "index.json", std::ios::trunc) << index_json.dump();

  // With no registry: the layout's signature names the index as it was.
  for (const std::string& verb : {"verify", "verify-attestation"}) {
    auto offline = Verify(verb, s_->public_key, {"--local-image", layout.string()}, {}, true);
    EXPECT_NE(offline.exit_code, 0) << verb << "\n" << offline.out;
    EXPECT_EQ(offline.out, "") << verb;
    EXPECT_NE(offline.err.find(Tampered(verb, s_->index_digest)), std::string::npos) << offline.err;
  }

  // In a registry, with the signatures moved to the tags of the tampered index and manifest,
  // where cosign looks for them.
  auto registry = StartRegistry("127.0.0.5", "tamper");
  ASSERT_NE(registry.server, nullptr);
  const std::string repository = registry.server->HostPort() + "/zorn/" + std::string(kName);
  auto push =
      Tool(FindTool("skopeo"),
           {"copy", "--quiet", "--all", "--preserve-digests", "--dest-creds", "pusher:s3cret-push", "--dest-cert-dir",
            registry.certs.string(), "oci:" + layout.string() + ":" + kTag, "docker://" + repository + ":" + kTag},
           {}, 180s);
  ASSERT_EQ(push.exit_code, 0) << push.out << push.err;
  // Signed digest -> tampered digest, for the index and the amd64 manifest. The arm64 manifest,
  // untouched, keeps its own tags and verifies: the registry and the copies are sound, and only
  // the tampering fails.
  const std::string arm64 = s_->platforms.at("arm64");
  const std::map<std::string, std::string> tampered = {{s_->index_digest, index_digest},
                                                       {signed_amd64, manifest_digest}};
  std::map<std::string, std::string> moved = tampered;
  moved[arm64] = arm64;
  for (const auto& [from, to] : moved) {
    for (const std::string kind : {"sig", "att"}) {
      auto copy =
          Tool(FindTool("skopeo"),
               {"copy", "--quiet", "--preserve-digests", "--dest-creds", "pusher:s3cret-push", "--dest-cert-dir",
                registry.certs.string(), "oci:" + layout.string() + ":" + CosignTag(from, kind),
                "docker://" + repository + ":" + CosignTag(to, kind)},
               {}, 60s);
      ASSERT_EQ(copy.exit_code, 0) << copy.out << copy.err;
    }
  }
  for (const auto& [signed_digest, digest] : tampered) {
    for (const std::string& verb : {"verify", "verify-attestation"}) {
      SCOPED_TRACE(verb + " " + digest);
      auto online = Verify(verb, s_->public_key, {repository + "@" + digest}, registry.env);
      EXPECT_NE(online.exit_code, 0) << online.out;
      EXPECT_EQ(online.out, "");
      EXPECT_NE(online.err.find(Tampered(verb, signed_digest)), std::string::npos) << online.err;
    }
  }
  for (const std::string& verb : {"verify", "verify-attestation"}) {
    auto untouched = Verify(verb, s_->public_key, {repository + "@" + arm64}, registry.env);
    EXPECT_EQ(untouched.exit_code, 0) << verb << "\n" << untouched.out << untouched.err;
  }
}

}  // namespace
}  // namespace zorn::testfakes
