// URLs as proxy settings, registry addresses and redirects give them: parsing, rendering,
// redaction, request targets, and a reference resolved against a base. Parts, cut at NUL: the
// URL (the base), then a reference (a Location value) resolved against it.
#include "base/url.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  (void)base::SplitHostPort(text);
  const auto parts = fuzz::SplitParts(text, 2);
  auto parsed = base::ParseURL(parts[0]);
  if (!parsed.ok()) return 0;
  base::URL u = *parsed;
  (void)u.RequestURI();
  if (auto ref = base::ParseURL(parts[1]); ref.ok()) {
    const base::URL resolved = u.ResolveReference(*ref);
    (void)resolved.String();
    // A request target without an opaque part is a path from the root.
    fuzz::Require(!resolved.opaque.empty() || resolved.RequestURI().front() == '/');
  }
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
