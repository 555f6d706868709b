// A registry's answer that is not the one asked for: its error document and status, read into the
// error of the request and that error's code.
// Input: <HTTP status, decimal> NUL <status text> NUL <body>.
#include <string>

#include "framework/imageregistry/registry_client.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
namespace ir = zorn::framework::imageregistry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  http::Response resp;
  resp.status = 0;
  for (char c : parts[0].substr(0, 3)) {
    if (c < '0' || c > '9') break;
    resp.status = resp.status * 10 + (c - '0');
  }
  resp.status_text = parts[1];
  resp.body = parts[2];
  const std::string url = "https://registry.example/v2/zorn/agent/manifests/v1";
  const base::Error err = ir::AnswerError("GET", url, resp);
  // The request is named first, and a failure always carries a failure's code.
  fuzz::Require(err.Text().rfind("GET " + url + ": ", 0) == 0);
  fuzz::Require(err.Code() != base::ErrorCode::kOk);
  // Where the registry names no condition, the HTTP status decides.
  if (err.Code() == base::ErrorCode::kUnknown) {
    fuzz::Require(base::CodeOfHTTPStatus(resp.status) == base::ErrorCode::kUnknown);
    fuzz::Require(resp.status < 500 || resp.status > 599);
  }
  return 0;
}
