// The output of an exec credential plugin: the ExecCredential JSON document with its token or
// certificate pair and expiry. The plugin is a stand-in that prints the input (cat), so the
// output travels the same pipe and checks as a real plugin's.
#include "base/context.h"
#include "fuzz/fuzz_support.h"
#include "kube/credentials.h"
#include "kube/rest_config.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchFile kFile("exec-output");
  const std::string_view text = fuzz::AsText(data, size);
  (void)kube::ParseRFC3339(std::string(text.substr(0, 256)));

  kFile.Write(text);
  kube::ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.command = "cat";
  exec.args = {kFile.path()};
  kube::ExecCredentials source(exec, "https://kube.example:6443", "");
  (void)source.Get(base::Context::Background());
  return 0;
}
