// The token record of the access Secret: {"access_token": "..."}.
// The input is read as it is, and again after a planted token: the record cut or spoiled
// anywhere after the token has started must fail without showing any of it.
#include "framework/auth/access_token.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  (void)framework::auth::ParseAccessTokenInfo(text);

  const std::string planted = "{\"access_token\":\"" + std::string(fuzz::kSecretMarker) + text;
  auto info = framework::auth::ParseAccessTokenInfo(planted);
  if (!info.ok() && !fuzz::ShowsMarker(text)) {
    // Even a part of the token is too much: its first eight characters are enough to tell.
    fuzz::Require(!fuzz::ShowsMarker(fuzz::ErrorText(info.error())));
  }
  return 0;
}
