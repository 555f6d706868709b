/*
 * Runs one tinyproxy process for as long as the object lives. The constructor makes a temporary
 * directory, picks a port, writes the configuration, starts the binary and then polls until the
 * port accepts. If the directory or the process cannot be made it returns early with ready_ false,
 * so callers check ready() before they use url().
 */
#include "fakes/tinyproxy/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zorn::testfakes {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

// Binding port 0 lets the kernel choose; getsockname reads the number back, and closing the socket
// frees it for tinyproxy.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

bool Tinyproxy::Available() { return ::access(kBinary, X_OK) == 0; }

Tinyproxy::Tinyproxy(int connect_port, const std::string& basic_auth) {
  char dir[] = "/tmp/zorn-tinyproxy-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  port_ = FreePort();
  std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\n"
                                          << "LogLevel Critical\nConnectPort " << connect_port << "\n"
                                          << (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n");
  Subprocess::Options o;
  o.args = {"-d", "-c", dir_ + "/tinyproxy.conf"};
  if (!proc_.Start(kBinary, o)) return;
  // At most 100 tries with 30 ms between them, about three seconds.
  for (int i = 0; i < 100 && !ready_; ++i) {
    ready_ = Accepts(port_);
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

Tinyproxy::~Tinyproxy() {
  // The process goes first, since its configuration lives in dir_. An empty dir_ means mkdtemp
  // failed.
  proc_.Signal(SIGTERM);
  (void)proc_.Wait(std::chrono::seconds(5));
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace zorn::testfakes
