#include "kube/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/status_macros.h"
#include "base/strings.h"
#include "kube/json_fields.h"
#include "logconfig/json_text.h"

extern char** environ;

namespace zorn::kube {

namespace {

// Equals 4,194,304 bytes. Run tests it after appending a block, so the buffer can pass it by at
// most one read.
constexpr size_t kMaxPluginOutput = 4 << 20;

// The length test comes first, so the loop cannot index past the end of a short string.
bool Digits(const std::string& s, size_t from, size_t count) {
  if (s.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: Digits must have accepted the same range before. "2026" builds up as 2,
// 20, 202, 2026.
int Number(const std::string& s, size_t from, size_t count) {
  int n = 0;
  for (size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
  return n;
}

// Century years need the 400 rule: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& text) {
  // "YYYY-MM-DDTHH:MM:SS", every field in range.
  if (!Digits(text, 0, 4) || text[4] != '-' || !Digits(text, 5, 2) || text[7] != '-' || !Digits(text, 8, 2) ||
      text[10] != 'T' || !Digits(text, 11, 2) || text[13] != ':' || !Digits(text, 14, 2) || text[16] != ':' ||
      !Digits(text, 17, 2)) {
    return std::nullopt;
  }
  const int y = Number(text, 0, 4), mo = Number(text, 5, 2), d = Number(text, 8, 2);
  const int h = Number(text, 11, 2), mi = Number(text, 14, 2), s = Number(text, 17, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && IsLeapYear(y) ? 1 : 0) || h > 23 || mi > 59 ||
      s > 59) {
    return std::nullopt;
  }
  std::string rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    int64_t scale = 100000000;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      nanos += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == 1) return std::nullopt;  // a point without digits
    rest = rest.substr(i);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && Digits(rest, 1, 2) && rest[3] == ':' &&
             Digits(rest, 4, 2)) {
    const int oh = Number(rest, 1, 2), om = Number(rest, 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const int64_t t = static_cast<int64_t>(::timegm(&tm)) - offset;
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970: later times
  // count as "never", earlier ones as long past.
  using Clock = std::chrono::system_clock;
  const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (t >= limit) return Clock::time_point::max();
  if (t <= -limit) return Clock::time_point::min();
  const auto tp = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t)));
  return tp + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

TokenCredentials::TokenCredentials(std::string token, std::string token_file)
    : token_(std::move(token)), file_(std::move(token_file)) {}

// The stored mtime and size start at -1, so the first call with a readable file always reads it.
// Later calls cost one stat unless the file has changed.
base::Result<Credentials> TokenCredentials::Get(const base::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_.empty()) {
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) {
      int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      // The inode catches a file replaced by rename even when size and time are the same.
      if (mtime != mtime_ns_ || st.st_size != size_ || st.st_ino != inode_) {
        std::ifstream in(file_, std::ios::binary);
        // If the open fails, the stored marks stay old, so the next call tries again.
        if (in) {
          std::ostringstream ss;
          ss << in.rdbuf();
          std::string t(base::TrimSpace(ss.str()));
          // An empty file, perhaps caught in the middle of a rewrite, does not wipe out the token
          // already held.
          if (!t.empty()) token_ = t;
          mtime_ns_ = mtime;
          size_ = st.st_size;
          inode_ = st.st_ino;
        }
      }
    } else if (token_.empty()) {
      // A missing file is an error only while no token is held. errno is saved before another call
      // can change it.
      int err = errno;
      return base::Errorf("failed to read token file \"%s\": %s", file_.c_str(), std::strerror(err));
    }
  }
  Credentials c;
  c.bearer_token = token_;
  return c;
}

ExecCredentials::ExecCredentials(ExecConfig config, std::string server, std::string ca_data)
    : config_(std::move(config)), server_(std::move(server)), ca_data_(std::move(ca_data)) {}

void ExecCredentials::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  cached_.reset();
  expiry_.reset();
}

base::Result<Credentials> ExecCredentials::Get(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // A credential without an expiry is reused until Invalidate. At the exact expiry instant the
  // plugin already runs again.
  if (cached_ && (!expiry_ || now_() < *expiry_)) return *cached_;
  std::optional<SystemClock::time_point> expiry;
  // On failure this returns before the cache is touched, so an error is never cached and the next
  // call runs the plugin again.
  ZORN_ASSIGN_OR_RETURN(auto r, Run(ctx, &expiry));
  cached_ = r;
  expiry_ = expiry;
  return r;
}

// Called by Get with the mutex held. It leaves the cache to its caller and sets *expiry only when
// everything else has succeeded.
base::Result<Credentials> ExecCredentials::Run(const base::Context& ctx,
                                               std::optional<SystemClock::time_point>* expiry) {
  const std::string& cmd = config_.command;
  // The doubled braces make "spec" an object; a single pair would be read as a two-element array.
  nlohmann::json info = {
      {"kind", "ExecCredential"}, {"apiVersion", config_.api_version}, {"spec", {{"interactive", false}}}};
  if (config_.provide_cluster_info) {
    info["spec"]["cluster"] = {{"server", server_}};
    if (!ca_data_.empty()) info["spec"]["cluster"]["certificate-authority-data"] = base::Base64Encode(ca_data_);
  }
  // Argument and environment vectors are built before the child starts.
  std::vector<std::string> args{cmd};
  args.insert(args.end(), config_.args.begin(), config_.args.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : config_.env) env.push_back(k + "=" + v);
  env.push_back("KUBERNETES_EXEC_INFO=" + logconfig::DumpJSON(info));
  std::vector<char*> argv, envp;
  // These pointers refer into the strings of args and env, so neither vector may change until the
  // spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of children that other threads start; a stray copy of
  // the write end would delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("exec: creating pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made on descriptor 1 does not inherit close-on-exec, so the plugin can write to it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cmd.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its own write end next; while that stayed open, the read loop would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so rc is examined here and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT) return base::Errorf("exec: executable %s not found", cmd.c_str());
    return base::Errorf("exec: executable %s failed: %s", cmd.c_str(), std::strerror(rc));
  }

  std::string out;
  bool canceled = false, too_large = false;
  char buf[8192];
  for (;;) {
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    // The 50 ms limit brings the loop back to the context check even when the plugin prints
    // nothing.
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > kMaxPluginOutput) {
      too_large = true;
      break;
    }
  }
  ::close(fds[0]);
  // The kill must come before waitpid, which would otherwise wait for a plugin that may run on.
  // The wait is needed in either case, to reap the child.
  if (canceled || too_large) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status, because a child killed above would otherwise be reported as a
  // plugin failure.
  if (canceled) return *ctx.Err();
  if (too_large) return base::Errorf("exec: executable %s wrote too much output", cmd.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Follows the shell convention for signals: a plugin ended by SIGKILL (9) is reported as 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return base::Errorf("exec: executable %s failed with exit code %d", cmd.c_str(), code);
  }

  // The output is a credential: its text never goes into an error.
  nlohmann::json cred;
  try {
    cred = nlohmann::json::parse(out);
  } catch (const std::exception&) {
    return base::Error("decoding stdout: couldn't get version/kind; json parse error");
  }
  if (!cred.is_object() || StringField(cred, "kind") != "ExecCredential") {
    return base::Error("decoding stdout: the plugin did not return an ExecCredential");
  }
  std::string got_version = StringField(cred, "apiVersion");
  if (got_version != config_.api_version) {
    return base::Errorf("exec plugin is configured to use API version %s, plugin returned version %s",
                        config_.api_version.c_str(), got_version.c_str());
  }
  if (!cred.contains("status") || !cred["status"].is_object()) {
    return base::Error("exec plugin didn't return a status field");
  }
  const auto& st = cred["status"];
  Credentials c;
  if (st.contains("token") && st["token"].is_string()) c.bearer_token = st["token"].get<std::string>();
  if (st.contains("clientCertificateData") && st["clientCertificateData"].is_string()) {
    c.cert_data = st["clientCertificateData"].get<std::string>();
  }
  if (st.contains("clientKeyData") && st["clientKeyData"].is_string()) {
    c.key_data = st["clientKeyData"].get<std::string>();
  }
  if (c.bearer_token.empty() && c.cert_data.empty() && c.key_data.empty()) {
    return base::Error("exec plugin didn't return a token or cert/key pair");
  }
  // Certificate and key must come together or not at all; a token may accompany the pair.
  if (c.cert_data.empty() != c.key_data.empty()) {
    return base::Error("exec plugin returned only certData or keyData, expected both");
  }
  if (st.contains("expirationTimestamp") && st["expirationTimestamp"].is_string()) {
    auto t = ParseRFC3339(st["expirationTimestamp"].get<std::string>());
    // Unreadable text fails the call, since a credential cached without an expiry would be kept
    // until Invalidate.
    if (!t) return base::Error("exec plugin returned an invalid expirationTimestamp");
    *expiry = *t;
  }
  return c;
}

std::shared_ptr<CredentialSource> NewCredentialSource(const RESTConfig& config) {
  if (config.exec) return std::make_shared<ExecCredentials>(*config.exec, config.host, config.ca_data);
  if (!config.bearer_token.empty() || !config.bearer_token_file.empty()) {
    return std::make_shared<TokenCredentials>(config.bearer_token, config.bearer_token_file);
  }
  return nullptr;
}

}  // namespace zorn::kube
