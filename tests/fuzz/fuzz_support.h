// Shared pieces of the libFuzzer harnesses: splitting one input into parts, invariant checks,
// and stand-ins for the network peers whose answers a parser reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/transport.h"

namespace zorn::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at NUL bytes into at most `n` parts; the last part keeps any further NULs.
// Missing parts are empty.
inline std::vector<std::string> SplitParts(std::string_view in, size_t n) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < n) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.emplace_back(in);
  parts.resize(n);
  return parts;
}

// An invariant of the program does not hold: stop here, so the fuzzer keeps the input.
inline void Require(bool holds) {
  if (!holds) __builtin_trap();
}

// The whole error chain as the program would print it.
inline const std::string& ErrorText(const base::Error& e) { return e.Text(); }

// Text that must never appear in an error: a secret planted in the input. Long enough that
// the rest of the input cannot produce it by chance.
inline constexpr std::string_view kSecretMarker = "s3cr3tMARKERq7Z";

// Whether `text` shows the marker or its first eight characters. The fuzzer may learn the marker
// from the checks and write it into the input itself; a check only counts when the input does
// not already hold it.
inline bool ShowsMarker(std::string_view text) {
  return text.find(kSecretMarker.substr(0, 8)) != std::string_view::npos;
}

// A Kubernetes API transport answering every request with one fixed status and body.
class FixedKubeTransport : public http::Transport {
 public:
  FixedKubeTransport(int status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<http::Response> Do(const base::Context&, const http::Request&) override {
    http::Response r;
    r.status = status_;
    r.body = body_;
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }

 private:
  int status_;
  std::string body_;
};

// The HTTP status an input byte stands for: mostly success, sometimes a failure of each class.
inline int StatusFromByte(uint8_t b) {
  static const int kCodes[] = {200, 200, 200, 200, 201, 400, 401, 403, 404, 409, 410, 422, 429, 500, 502, 503};
  return kCodes[b % (sizeof(kCodes) / sizeof(kCodes[0]))];
}

}  // namespace zorn::fuzz

namespace zorn::fuzz {

// A scratch file of this process (removed at exit) holding the latest input, for parsers that
// read files.
class ScratchFile {
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

 public:
  explicit ScratchFile(const char* tag);
  ~ScratchFile();
  const std::string& path() const { return path_; }
  void Write(std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace zorn::fuzz
