// Where the connection to the management service dials.
#include "framework/atrium/settings.h"

#include <gtest/gtest.h>

namespace zorn::framework::atrium {
namespace {

// A bare IPv6 address such as ::1 contains colons too, so its last group must not pass for a port:
// it gains brackets first, giving [::1]:443, while [::1]:7710 stays unchanged.
TEST(DialAddressTest, TargetWithoutPortIsDialledAt443) {
  const std::pair<std::string, std::string> cases[] = {
      {"zorn.example.com:8443", "zorn.example.com:8443"},
      {"zorn.example.com", "zorn.example.com:443"},
      {"127.0.0.1", "127.0.0.1:443"},
      {"[::1]:7710", "[::1]:7710"},
      {"[::1]", "[::1]:443"},
      {"::1", "[::1]:443"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(DialAddress(target), want) << target;
}

}  // namespace
}  // namespace zorn::framework::atrium
