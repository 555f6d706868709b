// The whole attach manifest as the management service sends it: template, split into
// documents, YAML to JSON, generic objects.
#include "bootstrapper/cluster/agent_manifest.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto objects = bootstrapper::cluster::ParseManifest(fuzz::AsText(data, size), "zorn-system");
  if (!objects.ok()) return 0;
  for (auto& o : *objects) {
    (void)bootstrapper::cluster::GroupVersionKindString(o);
    if (o.value("kind", nlohmann::json()) == "ServiceAccount") {
      (void)bootstrapper::cluster::BindZornImagePullSecretToSA(&o, "zorn-image-pull-secret");
    }
  }
  return 0;
}
