// One YAML document to JSON, with the scalar rules of Kubernetes manifests.
#include "bootstrapper/cluster/yaml_json.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = bootstrapper::cluster::YAMLToJSON(fuzz::AsText(data, size));
  if (!doc.ok()) return 0;
  (void)bootstrapper::cluster::DecodeUnstructured(*doc);
  (void)doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
