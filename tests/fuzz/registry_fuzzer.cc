// Answers of an image registry: the authentication challenge, the token service's answer and
// the manifest or index documents, for one image check with a user name and password.
// Input: <WWW-Authenticate value, empty: no challenge> NUL <token service body> NUL
//        <manifest content type> NUL <manifest body> NUL <child content type> NUL <child body>.
// The registry password is a planted marker that no error may show.
#include <memory>

#include "base/base64.h"
#include "base/context.h"
#include "framework/imageregistry/reference.h"
#include "framework/imageregistry/registry_client.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
namespace ir = zorn::framework::imageregistry;

namespace {

class ScriptedRegistry : public http::Transport {
 public:
  explicit ScriptedRegistry(std::vector<std::string> parts) : p_(std::move(parts)) {}

  base::Result<http::Response> Do(const base::Context&, const http::Request& req) override {
    http::Response r;
    r.effective_url = req.url;
    bool authorized = false;
    for (const auto& [name, value] : req.headers) authorized |= name == "Authorization";
    if (req.url.find("/v2/") == std::string::npos) {  // the token service
      r.status = 200;
      r.body = p_[1];
      return r;
    }
    if (!p_[0].empty() && !authorized) {
      r.status = 401;
      r.status_text = "Unauthorized";
      r.headers.emplace_back("WWW-Authenticate", p_[0]);
      r.body = R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})";
      return r;
    }
    const bool child = req.url.find("/manifests/sha256:") != std::string::npos;
    r.status = 200;
    r.headers.emplace_back("Content-Type", p_[child ? 4 : 2]);
    r.body = p_[child ? 5 : 3];
    return r;
  }

 private:
  std::vector<std::string> p_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto parts = fuzz::SplitParts(text, 6);
  auto ref = ir::ParseReference("registry.example:5000/zorn/agent:v1");
  if (!ref.ok()) __builtin_trap();
  ir::RegistryClient client(std::make_shared<ScriptedRegistry>(parts),
                            ir::Credentials{"robot", std::string(fuzz::kSecretMarker)});
  auto st = client.CheckImage(base::Context::Background(), *ref);
  // The registry's own answers may quote anything, the encoded credentials too: only a secret
  // the input did not carry counts as shown by us.
  const std::string encoded = base::Base64Encode("robot:" + std::string(fuzz::kSecretMarker));
  if (!st.ok() && !fuzz::ShowsMarker(text) && text.find(encoded) == std::string_view::npos) {
    const std::string& msg = fuzz::ErrorText(st.error());
    fuzz::Require(!fuzz::ShowsMarker(msg));
    fuzz::Require(msg.find(encoded) == std::string::npos);
  }
  return 0;
}
