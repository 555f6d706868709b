/*
 * Finds and runs external programs, makes scratch folders and reads OCI layouts. Tagged picks a
 * descriptor from index.json; Blob follows its digest through BlobPath and parses the file, whose
 * own descriptors can go to Blob again. The scratch folders share one process-wide list, which an
 * exit handler deletes from disk.
 */
#include "image/image_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorn::testfakes::image {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
std::vector<fs::path>* TemporaryFolders() {
  // Never freed, so the list still exists when the exit handler walks it.
  static auto* folders = new std::vector<fs::path>;
  return folders;
}
}  // namespace

fs::path TemporaryFolder(const std::string& prefix) {
  static const bool kRegistered = [] {
    std::atexit([] {
      std::error_code ec;
      // With `ec`, a failed removal does not throw out of the exit handler.
      for (const auto& f : *TemporaryFolders()) fs::remove_all(f, ec);
    });
    return true;
  }();
  (void)kRegistered;
  // mkdtemp replaces the six X's in place, so `tmpl` then holds the real name.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  TemporaryFolders()->push_back(tmpl);
  return tmpl;
}

std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

ProcessResult Tool(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env,
                   std::chrono::milliseconds timeout) {
  Subprocess::Options o;
  o.args = std::move(args);
  o.env = std::move(env);
  return Subprocess::Run(program, o, timeout);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

fs::path BlobPath(const fs::path& layout, const std::string& digest) {
  // "sha256:ab12" becomes blobs/sha256/ab12.
  const size_t colon = digest.find(':');
  return layout / "blobs" / digest.substr(0, colon) / digest.substr(colon + 1);
}

json Blob(const fs::path& layout, const json& descriptor) {
  return json::parse(ReadFile(BlobPath(layout, descriptor.at("digest").get<std::string>())));
}

json Tagged(const fs::path& layout, const std::string& tag) {
  const json index = json::parse(ReadFile(layout / "index.json"));
  for (const auto& m : index.at("manifests")) {
    // An entry without annotations or ref name compares as ""; the first match wins.
    if (m.value("annotations", json::object()).value("org.opencontainers.image.ref.name", "") == tag) return m;
  }
  return nullptr;
}

}  // namespace zorn::testfakes::image
