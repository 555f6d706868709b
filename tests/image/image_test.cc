// The image of scripts/image.sh, one index for linux/amd64 and linux/arm64: built once from the
// optimised programs, each platform unpacked with umoci and run under chroot as its unprivileged
// user (arm64 under the emulator), checked for what it declares, and pushed with skopeo to a real
// registry where the program's own registry check finds it.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/environment.h"
#include "e2e/subprocess.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "framework/imageregistry/local_registry.h"
#include "image/image_support.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using image::Blob;
using image::FindTool;
using image::ReadFile;
using image::Tagged;
using image::Tool;
using image::Trimmed;

constexpr const char* kProgram = "zorn-bootstrapper";
constexpr const char* kTag = "image-test";

// One platform's image, unpacked.
struct Layer {
  fs::path rootfs;
  json config;  // the image configuration blob
};

// The image is built and unpacked once for all tests.
struct Built {
  std::string skip;   // tools missing: the tests skip with this
  std::string error;  // the image could not be built: the tests fail with this
  std::string dir;
  fs::path layout;
  json index;                           // the image index tagged kTag
  std::map<std::string, Layer> layers;  // by architecture
};

// The image_build test made the image; each test process unpacks it once.
Built* BuildOnce() {
  static Built* built = [] {
    auto* b = new Built;
    for (const char* tool : {"umoci", "skopeo", "chroot"}) {
      if (FindTool(tool).empty()) {
        b->skip = std::string(tool) + " is not installed (make deps installs it); the image is not tested";
        return b;
      }
    }
    if (geteuid() != 0) {
      b->skip = "chroot needs root; the image is not tested";
      return b;
    }
    b->layout = std::string(ZORN_IMAGE_DIR) + "/oci";
    if (!fs::exists(b->layout / "index.json")) {
      b->error = b->layout.string() +
                 " is missing: the test image_build makes it from " ZORN_IMAGE_BUILD_DIR
                 "/bin/zorn-bootstrapper and its arm64 twin ('make build' and 'make build ARCH=arm64' build them)";
      return b;
    }
    b->dir = image::TemporaryFolder("zorn-image");
    if (b->dir.empty()) {
      b->error = "mkdtemp failed";
      return b;
    }
    const json tagged = Tagged(b->layout, kTag);
    if (!tagged.is_null()) b->index = Blob(b->layout, tagged);
    if (b->index.is_null()) {
      b->error = "nothing tagged " + std::string(kTag) + " in index.json";
      return b;
    }
    // Each platform's manifest is tagged <tag>-<arch> as well, which umoci unpacks.
    for (const auto& m : b->index.value("manifests", json::array())) {
      const std::string arch = m.at("platform").at("architecture");
      const std::string bundle = b->dir + "/bundle-" + arch;
      auto u = Tool(FindTool("umoci"), {"unpack", "--image", b->layout.string() + ":" + kTag + "-" + arch, bundle});
      if (u.exit_code != 0) {
        b->error = "umoci unpack of " + arch + " failed:\n" + u.out + u.err;
        return b;
      }
      b->layers[arch] = {bundle + "/rootfs", Blob(b->layout, Blob(b->layout, m).at("config"))};
    }
    if (!b->layers.count("amd64")) b->error = "the index has no linux/amd64 manifest";
    return b;
  }();
  return built;
}

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = BuildOnce();
    if (!b_->skip.empty()) GTEST_SKIP() << b_->skip;
    ASSERT_EQ(b_->error, "");
    amd64_ = &b_->layers.at("amd64");
  }
  const Built* b_ = nullptr;
  const Layer* amd64_ = nullptr;  // the layer this machine runs
};

// The checks that hold for each platform's layer.
class LayerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    b_ = BuildOnce();
    if (!b_->skip.empty()) GTEST_SKIP() << b_->skip;
    ASSERT_EQ(b_->error, "");
    ASSERT_TRUE(b_->layers.count(GetParam())) << "the index has no linux/" << GetParam() << " manifest";
    layer_ = &b_->layers.at(GetParam());
  }
  const Built* b_ = nullptr;
  const Layer* layer_ = nullptr;
};

TEST_F(ImageTest, ProgramRunsInsideTheRootFileSystemAsTheUnprivilegedUser) {
  // Help gives status 2 and the usage, which needs every library the program loads.
  const std::map<std::string, std::string> env = {{"POD_NAMESPACE", "zorn-system"}};
  auto outside = Tool(std::string(ZORN_IMAGE_BUILD_DIR) + "/bin/" + kProgram, {"--help"}, env, 30s);
  // The image's user, and any user a policy may assign from a namespace's range (with the root
  // group, or a group of its own): nothing the program needs belongs to one user.
  for (const char* user : {"65532:65532", "1000650000:0", "1000650000:1000650000"}) {
    SCOPED_TRACE(user);
    auto inside = Tool(
        FindTool("chroot"),
        {std::string("--userspec=") + user, amd64_->rootfs.string(), std::string("/usr/bin/") + kProgram, "--help"},
        env, 30s);
    EXPECT_EQ(inside.exit_code, 2) << inside.err;
    EXPECT_EQ(inside.err.rfind("Usage of zorn-bootstrapper-flags:\n", 0), 0u) << inside.err;
    EXPECT_EQ(inside.err, outside.err);
    EXPECT_EQ(inside.out, outside.out);
    EXPECT_NE(inside.out.find("help requested"), std::string::npos) << inside.out;
  }
}

TEST_F(ImageTest, DiagnoseProgramRunsInsideTheRootFileSystemAsTheUnprivilegedUser) {
  const std::map<std::string, std::string> env = {{"POD_NAMESPACE", "zorn-system"}};
  auto inside = Tool(FindTool("chroot"),
                     {"--userspec=65532:65532", amd64_->rootfs.string(), "/usr/bin/zorn-diagnose", "--help"}, env, 30s);
  EXPECT_EQ(inside.exit_code, 2) << inside.err;
  EXPECT_EQ(inside.err.rfind("Usage of zorn-diagnose-flags:\n", 0), 0u) << inside.err;
  EXPECT_NE(inside.err.find("--output string"), std::string::npos) << inside.err;
  // One executable under two names: the diagnosis is a link, its code is not carried twice.
  EXPECT_TRUE(fs::is_symlink(amd64_->rootfs / "usr/bin/zorn-diagnose"));
  EXPECT_EQ(fs::read_symlink(amd64_->rootfs / "usr/bin/zorn-diagnose"), fs::path(kProgram));
}

TEST_F(ImageTest, ConfigurationRunsTheProgramAsANumericNonRootUserWithLabelsFromGit) {
  const json& c = amd64_->config.at("config");
  EXPECT_EQ(c.at("User"), "65532:65532");
  EXPECT_EQ(c.at("Entrypoint"), json::array({std::string("/usr/bin/") + kProgram}));
  EXPECT_EQ(amd64_->config.at("architecture"), "amd64");
  EXPECT_EQ(amd64_->config.at("os"), "linux");

  auto git = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", ZORN_SOURCE_DIR});
    return Trimmed(Tool(FindTool("git"), args).out);
  };
  const json& labels = c.at("Labels");
  EXPECT_EQ(labels.at("org.opencontainers.image.version"), git({"describe", "--always", "--dirty"}));
  EXPECT_EQ(labels.at("org.opencontainers.image.revision"), git({"rev-parse", "HEAD"}));
  EXPECT_EQ(labels.at("org.opencontainers.image.title"), kProgram);
  std::string created = labels.at("org.opencontainers.image.created");
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << created;

  // The user exists in the image's own account files, without a login shell.
  EXPECT_NE(
      ReadFile(amd64_->rootfs / "etc/passwd").find("\nnonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin\n"),
      std::string::npos);
  EXPECT_NE(ReadFile(amd64_->rootfs / "etc/group").find("\nnonroot:x:65532:\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(amd64_->rootfs / "etc/ssl/certs/ca-certificates.crt"));
  // No set-user-ID or set-group-ID file to escalate with.
  for (const auto& e : fs::recursive_directory_iterator(amd64_->rootfs)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path();
  }
}

// dpkg-query's answer on this machine for each file of the image, from one run over every
// name a file may be registered under (merged /usr).
std::map<std::string, std::string> HostOwners(const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"-S"};
  for (const auto& p : paths) {
    args.push_back(p);
    args.push_back(p.rfind("/usr/", 0) == 0 ? p.substr(4) : "/usr" + p);
  }
  auto r = Tool(FindTool("dpkg-query"), args, {}, 300s);
  std::map<std::string, std::string> by_name;  // registered name -> "pkg:arch"
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    size_t sep = line.find(": /");
    if (sep == std::string::npos || line.rfind("diversion by", 0) == 0) continue;
    by_name[line.substr(sep + 2)] = line.substr(0, std::min(sep, line.find(", ")));
  }
  std::map<std::string, std::string> out;
  for (const auto& p : paths) {
    std::string alt = p.rfind("/usr/", 0) == 0 ? p.substr(4) : "/usr" + p;
    out[p] = by_name.count(p) ? by_name[p] : by_name.count(alt) ? by_name[alt] : "";
  }
  return out;
}

std::string StatusField(const std::string& stanza, const std::string& field) {
  std::smatch m;
  if (std::regex_search(stanza, m, std::regex("(^|\n)" + field + ": ([^\n]*)"))) return m[2];
  return "";
}

TEST_P(LayerTest, EverySharedLibraryBelongsToAPackageWithAStatusEntry) {
  // The SBOM: package, version, architecture, path.
  std::map<std::string, std::pair<std::string, std::string>> sbom;  // path -> package, version
  std::istringstream in(ReadFile(layer_->rootfs / "usr/share/zorn-bootstrapper/sbom.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 4u) << line;
    sbom[f[3]] = {f[0], f[1]};
  }

  // Every executable file is built for the layer's platform: its ELF header's machine.
  const int machine = GetParam() == "arm64" ? EM_AARCH64 : EM_X86_64;
  std::vector<std::string> libraries;
  for (const auto& e : fs::recursive_directory_iterator(layer_->rootfs)) {
    if (!e.is_regular_file()) continue;
    const std::string path = "/" + fs::relative(e.path(), layer_->rootfs).string();
    const std::string content = ReadFile(e.path());
    if (content.rfind("\x7f"
                      "ELF",
                      0) != 0)
      continue;
    ASSERT_GT(content.size(), sizeof(Elf64_Ehdr)) << path;
    EXPECT_EQ(reinterpret_cast<const Elf64_Ehdr*>(content.data())->e_machine, machine) << path;
    if (path.rfind("/usr/bin/", 0) != 0) libraries.push_back(path);
  }
  // The loader the programs name, for that platform.
  const std::string loader = GetParam() == "arm64" ? "/lib/ld-linux-aarch64.so.1" : "/lib64/ld-linux-x86-64.so.2";
  EXPECT_NE(std::find(libraries.begin(), libraries.end(), loader), libraries.end()) << loader;
  auto owners = HostOwners(libraries);
  std::set<std::string> needed;
  for (const auto& path : libraries) {
    SCOPED_TRACE(path);
    // The package this machine says the file came from...
    const std::string& owner = owners[path];
    ASSERT_NE(owner, "") << "no package owns " << path;
    std::string name = owner.substr(0, owner.find(':'));
    needed.insert(name);
    // ...has its status entry in the image, for the installed version...
    std::string stanza = ReadFile(layer_->rootfs / "var/lib/dpkg/status.d" / name);
    ASSERT_NE(stanza, "") << "no status entry for " << name;
    EXPECT_EQ(StatusField(stanza, "Package"), name);
    EXPECT_EQ(StatusField(stanza, "Status"), "install ok installed");
    std::string version = Trimmed(Tool(FindTool("dpkg-query"), {"-W", "-f=${Version}", owner}).out);
    EXPECT_EQ(StatusField(stanza, "Version"), version);
    EXPECT_EQ(StatusField(stanza, "Architecture"), GetParam());
    // ...and the SBOM names both.
    ASSERT_TRUE(sbom.count(path));
    EXPECT_EQ(sbom[path], std::make_pair(name, version));
  }
  // The loader, the C library and the libraries of TLS and gRPC at least; nothing of a general
  // purpose HTTP library and its protocols (Kerberos, LDAP, SSH, GnuTLS).
  EXPECT_GT(libraries.size(), 10u);
  for (const char* pkg : {"libc6", "libssl3", "libgrpc++1.51"}) EXPECT_TRUE(needed.count(pkg)) << pkg;
  for (const char* pkg : {"libcurl4", "libldap-2.5-0", "libgssapi-krb5-2", "libssh2-1", "libgnutls30", "librtmp1"}) {
    EXPECT_FALSE(needed.count(pkg)) << pkg;
  }
}

// A package URL component: everything but letters, digits, ".-_~" and ':' percent-encoded.
std::string PurlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr(".-_~:", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_P(LayerTest, SPDXDocumentIsValidAndListsThePackagesAndFilesOfTheLayer) {
  // One document per platform, beside the image and inside it, the same.
  const std::string name = "sbom." + layer_->config.at("os").get<std::string>() + "-" +
                           layer_->config.at("architecture").get<std::string>() + ".spdx.json";
  const fs::path beside = fs::path(ZORN_IMAGE_DIR) / name;
  const std::string text = ReadFile(beside);
  ASSERT_NE(text, "") << beside << " is missing or empty";
  EXPECT_TRUE(ReadFile(layer_->rootfs / "usr/share/zorn-bootstrapper" / name) == text)
      << "the image's /usr/share/zorn-bootstrapper/" << name << " differs from " << beside;

  // A standard validator accepts it.
  auto setup =
      Tool(FindTool("bash"), {ZORN_SOURCE_DIR "/scripts/spdx-validator.sh", ZORN_SPDX_VALIDATOR_DIR}, {}, 300s);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  auto validation = Tool(Trimmed(setup.out), {"-i", beside.string()}, {}, 120s);
  EXPECT_EQ(validation.exit_code, 0) << validation.out << validation.err;

  const json doc = json::parse(text);
  const json& labels = layer_->config.at("config").at("Labels");
  EXPECT_EQ(doc.at("spdxVersion"), "SPDX-2.3");
  EXPECT_EQ(doc.at("creationInfo").at("created"), labels.at("org.opencontainers.image.created"));

  // Exactly the packages whose status entries are in the layer, at their versions, plus ours.
  std::map<std::string, std::string> expected = {
      {kProgram, labels.at("org.opencontainers.image.version").get<std::string>()}};
  std::map<std::string, std::string> purls;
  for (const auto& e : fs::directory_iterator(layer_->rootfs / "var/lib/dpkg/status.d")) {
    const std::string stanza = ReadFile(e.path());
    const std::string pkg = StatusField(stanza, "Package"), version = StatusField(stanza, "Version");
    expected[pkg] = version;
    purls[pkg] = "pkg:deb/debian/" + PurlEncode(pkg) + "@" + PurlEncode(version) +
                 "?arch=" + StatusField(stanza, "Architecture");
  }
  ASSERT_GT(purls.size(), 5u);
  std::map<std::string, std::string> listed;    // name -> version
  std::map<std::string, std::string> ids;       // name -> SPDXID
  std::map<std::string, std::string> declared;  // name -> licenseDeclared
  for (const auto& p : doc.at("packages")) {
    const std::string pkg = p.at("name").get<std::string>();
    EXPECT_TRUE(listed.emplace(pkg, p.at("versionInfo").get<std::string>()).second) << "listed twice: " << pkg;
    ids[pkg] = p.at("SPDXID").get<std::string>();
    declared[pkg] = p.at("licenseDeclared").get<std::string>();
    if (pkg == kProgram) continue;
    EXPECT_EQ(
        p.at("externalRefs"),
        json::array(
            {{{"referenceCategory", "PACKAGE-MANAGER"}, {"referenceType", "purl"}, {"referenceLocator", purls[pkg]}}}))
        << pkg;
  }
  EXPECT_EQ(listed, expected);
  // Licences from machine-readable copyright files, mapped to SPDX where the name maps plainly;
  // none where the file is free text.
  EXPECT_EQ(declared["ca-certificates"], "GPL-2.0-or-later AND MPL-2.0");
  EXPECT_EQ(declared["libssl3"], "Apache-2.0 AND (LicenseRef-Artistic OR GPL-1.0-or-later)");
  EXPECT_EQ(declared["libc6"], "NOASSERTION");

  // The document describes every package; each package contains its files.
  std::set<std::string> described, package_ids;
  std::set<std::pair<std::string, std::string>> contains;  // package id, file id
  for (const auto& [pkg, id] : ids) package_ids.insert(id);
  for (const auto& r : doc.at("relationships")) {
    if (r.at("relationshipType") == "DESCRIBES" && r.at("spdxElementId") == "SPDXRef-DOCUMENT") {
      described.insert(r.at("relatedSpdxElement").get<std::string>());
    } else if (r.at("relationshipType") == "CONTAINS") {
      contains.emplace(r.at("spdxElementId").get<std::string>(), r.at("relatedSpdxElement").get<std::string>());
    }
  }
  EXPECT_EQ(described, package_ids);

  // Every file sbom.txt lists, with its SHA-256, in the package sbom.txt names (ours for the
  // programs).
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> SHA-256, SPDXID
  for (const auto& f : doc.at("files")) {
    std::string sha256;
    for (const auto& c : f.at("checksums")) {
      if (c.at("algorithm") == "SHA256") sha256 = c.at("checksumValue").get<std::string>();
    }
    files[f.at("fileName").get<std::string>().substr(1)] = {sha256, f.at("SPDXID").get<std::string>()};
  }
  std::vector<std::pair<std::string, std::string>> sbom;  // path, package
  std::vector<std::string> sums_args;
  std::istringstream in(ReadFile(layer_->rootfs / "usr/share/zorn-bootstrapper/sbom.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string pkg = line.substr(0, line.find('\t')), path = line.substr(line.rfind('\t') + 1);
    sbom.emplace_back(path, path.rfind("/usr/bin/", 0) == 0 ? kProgram : pkg);
    sums_args.push_back((layer_->rootfs / path.substr(1)).string());
  }
  ASSERT_GT(sbom.size(), 20u);
  auto sums = Tool(FindTool("sha256sum"), sums_args);
  ASSERT_EQ(sums.exit_code, 0) << sums.err;
  std::istringstream sums_in(sums.out);
  for (const auto& [path, pkg] : sbom) {
    SCOPED_TRACE(path);
    std::string sum, file;
    sums_in >> sum >> file;
    ASSERT_EQ(file, (layer_->rootfs / path.substr(1)).string());
    ASSERT_TRUE(files.count(path));
    EXPECT_EQ(files[path].first, sum);
    EXPECT_TRUE(contains.count({ids[pkg], files[path].second})) << pkg;
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, LayerTest, ::testing::Values("amd64", "arm64"));

TEST_F(ImageTest, IndexHasAManifestForEachPlatformAndTheArchiveCarriesIt) {
  EXPECT_EQ(b_->index.at("mediaType"), "application/vnd.oci.image.index.v1+json");
  std::vector<std::string> platforms;
  for (const auto& m : b_->index.at("manifests")) {
    const std::string arch = m.at("platform").at("architecture");
    platforms.push_back(m.at("platform").at("os").get<std::string>() + "/" + arch);
    EXPECT_EQ(m.at("mediaType"), "application/vnd.oci.image.manifest.v1+json");
    // The configuration says the same platform, and the layers differ.
    const json& config = b_->layers.at(arch).config;
    EXPECT_EQ(config.at("architecture"), arch);
    EXPECT_EQ(config.at("os"), "linux");
    EXPECT_EQ(config.at("config").at("Entrypoint"), json::array({std::string("/usr/bin/") + kProgram}));
  }
  EXPECT_EQ(platforms, (std::vector<std::string>{"linux/amd64", "linux/arm64"}));
  EXPECT_NE(b_->layers.at("amd64").config.at("rootfs"), b_->layers.at("arm64").config.at("rootfs"));

  // The archive holds the whole index, as a push with `skopeo copy --all` sends it.
  auto raw = Tool(FindTool("skopeo"),
                  {"inspect", "--raw", std::string("oci-archive:" ZORN_IMAGE_DIR "/") + kProgram + ".tar:" + kTag});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_EQ(json::parse(raw.out), b_->index);
}

TEST_F(ImageTest, PackingTheSameProgramsAgainGivesTheSameIndex) {
  // Another folder, another time, another time zone and a umask that takes every permission from
  // the group and others: nothing of the run reaches the image.
  const fs::path again = b_->dir + "/again";
  auto pack = Tool(FindTool("sh"), {"-c", "umask 077 && exec bash \"$0\"", ZORN_SOURCE_DIR "/scripts/image.sh"},
                   {{"IMAGE_BUILD_DIR", ZORN_IMAGE_BUILD_DIR},
                    {"IMAGE_OUT", again.string()},
                    {"IMAGE_TAG", kTag},
                    {"TZ", "Pacific/Kiritimati"}},
                   280s);
  ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
  const json first = Tagged(b_->layout, kTag), second = Tagged(again / "oci", kTag);
  ASSERT_FALSE(second.is_null()) << pack.out;
  // Platform by platform first, so that a difference names its layer or its configuration.
  const json second_index = Blob(again / "oci", second);
  ASSERT_EQ(second_index.at("manifests").size(), b_->index.at("manifests").size());
  for (size_t i = 0; i < second_index.at("manifests").size(); ++i) {
    const json& m1 = b_->index.at("manifests")[i];
    const json& m2 = second_index.at("manifests")[i];
    SCOPED_TRACE(m1.at("platform").dump());
    const json manifest1 = Blob(b_->layout, m1), manifest2 = Blob(again / "oci", m2);
    EXPECT_EQ(manifest2.at("layers"), manifest1.at("layers"));
    EXPECT_EQ(Blob(again / "oci", manifest2.at("config")), Blob(b_->layout, manifest1.at("config")));
  }
  EXPECT_EQ(second.at("digest"), first.at("digest"));
}

TEST_F(ImageTest, Arm64LayerRunsUnderEmulationWithItsOwnFilesOnly) {
  // Under chroot the emulated program finds nothing of this machine: its loader, its libraries
  // and the CA bundle all come from the layer.
  const std::string qemu = FindTool("qemu-aarch64-static");
  ASSERT_NE(qemu, "") << "qemu-user-static is not installed (make deps installs it)";
  const Layer& arm64 = b_->layers.at("arm64");
  fs::copy_file(qemu, arm64.rootfs / "qemu-aarch64-static", fs::copy_options::overwrite_existing);
  const std::map<std::string, std::string> env = {{"POD_NAMESPACE", "zorn-system"}};
  for (const std::string name : {"zorn-bootstrapper", "zorn-diagnose"}) {
    SCOPED_TRACE(name);
    auto inside =
        Tool(FindTool("chroot"),
             {"--userspec=65532:65532", arm64.rootfs.string(), "/qemu-aarch64-static", "/usr/bin/" + name, "--help"},
             env, 60s);
    auto native = Tool(FindTool("chroot"),
                       {"--userspec=65532:65532", amd64_->rootfs.string(), "/usr/bin/" + name, "--help"}, env, 30s);
    EXPECT_EQ(inside.exit_code, 2) << inside.err;
    EXPECT_EQ(inside.err.rfind("Usage of " + name + "-flags:\n", 0), 0u) << inside.err;
    EXPECT_EQ(inside.err, native.err);
    EXPECT_EQ(inside.out, native.out);
  }
}

TEST_F(ImageTest, PushedImageIsFoundByTheRegistryCheck) {
  auto registry = testfakes::LocalRegistry::Start("127.0.0.3", "pusher", "s3cret-push");
  ASSERT_TRUE(registry.ok()) << registry.error().Text();
  const std::string host = (*registry)->HostPort();
  const std::string certs = b_->dir + "/certs";
  fs::create_directories(certs);
  std::ofstream(certs + "/ca.crt") << (*registry)->CAPEM();

  auto push = Tool(FindTool("skopeo"),
                   {"copy", "--quiet", "--dest-creds", "pusher:s3cret-push", "--dest-cert-dir", certs, "--all",
                    "oci:" + b_->layout.string() + ":" + kTag, "docker://" + host + "/zorn/zorn-bootstrapper:v1"},
                   {}, 180s);
  ASSERT_EQ(push.exit_code, 0) << push.out << push.err;

  // The program's registry check, with the credentials and CA of an image-pull Secret read from
  // a cluster, as it runs in the attach.
  testfakes::FakeKubeAPIServer kube;
  ASSERT_TRUE(kube.Start().ok());
  json docker = {{"auths", {{host, {{"username", "pusher"}, {"password", "s3cret-push"}}}}}};
  ASSERT_TRUE(kube.Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-imagepull-secret"}, {"namespace", "default"}}},
                         {"type", "kubernetes.io/dockerconfigjson"},
                         {"data",
                          {{".dockerconfigjson", base::Base64Encode(docker.dump())},
                           {"ca-cert", base::Base64Encode((*registry)->CAPEM())}}}})
                  .ok());
  ASSERT_TRUE(kube.WriteKubeconfig(b_->dir + "/kubeconfig").ok());
  auto rest = kube::LoadKubeconfigFiles(base::ProcessEnvironment(), {b_->dir + "/kubeconfig"});
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  auto client = kube::NewLazyClient(*rest);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto pull = framework::imageregistry::GetImagePullConfig(base::Context::Background(), **client,
                                                           {"default", "zorn-imagepull-secret"});
  ASSERT_TRUE(pull.ok()) << pull.error().Text();
  ASSERT_TRUE(pull->IsAuthenticated());

  auto found = framework::imageregistry::CheckIfImagesExist(base::Context::Background(), host,
                                                            {"zorn/zorn-bootstrapper:v1"}, &*pull);
  EXPECT_TRUE(found.ok()) << found.error().Text();
  // A tag that was not pushed is reported, so the check above is not vacuous.
  auto missing = framework::imageregistry::CheckIfImagesExist(base::Context::Background(), host,
                                                              {"zorn/zorn-bootstrapper:v2"}, &*pull);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace zorn::testfakes
