// The no-proxy list and the proxy choice for a destination.
// Input: <no-proxy list> NUL <destination URL or host:port>.
#include "base/url.h"
#include "http/proxy_selector.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  const std::string& list = parts[0];
  const std::string& dest = parts[1];
  http::ProxySelector selector("http://proxy.example:3128", "https://proxy.example:3129", list);
  (void)selector.UseProxy(dest);
  (void)selector.UseProxy(dest + ":443");
  if (auto url = base::ParseURL(dest); url.ok()) (void)selector.ProxyFor(*url);
  if (auto url = base::ParseURL("https://" + dest + "/"); url.ok()) (void)selector.ProxyFor(*url);
  (void)http::IDNAToASCII(dest);
  return 0;
}
