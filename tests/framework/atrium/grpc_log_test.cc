#include "framework/atrium/grpc_log.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "framework/atrium/child_process.h"
#include "framework/atrium/connection.h"
#include "framework/atrium/log_capture.h"

namespace zorn::framework::atrium {
namespace {

using namespace std::chrono_literals;

TEST(GRPCLogLevel, ErrorsStayErrorsTheRestIsDebug) {
  const struct {
    gpr_log_severity severity;
    logconfig::Level level;
  } cases[] = {
      {GPR_LOG_SEVERITY_ERROR, logconfig::Level::kError},
      {GPR_LOG_SEVERITY_INFO, logconfig::Level::kDebug},
      {GPR_LOG_SEVERITY_DEBUG, logconfig::Level::kDebug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GRPCLogLevel(c.severity), c.level) << gpr_log_severity_string(c.severity);
  }
}

TEST(RedactCredentials, HidesAuthorizationValues) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"no credentials here", "no credentials here"},
      {"Bearer tok-123", "Bearer xxxxx"},
      {"key=authorization value=Bearer tok 123 with blanks", "key=authorization value=Bearer xxxxx"},
      {"authorization: Bearer tok", "authorization: xxxxx"},
      {"AUTHORIZATION=tok", "AUTHORIZATION=xxxxx"},
      {"{\"authorization\": \"Bearer tok\"}", "{\"authorization\": \"xxxxx"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: xxxxx"},
      {"bearer\ttok", "bearer\txxxxx"},
      {"first Bearer tok\nsecond line\nauthorization: t2\nlast",
       "first Bearer xxxxx\nsecond line\nauthorization: xxxxx\nlast"},
      // Words that merely contain the markers are left alone.
      {"Bearer", "Bearer"},
      {"Bearers of news", "Bearers of news"},
      {"authorization failed", "authorization failed"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactCredentials(c.in), c.out) << c.in;
  }
}

TEST(RouteGRPCLog, LibraryMessagesBecomeEntriesOfOurLog) {
  testfakes::LogCapture log(logconfig::Format::kJSON, logconfig::Level::kDebug);
  RouteGRPCLog(log.Logger().WithField("component", std::string("zorn-bootstrapper")));
  gpr_log(GPR_ERROR, "Handshake failed with %s", "authorization: Bearer tok-secret");
  gpr_log(GPR_INFO, "subchannel %d connecting\n", 7);
  gpr_log_message("/src/core/lib/surface/init.cc", 12, GPR_LOG_SEVERITY_DEBUG, "Bearer tok-secret in a trace");

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["component"], "grpc");
  EXPECT_EQ(lines[0]["msg"], "Handshake failed with authorization: xxxxx");
  EXPECT_EQ(lines[0]["grpc.source"].get<std::string>().rfind("grpc_log_test.cc:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1]["level"], "debug");
  EXPECT_EQ(lines[1]["msg"], "subchannel 7 connecting");
  EXPECT_EQ(lines[2]["level"], "debug");
  EXPECT_EQ(lines[2]["msg"], "Bearer xxxxx");
  EXPECT_EQ(lines[2]["grpc.source"], "init.cc:12");
  EXPECT_EQ(log.Text().find("tok-secret"), std::string::npos);
}

// The library reads GRPC_VERBOSITY itself: the check runs in a child process that sets it.
TEST(RouteGRPCLog, OurLevelDecidesTheLibraryVerbosityWhateverTheEnvironmentSays) {
  testfakes::ExpectInChildProcess({{"GRPC_VERBOSITY", "DEBUG"}}, [] {
    testfakes::LogCapture info;  // info level
    RouteGRPCLog(info.Logger());
    grpc_init();
    EXPECT_EQ(gpr_should_log(GPR_LOG_SEVERITY_DEBUG), 0);
    EXPECT_EQ(gpr_should_log(GPR_LOG_SEVERITY_INFO), 0);
    EXPECT_EQ(gpr_should_log(GPR_LOG_SEVERITY_ERROR), 1);
    gpr_log(GPR_INFO, "dropped");
    EXPECT_EQ(info.Text(), "");

    testfakes::LogCapture debug(logconfig::Format::kJSON, logconfig::Level::kDebug);
    RouteGRPCLog(debug.Logger());
    EXPECT_EQ(gpr_should_log(GPR_LOG_SEVERITY_DEBUG), 1);
    grpc_shutdown();
  });
}

// Standard error of this process, captured into a file while the object lives.
class StderrCapture {
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (size_t n = 0; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// A TCP listener on 127.0.0.1 that answers every connection in plain HTTP and closes it.
class PlainHTTPListener {
  PlainHTTPListener(const PlainHTTPListener&) = delete;
  PlainHTTPListener& operator=(const PlainHTTPListener&) = delete;

 public:
  PlainHTTPListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        static const char kAnswer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!write(c, kAnswer, sizeof kAnswer - 1);
        close(c);
      }
    });
  }
  ~PlainHTTPListener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RouteGRPCLog, FailedHandshakeIsLoggedByUsAndNothingReachesStandardError) {
  testfakes::LogCapture log(logconfig::Format::kJSON, logconfig::Level::kDebug);
  RouteGRPCLog(log.Logger());
  PlainHTTPListener listener;
  auto config = std::make_shared<AtriumConfig>();
  config->server_url = "127.0.0.1:" + std::to_string(listener.port());
  config->server_name = "localhost";
  config->ca_bundle = "/nonexistent/ca.pem";
  config->connect_timeout = 1500ms;

  StderrCapture err;
  auto conn = NewConnection(config, std::nullopt, log.Logger())->GetConnection(base::Context::Background());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "could not connect to YARROW endpoint: context deadline exceeded");
  EXPECT_EQ(err.Text(), "");

  bool handshake_error = false;
  for (const auto& l : log.Lines()) {
    if (l.value("component", "") != "grpc") continue;
    EXPECT_TRUE(l["level"] == "error" || l["level"] == "debug") << l;
    if (l["level"] == "error" && l["msg"].get<std::string>().find("Handshake failed") != std::string::npos) {
      handshake_error = true;
    }
  }
  EXPECT_TRUE(handshake_error) << log.Text();
}

}  // namespace
}  // namespace zorn::framework::atrium
