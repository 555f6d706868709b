// Kubeconfig files: the YAML document, the merge of its lists and the configuration of the
// current context. Files the document names are read (nothing is ever executed).
#include "base/environment.h"
#include "fuzz/fuzz_support.h"
#include "kube/credentials.h"
#include "kube/rest_config.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchFile kFile("kubeconfig");
  static const base::ProcessEnvironment kEnv;
  kFile.Write(fuzz::AsText(data, size));
  auto cfg = kube::LoadKubeconfigFiles(kEnv, {kFile.path()});
  if (!cfg.ok()) return 0;
  // Only built, never asked: asking would run the exec plugin the document names.
  (void)kube::NewCredentialSource(**cfg);
  return 0;
}
