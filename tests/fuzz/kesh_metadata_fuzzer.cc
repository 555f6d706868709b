// The product's metadata document ("metadata.yaml" of the "kesh-metadata" ConfigMap) and the
// classification drawn from it.
#include "framework/clustermetadata/kesh_metadata.h"
#include "framework/clustermetadata/metadata.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
namespace cm = zorn::framework::clustermetadata;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  (void)cm::ParseKeshMetadata(text);
  kube::ConfigMap map;
  map.data = std::map<std::string, std::string>{{cm::kKeshMetadataKey, text}};
  (void)cm::ReadKeshMetadata(map, cm::ClusterMetadata{}, size % 2 == 0);
  return 0;
}
