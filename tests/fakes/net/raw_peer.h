// Raw TCP peers on loopback for tests that need a server to misbehave byte by byte: a peer
// serving each connection with a function, and a forward proxy whose tunnels may carry bytes of
// its own ahead of the server's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/net/loopback.h"

namespace zorn::testfakes {

// A raw TCP peer on loopback: each accepted connection is served by `serve` on a thread of its
// own, with its index (0 for the first connection).
class RawPeer {
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

 public:
  using Serve = std::function<void(int fd, int index)>;
  explicit RawPeer(Serve serve) : serve_(std::move(serve)) {
    LoopbackListener l = ListenOnLoopback();
    fd_ = l.fd;
    port_ = l.port;
    if (fd_ >= 0) accepting_ = std::thread([this] { Accept(); });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : serving_) t.join();
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Connections() const { return connections_.load(); }

  // Reads up to the end of a request head into `buffer`; the head, or "" at the end of stream.
  static std::string ReadHead(int fd, std::string& buffer) {
    size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    return head;
  }
  static bool Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `head` once, then `repeated` until the client goes away (at most `limit` bytes).
  static void Flood(int fd, const std::string& head, const std::string& repeated, size_t limit = 1u << 30) {
    if (!Send(fd, head)) return;
    std::string block;
    while (block.size() < 65536) block += repeated;
    for (size_t sent = 0; sent < limit && Send(fd, block); sent += block.size()) {
    }
  }

 private:
  void Accept() {
    int c = 0;
    while ((c = ::accept(fd_, nullptr, nullptr)) >= 0) {
      const int index = connections_++;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(c);
      serving_.emplace_back([this, c, index] {
        serve_(c, index);
        ::close(c);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> serving_;
};

// Copies bytes from `from` to `to` until either end closes.
inline void Pipe(int from, int to) {
  char chunk[16384];
  ssize_t n = 0;
  while ((n = ::recv(from, chunk, sizeof chunk, 0)) > 0) {
    if (!RawPeer::Send(to, std::string_view(chunk, static_cast<size_t>(n)))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// A forward proxy that opens every CONNECT tunnel to a loopback port, first sending `behind` in
// the same write as its 200 answer.
inline RawPeer::Serve TunnelTo(int port, const std::string& behind) {
  return [port, behind](int client, int) {
    std::string buffer;
    if (RawPeer::ReadHead(client, buffer).rfind("CONNECT ", 0) != 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return;
    }
    if (!RawPeer::Send(client, "HTTP/1.1 200 Connection established\r\n\r\n" + behind)) return;
    std::thread back([&] { Pipe(server, client); });
    Pipe(client, server);
    ::shutdown(server, SHUT_RDWR);
    back.join();
    ::close(server);
  };
}

}  // namespace zorn::testfakes
