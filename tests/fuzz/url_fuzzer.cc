// URLs as proxy settings and registry addresses give them: parsing, rendering, redaction.
#include "base/url.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)base::SplitHostPort(text);
  auto parsed = base::ParseURL(text);
  if (!parsed.ok()) return 0;
  base::URL u = *parsed;
  (void)u.String();
  (void)u.Hostname();
  (void)u.Port();
  (void)u.EscapedPath();
  (void)u.EscapedFragment();
  (void)u.Redacted();
  // A password never survives redaction, whatever the rest of the URL looks like.
  std::string user = u.user ? u.user->Username() : std::string("user");
  u.user = base::Userinfo(user, std::string(fuzz::kSecretMarker));
  if (!fuzz::ShowsMarker(text)) fuzz::Require(!fuzz::ShowsMarker(u.Redacted()));
  return 0;
}
