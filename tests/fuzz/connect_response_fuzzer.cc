// The answer of a proxy to CONNECT: status line, header and body, read from a connection and
// rendered back as text. The input arrives over a socket pair, written by a second thread.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "framework/proxy/conn.h"
#include "framework/proxy/http_response.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
namespace proxy = zorn::framework::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([fd = fds[1], data, size] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader has finished and closed its end
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  {
    proxy::Conn conn(fds[0], "proxy.example:3128");
    const base::Context ctx = base::Context::Background();
    proxy::BufferedReader reader(conn, ctx);
    auto head = proxy::ReadResponseHead(reader);
    if (head.ok()) {
      auto body = proxy::ReadResponseBody(reader, *head, 1 << 16);
      (void)proxy::DumpResponse(*head, body.ok() ? *body : std::string());
    }
  }  // closes the reading end, so the writer stops
  writer.join();
  return 0;
}
