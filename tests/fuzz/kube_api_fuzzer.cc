// Answers of the Kubernetes API server: Status bodies of failures, list pages, the Secret and
// ConfigMap views, discovery documents and the version record.
// Input: <status byte> <operation byte> <body>.
#include <memory>

#include "base/context.h"
#include "fuzz/fuzz_support.h"
#include "kube/api_errors.h"
#include "kube/discovery.h"
#include "kube/rest_client.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = fuzz::StatusFromByte(data[0]);
  const uint8_t op = data[1];
  const std::string body(fuzz::AsText(data + 2, size - 2));

  (void)kube::ErrorFromResponse(status == 200 ? 500 : status, body, {"GET", "secrets", "zorn-access-secret"});

  auto transport = std::make_shared<fuzz::FixedKubeTransport>(status, body);
  kube::RESTClient client(transport, nullptr);
  const base::Context ctx = base::Context::Background();
  kube::ListOptions opts;
  opts.limit = 10;
  switch (op % 8) {
    case 0:
      (void)client.ListNodes(ctx, opts);
      break;
    case 1:
      (void)client.ListStorageClasses(ctx, opts);
      break;
    case 2:
      (void)client.GetSecret(ctx, "zorn", "zorn-access-secret");
      break;
    case 3:
      (void)client.GetConfigMap(ctx, "zorn", "stack-config");
      break;
    case 4:
      (void)client.GetNamespace(ctx, "corvid-system-auth");
      break;
    case 5:
      (void)client.GetCustomResourceDefinition(ctx, "kuberneteslicenses.licensing.zorn.io");
      break;
    case 6: {
      (void)client.Init(ctx);
      // The same body read as an aggregated discovery answer.
      kube::DiscoveryDocument doc;
      (void)kube::ParseAggregatedDiscovery(nlohmann::json::parse(body, nullptr, false), doc);
      break;
    }
    case 7:
      (void)client.ServerVersion(ctx);
      break;
  }
  return 0;
}
