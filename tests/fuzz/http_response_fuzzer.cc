// An HTTP server's answer as the client reads it: status line, header fields, chunked or sized
// or unbounded body, chunk extensions and trailers, interim answers and compressed bodies, and a
// proxy's answer to CONNECT with whatever follows it. The input's first byte picks the request
// (bit 0: HEAD instead of GET; bit 1: a body cap of 64 bytes; bit 2: an https request through the
// server as its proxy, so the input is the answer to CONNECT; bit 3: the request accepts gzip);
// the rest is what a loopback server sends back on the connection before closing it. The answer's
// Date, if any, is parsed as an HTTP date.
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "fakes/net/loopback.h"
#include "fuzz/fuzz_support.h"
#include "http/client.h"
#include "http/date.h"

using namespace zorn;

namespace {

// Serves the current answer to every connection, one connection at a time.
class AnswerServer {
 public:
  AnswerServer() {
    testfakes::LoopbackListener l = testfakes::ListenOnLoopback();
    fd_ = l.fd;
    port_ = l.port;
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }

  void SetAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v2/"; }
  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        answer = answer_;
      }
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerServer* server = new AnswerServer();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  server->SetAnswer(std::string(fuzz::AsText(data + 1, size - 1)));

  const bool tunnel = (mode & 4) != 0;
  const bool accepts_gzip = (mode & 8) != 0;
  http::Options options;
  options.max_body_bytes = (mode & 2) != 0 ? 64 : 0;
  if (tunnel) options.proxy = http::ProxySelector("", server->ProxyURL(), "");
  auto client = http::Client::New(options);
  fuzz::Require(client.ok());
  http::Request request;
  request.method = (mode & 1) != 0 ? "HEAD" : "GET";
  request.url = tunnel ? "https://registry.example/v2/" : server->URL();
  if (accepts_gzip) request.headers = {{"Accept-Encoding", "gzip"}};
  request.timeout = std::chrono::seconds(5);
  auto response = (*client)->Do(base::Context::Background(), request);
  // Through a tunnel, only the server's TLS (which no input can forge) carries an answer.
  fuzz::Require(!tunnel || !response.ok());
  if (response.ok()) {
    fuzz::Require(response->status >= 100 && response->status <= 999);
    fuzz::Require(options.max_body_bytes == 0 || response->body.size() <= options.max_body_bytes);
    fuzz::Require(request.method != "HEAD" || response->body.empty());
    // An answer the request did not ask to decode comes as it was sent: never larger.
    fuzz::Require(accepts_gzip || response->body.size() < size);
    // The clock check reads the server's Date.
    if (auto date = http::ParseHTTPDate(response->Header("Date"))) {
      fuzz::Require(!http::FormatHTTPDate(*date).empty());
    }
  }
  return 0;
}
