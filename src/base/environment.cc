/*
 * Reads environment variables, the user database and files, either from the operating system or
 * from maps held in memory. The system-backed reader keeps no state between calls and turns each
 * failed call into an error or an error number. The in-memory one is filled through chainable
 * setters and answers from its maps, where a folder is inferred from the paths of the files below
 * it. Its file read goes through its own stat check, so both agree on what exists.
 */
#include "base/environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorn::base {

Error PathError(std::string_view call, const std::string& path, int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(std::string(call) + " " + path + ": " + reason);
}

std::optional<std::string> ProcessEnvironment::Get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> ProcessEnvironment::UserHome() const {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; the fallback size is used then. The
  // strings in pw point into this buffer, so it must live until the home path has been copied out.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  // getpwuid_r returns the error number itself. A missing user is no failure to it: rc is 0 and
  // result stays null.
  if (rc != 0) return Errorf("user: lookup userid %u: %s", unsigned(uid), std::strerror(rc));
  if (result == nullptr) return Errorf("user: unknown userid %u", unsigned(uid));
  return std::string(pw.pw_dir ? pw.pw_dir : "");
}

int ProcessEnvironment::Stat(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

FileContent ProcessEnvironment::ReadFile(const std::string& path) const {
  FileContent out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.failed_call = "open";
    out.error_number = errno;
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A signal interrupted the read before any data arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Text read before the failure stays in the result, so callers must check ok() first. errno is
    // saved before close can overwrite it.
    if (n < 0) {
      out.failed_call = "read";
      out.error_number = errno;
    }
    break;
  }
  ::close(fd);
  return out;
}

InMemoryEnvironment& InMemoryEnvironment::Set(const std::string& name, std::string value) {
  variables_[name] = std::move(value);
  return *this;
}

InMemoryEnvironment& InMemoryEnvironment::Unset(const std::string& name) {
  variables_.erase(name);
  return *this;
}

InMemoryEnvironment& InMemoryEnvironment::SetFile(const std::string& path, std::string content) {
  files_[path] = std::move(content);
  return *this;
}

InMemoryEnvironment& InMemoryEnvironment::FailFile(const std::string& path, std::string call, int error_number) {
  failures_[path] = {std::move(call), error_number};
  return *this;
}

InMemoryEnvironment& InMemoryEnvironment::SetUserHome(Result<std::string> home) {
  home_ = std::move(home);
  return *this;
}

std::optional<std::string> InMemoryEnvironment::Get(const std::string& name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

bool InMemoryEnvironment::IsFolder(const std::string& path) const {
  if (path == "/") return !files_.empty();
  // The closing slash keeps "/etc" from matching "/etcd/x". The path must not be empty here; Stat
  // rejects that beforehand.
  const std::string prefix = path.back() == '/' ? path : path + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

int InMemoryEnvironment::FailureOf(const std::string& path, std::string_view call) const {
  auto it = failures_.find(path);
  return it != failures_.end() && it->second.first == call ? it->second.second : 0;
}

int InMemoryEnvironment::Stat(const std::string& path) const {
  if (int err = FailureOf(path, "stat"); err != 0) return err;
  if (path.empty()) return ENOENT;
  // A file where a folder of the path should be.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For "/a/b/c" this tests "/a" and then "/a/b". "/a/" also fails when "/a" is a file.
    if (files_.count(path.substr(0, slash))) return ENOTDIR;
  }
  if (files_.count(path) || IsFolder(path)) return 0;
  return ENOENT;
}

FileContent InMemoryEnvironment::ReadFile(const std::string& path) const {
  FileContent out;
  auto fail = [&out](const char* call, int err) {
    out.failed_call = call;
    out.error_number = err;
    return out;
  };
  if (int err = FailureOf(path, "open"); err != 0) return fail("open", err);
  // A failure set for "stat" also ends up here and is reported as "open".
  if (int err = Stat(path); err != 0) return fail("open", err);
  if (int err = FailureOf(path, "read"); err != 0) return fail("read", err);
  auto it = files_.find(path);
  // Stat found something that is not a file, so it is a folder.
  if (it == files_.end()) return fail("read", EISDIR);
  out.text = it->second;
  return out;
}

}  // namespace zorn::base
