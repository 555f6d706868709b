// Where the transport gets the caller's identity for each request: a fixed or file-backed
// bearer token, or an exec credential plugin (token or client certificate, cached until it
// expires).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kube/rest_config.h"

namespace zorn::kube {

struct Credentials {
  std::string bearer_token;
  std::string cert_data, key_data;  // PEM; empty when the plugin returned a token
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual base::Result<Credentials> Get(const base::Context& ctx) = 0;
  // The server refused the last credentials (401): fetch new ones next time.
  virtual void Invalidate() {}
};

// A static token, re-read from its file whenever the file changes (service-account token
// rotation). A file that cannot be read keeps the last good token.
class TokenCredentials : public CredentialSource {
 public:
  TokenCredentials(std::string token, std::string token_file);
  base::Result<Credentials> Get(const base::Context& ctx) override;

 private:
  std::mutex mu_;
  std::string token_;
  std::string file_;
  int64_t mtime_ns_ = -1;
  int64_t size_ = -1;
  uint64_t inode_ = 0;
};

// Runs the plugin command (environment of this process plus the configured variables and
// KUBERNETES_EXEC_INFO; standard input closed) and reads an ExecCredential from its output.
class ExecCredentials : public CredentialSource {
 public:
  using SystemClock = std::chrono::system_clock;
  ExecCredentials(ExecConfig config, std::string server, std::string ca_data);
  base::Result<Credentials> Get(const base::Context& ctx) override;
  void Invalidate() override;
  void SetClock(std::function<SystemClock::time_point()> now) { now_ = std::move(now); }

 private:
  base::Result<Credentials> Run(const base::Context& ctx, std::optional<SystemClock::time_point>* expiry);
  ExecConfig config_;
  std::string server_, ca_data_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::optional<SystemClock::time_point> expiry_;
  std::function<SystemClock::time_point()> now_ = [] { return SystemClock::now(); };
};

// The source the configuration asks for, or nullptr when it names none.
std::shared_ptr<CredentialSource> NewCredentialSource(const RESTConfig& config);

// Parses an RFC 3339 time ("2026-12-16T08:00:00Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& text);

}  // namespace zorn::kube
