// The real tinyproxy for tests: started in the foreground on a free loopback port with a generated
// configuration, and stopped when the object goes.
#pragma once

#include <string>

#include "e2e/subprocess.h"

namespace zorn::testfakes {

class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";
  static bool Available();

  // A proxy that lets CONNECT reach `connect_port` only; `basic_auth` is tinyproxy's "user password"
  // pair, or "" for a proxy that asks for no credentials.
  Tinyproxy(int connect_port, const std::string& basic_auth);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Whether it accepted a connection within three seconds of starting.
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  Subprocess proc_;
};

}  // namespace zorn::testfakes
