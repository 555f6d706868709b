/*
 * Runs a child process and collects what it prints, with one thread and no blocking reads beyond a
 * deadline. Start must come first: it spawns the child with both outputs on pipes and keeps the
 * read ends. WaitForOutput and Wait then both read through Pump, which appends to the shared
 * buffers and closes a pipe once it ends, so text seen by one is still in the result of the other.
 * Wait also reaps the child and records that, after which no signal is sent to its process id.
 */
#include "e2e/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorn::testfakes {

using Clock = std::chrono::steady_clock;

Subprocess::~Subprocess() {
  // A reaped process id may already belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Subprocess::Start(const std::string& program, const Options& opts) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child. The copies made by dup2 on 1 and 2 do not
  // carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  std::map<std::string, std::string> env = opts.env;
  for (const char* inherit : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(inherit);
    if (v != nullptr && !env.count(inherit)) env[inherit] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer to the strings' own storage, so they are taken after the vector is
  // complete; growing it later would leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (opts.working_dir) posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir->c_str());
  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent has to give up its write ends, or reading would not reach the end of the stream
  // when the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    pid_ = -1;
    // posix_spawn returns its error instead of setting errno. It is stored after the closes, which
    // could overwrite it.
    errno = rc;
    return false;
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  return true;
}

bool Subprocess::Pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll is no end of stream, so the caller is told to go on.
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    // A hang-up is reported here even though only POLLIN was asked for; the read below then
    // returns 0 and closes the stream.
    if (fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (fds[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      close(fd);
      fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Subprocess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The whole buffer is searched each time, so text that arrived earlier or was split over two
  // reads is found too.
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

bool Subprocess::Signal(int signo) { return pid_ > 0 && !reaped_ && kill(pid_, signo) == 0; }

ProcessResult Subprocess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult res;
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  // Reading and reaping alternate, because a child that fills a pipe blocks in its write and would
  // not exit until someone reads.
  while (!reaped_ && pid_ > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid_, SIGKILL);
      killed = true;
      res.timed_out = true;
    }
    // Short slices of 50 ms let the exit of a silent child be noticed soon. The lower bound
    // matters after the deadline, since a negative timeout makes poll wait forever.
    left = std::max(std::chrono::milliseconds(0), std::min(left, std::chrono::milliseconds(50)));
    // Once both streams have ended Pump returns at once, and the pause keeps the loop from
    // spinning until the child exits.
    if (!Pump(left)) usleep(5000);
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  }
  // Whatever is still buffered in the pipes (bounded: a grandchild may hold them open).
  auto drain_until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drain_until && Pump(std::chrono::milliseconds(100))) {
  }
  if (WIFEXITED(status_)) res.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) res.term_signal = WTERMSIG(status_);
  res.out = out_;
  res.err = err_;
  return res;
}

ProcessResult Subprocess::Run(const std::string& program, const Options& opts, std::chrono::milliseconds timeout) {
  Subprocess p;
  if (!p.Start(program, opts)) {
    ProcessResult r;
    r.err = "cannot start " + program + ": " + std::strerror(errno);
    return r;
  }
  return p.Wait(timeout);
}

}  // namespace zorn::testfakes
