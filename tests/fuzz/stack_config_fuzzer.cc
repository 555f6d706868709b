// The agent's settings in the "stack-config" ConfigMap, as the API server answers the read.
// Input: <status byte> <ConfigMap JSON>.
#include <memory>

#include "base/context.h"
#include "framework/clustermetadata/metadata.h"
#include "fuzz/fuzz_support.h"
#include "kube/rest_client.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto transport = std::make_shared<fuzz::FixedKubeTransport>(fuzz::StatusFromByte(data[0]),
                                                              std::string(fuzz::AsText(data + 1, size - 1)));
  kube::RESTClient client(transport, nullptr);
  auto agent = framework::clustermetadata::GetAgentDetails(base::Context::Background(), client, "zorn-system");
  if (agent.ok()) (void)agent->ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
