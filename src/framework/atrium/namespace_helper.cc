/*
 * Looks up the namespace of the running Pod, first through an environment lookup and then in a
 * file. Both places come in through a source record, so the same steps run against the process or
 * against substitutes. A failed system call is turned into an error text at once, while its errno
 * is still valid, and the caller's context is wrapped around it.
 */
#include "framework/atrium/namespace_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorn::framework::atrium {
namespace {

// "<op> <path>: <reason>" with the reason in lower case ("no such file or directory").
base::Error PathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // The empty check guards the index, and the A to Z test leaves a reason that starts otherwise
  // unchanged.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return base::Error(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

// Sets just the lookup function; namespace_file keeps its default from the struct.
PodNamespaceSource OSPodNamespaceSource() {
  PodNamespaceSource s;
  s.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v == nullptr ? "" : v);
  };
  return s;
}

base::Result<std::string> GetPodNamespace() { return GetPodNamespace(OSPodNamespaceSource()); }

base::Result<std::string> GetPodNamespace(const PodNamespaceSource& source) {
  // An empty std::function would throw when called, so a source without one goes straight to the
  // file.
  if (source.getenv) {
    std::string ns = source.getenv("POD_NAMESPACE");
    // A variable set to an empty string counts as unset and falls through to the file.
    if (!ns.empty()) return ns;
  }
  const std::string& path = source.namespace_file;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int err = errno;
    base::Error cause = PathError("stat", path, err);
    // ENOENT alone is read as being outside a cluster; another failure, such as EACCES, gets the
    // neutral text below.
    if (err == ENOENT) return cause.Wrapped("not running in-cluster, please set environment variable 'POD_NAMESPACE'");
    return cause.Wrapped("check namespace file");
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno).Wrapped("read namespace file");
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A signal may interrupt the read before it delivers data; the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      close(fd);
      return PathError("read", path, err).Wrapped("read namespace file");
    }
    break;
  }
  close(fd);
  return content;
}

}  // namespace zorn::framework::atrium
