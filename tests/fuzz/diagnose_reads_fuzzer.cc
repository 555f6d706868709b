// What the diagnosis reads of the cluster and judges field by field: NetworkPolicies against the
// attach's Pod and its peers, ResourceQuotas against the manifest's objects, and an existing object
// against the manifest's. The input is four JSON texts cut at NUL bytes: the policies, the quotas,
// the manifest's object and the cluster's.
#include <nlohmann/json.hpp>

#include "diagnose/egress_checks.h"
#include "diagnose/object_diff.h"
#include "diagnose/quota_checks.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;

namespace {

std::vector<nlohmann::json> Items(const nlohmann::json& doc) {
  if (doc.is_array()) return std::vector<nlohmann::json>(doc.begin(), doc.end());
  return {doc};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 4);
  const auto policies = nlohmann::json::parse(parts[0], nullptr, false);
  const auto quotas = nlohmann::json::parse(parts[1], nullptr, false);
  const auto wanted = nlohmann::json::parse(parts[2], nullptr, false);
  const auto held = nlohmann::json::parse(parts[3], nullptr, false);

  if (!policies.is_discarded()) {
    const std::vector<diagnose::EgressPeer> peers = {{"the management service", "203.0.113.10", 443, "TCP"},
                                                     {"the API server", "2001:db8::1", 6443, "TCP"},
                                                     {"DNS", "", 53, "UDP"}};
    const diagnose::Check c = diagnose::CheckEgress("agents", diagnose::AttachPodLabels(), Items(policies), peers);
    fuzz::Require(c.id == diagnose::kEgressID && !c.finding.empty());
    fuzz::Require((c.status == diagnose::CheckStatus::kPass) == c.fix.empty());
  }
  if (!quotas.is_discarded()) {
    std::vector<diagnose::QuotaObject> objects;
    for (const char* name : {"a", "b"}) {
      objects.push_back({std::string("ConfigMap agents/") + name, "agents",
                         diagnose::QuotaUsage(wanted.is_discarded() ? nlohmann::json() : wanted, "", "configmaps")});
    }
    const diagnose::Check c = diagnose::CheckQuotas(objects, {{"agents", Items(quotas)}});
    fuzz::Require(c.id == diagnose::kQuotaID && !c.finding.empty());
  }
  if (!wanted.is_discarded() && !held.is_discarded()) {
    const auto paths = diagnose::DifferingFields(wanted, held);
    fuzz::Require(diagnose::DescribeDifference(paths) == "the same" || !paths.empty());
  }
  return 0;
}
