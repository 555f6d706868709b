// The egress of the attach's Pod under the NetworkPolicies of its namespace: whether the policies
// that select the Pod let it reach the peers the attach needs (the management service, the image
// registry, the API server, DNS), decided from the policies as the API server lists them.
//
// Only what the policies say about addresses can be decided here: a rule that names its
// destination by namespaceSelector or podSelector, or a port by name, resolves to Pods the
// diagnosis does not look at, and leaves the peer undecided (a warning). So does any field of a
// policy that cannot be read: the list is outside input, and nothing in it is guessed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "diagnose/check.h"

namespace zorn::diagnose {

inline constexpr const char* kEgressID = "cluster.egress";
inline constexpr const char* kEgressTitle = "Egress of the attach's Pod";

// The label deploy/job/job.yaml gives the attach Job's Pod.
inline constexpr const char* kAttachPodLabelKey = "app.kubernetes.io/name";
inline constexpr const char* kAttachPodLabelValue = "zorn-bootstrapper";

// A destination the attach must reach.
struct EgressPeer {
  std::string name;     // "the management service", "the image registry", "the API server", "DNS"
  std::string address;  // an IPv4 or IPv6 literal as resolved; "" when not known
  int port = 0;
  std::string protocol = "TCP";  // "TCP" or "UDP"
};

// The Pod's labels as deploy/job/job.yaml sets them.
std::map<std::string, std::string> AttachPodLabels();

// "cluster.egress": the NetworkPolicies of namespace `ns` (the items of the list, or why they
// could not be listed) for a Pod with `pod_labels`, against `peers`.
//
// A policy restricts the Pod's egress when its podSelector selects the labels and its policyTypes
// holds "Egress" (without policyTypes: when it has egress rules). Then the rules of all such
// policies together decide each peer: allowed when a rule allows it, blocked when every rule
// refuses it, undecided otherwise. Any blocked peer fails the check; an undecided peer, or a policy
// of which it cannot be told whether it selects the Pod, makes it a warning.
//
// Details: "policies", the names of the policies that restrict the egress (comma-separated), and
// for the n-th peer (from 0) "peer.<n>", "<name> <address>:<port>/<protocol>: <verdict>" with the
// verdict "allowed", "blocked" or "undecided" ("<name> port <port>/<protocol>: ..." when the
// address is not known).
Check CheckEgress(const std::string& ns, const std::map<std::string, std::string>& pod_labels,
                  const base::Result<std::vector<nlohmann::json>>& policies, const std::vector<EgressPeer>& peers);

}  // namespace zorn::diagnose
