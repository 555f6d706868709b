#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/proxy/conn.h"

namespace zorn::framework::proxy {
namespace {

using namespace std::chrono_literals;

// A socket listening on 127.0.0.1 on a port of its own.
class LoopbackListener {
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nothing calls accept: the kernel completes a client's connect from this backlog, which is
    // enough for tests that look at the remote address and send no data.
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A resolver that answers from a table, as the system's would.
http::Resolver Answers(const std::vector<std::string>& addresses, int status = 0) {
  return [=](const std::string&) { return http::Resolution{status, addresses}; };
}

TEST(NetDialerTest, ConnectsToTheAddressesTheResolverFinds) {
  LoopbackListener listener;
  const std::string address = "proxy.example:" + listener.Port();
  struct Case {
    std::string network;
    http::Resolver resolve;
    std::string want;  // the remote address, or the error's text
  };
  const std::vector<Case> cases = {
      {"tcp", Answers({"127.0.0.1"}), "127.0.0.1:" + listener.Port()},
      {"tcp4", Answers({"::1", "127.0.0.1"}), "127.0.0.1:" + listener.Port()},
      {"tcp6", Answers({"127.0.0.1"}), "dial tcp6 " + address + ": no suitable address found"},
      {"tcp", Answers({}, EAI_NONAME), "dial tcp: lookup proxy.example: no such host"},
      {"tcp", Answers({}, EAI_NODATA), "dial tcp: lookup proxy.example: no such host"},
      {"tcp", Answers({}), "dial tcp " + address + ": no suitable address found"},
  };
  for (const auto& c : cases) {
    NetDialer dialer(c.resolve);
    auto conn = dialer.DialContext(base::Context::Background(), c.network, address);
    EXPECT_EQ(conn.ok() ? (*conn)->RemoteAddr() : conn.error().Text(), c.want) << c.network;
  }
}

TEST(NetDialerTest, CancellingEndsALookupInProgress) {
  // The resolver holds every lookup until the test lets it go, as a resolver that never answers
  // would.
  auto release = std::make_shared<std::promise<void>>();
  // The resolver lambda holds shared handles by value, so it can be copied and its state outlives
  // a dial that returns before the lookup does.
  std::shared_future<void> released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  NetDialer dialer([released, entered](const std::string&) {
    entered->set_value();
    released.wait();
    return http::Resolution{0, {"127.0.0.1"}};
  });

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<std::unique_ptr<Conn>>> result;
  std::chrono::steady_clock::time_point returned;
  std::thread caller([&, ctx = ctx] {
    result.emplace(dialer.DialContext(ctx, "tcp", "proxy.example:3128"));
    returned = std::chrono::steady_clock::now();
  });
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  // The lookup is let go after the join, so the dial must have returned while its resolver was
  // still blocked. Releasing earlier would let the lookup finish and prove nothing about
  // cancellation.
  release->set_value();

  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().IsCanceled());
  EXPECT_EQ(result->error().Text(), "dial tcp proxy.example:3128: context canceled");
  EXPECT_LT(returned - cancelled_at, 1s);
}

TEST(NetDialerTest, TheSystemResolverFindsLoopbackNames) {
  LoopbackListener listener;
  NetDialer dialer;
  auto conn = dialer.DialContext(base::Context::Background(), "tcp4", "localhost:" + listener.Port());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + listener.Port());
}

}  // namespace
}  // namespace zorn::framework::proxy
