// A peer that accepts connections and never answers (a load balancer without a backend).
#pragma once

#include <unistd.h>

#include "fakes/net/loopback.h"

namespace zorn::testfakes {

class SilentPeer {
 public:
  SilentPeer() {
    LoopbackListener l = ListenOnLoopback();
    fd_ = l.fd;
    port_ = l.port;
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // 0 when no socket could be listened on. The backlog holds the connections; nothing is ever
  // read from them.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zorn::testfakes
