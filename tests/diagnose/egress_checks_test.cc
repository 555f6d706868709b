// The egress of the attach's Pod under the NetworkPolicies of its namespace: which policies apply,
// what their rules allow each peer, and the findings, fixes and details, table by table.
#include "diagnose/egress_checks.h"

#include <gtest/gtest.h>

namespace zorn::diagnose {
namespace {

using nlohmann::json;

// The Pod as findings and fixes name it, by its label. The same label is written out in selectors
// of the cases below and in the expected result of AttachPodLabels, so a change of the label has
// to reach all of these.
const char* const kPod = "the Pod (app.kubernetes.io/name=zorn-bootstrapper)";

// Builds a policy in namespace ns, the one the tests pass to CheckEgress. The spec is JSON text,
// so a case can leave out podSelector, policyTypes or egress, or give one of them a wrong type;
// text that is not JSON makes json::parse throw and fails the test.
json Policy(const std::string& name, const std::string& spec) {
  return {{"metadata", {{"name", name}, {"namespace", "ns"}}}, {"spec", json::parse(spec)}};
}

// This address and the registry's lie in different networks, so an ipBlock can admit one and not
// the other. Both peers use 443/TCP, so a rule by port alone cannot tell them apart.
EgressPeer Service() { return {"the management service", "203.0.113.10", 443, "TCP"}; }
EgressPeer Registry() { return {"the image registry", "198.51.100.7", 443, "TCP"}; }
// Differs from the other two in port and in protocol. A ports entry without a protocol means TCP,
// so {"port": 443} leaves this peer blocked on both counts.
EgressPeer DNS() { return {"DNS", "10.96.0.10", 53, "UDP"}; }

// Egress to DNS by the selectors of kube-system's DNS Pods.
const char* const kAllowDNS = R"({"podSelector": {}, "policyTypes": ["Egress"],
    "egress": [{"to": [{"namespaceSelector": {"matchLabels": {"kubernetes.io/metadata.name": "kube-system"}},
                        "podSelector": {"matchLabels": {"k8s-app": "kube-dns"}}}],
                "ports": [{"protocol": "UDP", "port": 53}]}]})";

// Status, finding and fix are compared word for word, so new wording in CheckEgress has to be made
// here too. A blocked peer makes the check fail, even beside undecided ones; an undecided peer or
// policy with no blocked peer makes it warn. The texts name blocked peers before undecided ones,
// whatever the order of the peers, and join the parts with semicolons.
TEST(CheckEgressTest, Table) {
  struct Case {
    std::string name;
    // Findings name the policies that restrict the Pod in the order of this list. If none does,
    // the finding gives just the number read, as in "(3 NetworkPolicies read)", and no number for
    // an empty list.
    std::vector<json> policies;
    // An empty address is one that is not known; the peer is then written by its port, as "port
    // 53/UDP". An IPv6 address is bracketed before its port, [2001:db9::7]:443/TCP, but not in the
    // CIDR of the fix.
    std::vector<EgressPeer> peers;
    CheckStatus status;
    std::string finding;
    // Empty for a pass. For a blocked peer whose address is known it asks for that one address,
    // with the full prefix length: /32 for IPv4, /128 for IPv6.
    std::string fix;
  };
  // A std::string, so that the literals below can be joined to it with +; a literal plus the const
  // char* kPod would add two pointers and not compile.
  const std::string pod = kPod;
  const std::vector<Case> cases = {
      {"no policies",
       {},
       {Service()},
       CheckStatus::kPass,
       "no NetworkPolicy of namespace ns restricts the Pod's egress",
       ""},
      {"none restricts the Pod's egress",
       {Policy("ingress", R"({"podSelector": {}, "policyTypes": ["Ingress"]})"),
        Policy("web", R"({"podSelector": {"matchLabels": {"app": "web"}}, "policyTypes": ["Egress"]})"),
        Policy("defaulted", R"({"podSelector": {}, "egress": []})")},
       {Service()},
       CheckStatus::kPass,
       "no NetworkPolicy of namespace ns restricts the Pod's egress (3 NetworkPolicies read)",
       ""},
      {"deny all egress",
       {Policy("deny-egress", R"({"podSelector": {}, "policyTypes": ["Egress"]})")},
       {Service(), Registry()},
       CheckStatus::kFail,
       "NetworkPolicy ns/deny-egress selects " + pod +
           " and allows no egress to the management service (203.0.113.10:443/TCP); the image registry "
           "(198.51.100.7:443/TCP)",
       "allow egress to 203.0.113.10/32 port 443/TCP (the management service) and 198.51.100.7/32 port 443/TCP "
       "(the image registry) in a NetworkPolicy that selects the Pod"},
      {"egress rules without policyTypes restrict egress",
       {Policy("https-out", R"({"podSelector": {"matchLabels": {"app.kubernetes.io/name": "zorn-bootstrapper"}},
                                "egress": [{"ports": [{"port": 443}]}]})")},
       {Service(), DNS()},
       CheckStatus::kFail,
       "NetworkPolicy ns/https-out selects " + pod + " and allows no egress to DNS (10.96.0.10:53/UDP)",
       "allow egress to 10.96.0.10/32 port 53/UDP (DNS) in a NetworkPolicy that selects the Pod"},
      {"the rules of all policies together",
       {Policy("https-out", R"({"policyTypes": ["Egress"], "egress": [{"to": [{"ipBlock": {"cidr": "0.0.0.0/0"}}],
                                "ports": [{"protocol": "TCP", "port": 443}]}]})"),
        Policy("dns", R"({"podSelector": {}, "policyTypes": ["Ingress", "Egress"],
                          "egress": [{"to": [{"ipBlock": {"cidr": "10.96.0.0/12"}}],
                                      "ports": [{"protocol": "UDP", "port": 53}]}]})")},
       {Service(), DNS()},
       CheckStatus::kPass,
       "NetworkPolicy ns/https-out and NetworkPolicy ns/dns select " + pod +
           " and allow egress to the management service and DNS",
       ""},
      {"except and port range",
       {Policy("out", R"({"podSelector": {}, "policyTypes": ["Egress"],
                          "egress": [{"to": [{"ipBlock": {"cidr": "203.0.113.0/24", "except": ["203.0.113.10/32"]}},
                                             {"ipBlock": {"cidr": "198.51.100.0/25"}}],
                                      "ports": [{"port": 400, "endPort": 500}]}]})")},
       {Service(), Registry(), {"the API server", "198.51.100.200", 443, "TCP"}},
       CheckStatus::kFail,
       "NetworkPolicy ns/out selects " + pod +
           " and allows no egress to the management service (203.0.113.10:443/TCP); the API server "
           "(198.51.100.200:443/TCP)",
       "allow egress to 203.0.113.10/32 port 443/TCP (the management service) and 198.51.100.200/32 port 443/TCP "
       "(the API server) in a NetworkPolicy that selects the Pod"},
      {"IPv6, and an address of the other family",
       {Policy("v6", R"({"podSelector": {}, "policyTypes": ["Egress"],
                         "egress": [{"to": [{"ipBlock": {"cidr": "::/0", "except": ["2001:db9::/32"]}}]}]})")},
       {{"the management service", "2001:db8::10", 443, "TCP"},
        {"the image registry", "2001:db9::7", 443, "TCP"},
        {"the API server", "10.96.0.1", 443, "TCP"}},
       CheckStatus::kFail,
       "NetworkPolicy ns/v6 selects " + pod +
           " and allows no egress to the image registry ([2001:db9::7]:443/TCP); the API server (10.96.0.1:443/TCP)",
       "allow egress to 2001:db9::7/128 port 443/TCP (the image registry) and 10.96.0.1/32 port 443/TCP (the API "
       "server) in a NetworkPolicy that selects the Pod"},
      {"addresses not known",
       {Policy("out", R"({"podSelector": {}, "policyTypes": ["Egress"],
                          "egress": [{"to": [{"ipBlock": {"cidr": "0.0.0.0/0"}}], "ports": [{"port": 443}]},
                                     {"to": [{"ipBlock": {"cidr": "10.0.0.0/8"}}], "ports": [{"port": 6443}]}]})")},
       {{"the management service", "", 443, "TCP"}, {"the API server", "", 6443, "TCP"}, {"DNS", "", 53, "UDP"}},
       CheckStatus::kFail,
       "NetworkPolicy ns/out selects " + pod +
           " and allows no egress to DNS (port 53/UDP); cannot tell whether egress to the API server (port "
           "6443/TCP) is allowed: NetworkPolicy ns/out egress[1].to[0].ipBlock allows 10.0.0.0/8 but the address is "
           "not known",
       "allow egress to port 53/UDP of DNS in a NetworkPolicy that selects the Pod; verify that NetworkPolicy "
       "ns/out allows egress to the API server (port 6443/TCP)"},
      {"Pods by selector and a named port",
       {Policy("allow-dns", R"({"podSelector": {}, "policyTypes": ["Egress"],
          "egress": [{"to": [{"namespaceSelector": {"matchLabels": {"kubernetes.io/metadata.name": "kube-system"}},
                              "podSelector": {"matchLabels": {"k8s-app": "kube-dns"}}}],
                      "ports": [{"protocol": "UDP", "port": 53}]},
                     {"ports": [{"port": "https"}]}]})")},
       {DNS(), Service()},
       CheckStatus::kWarn,
       "cannot tell whether egress to DNS (10.96.0.10:53/UDP) is allowed: NetworkPolicy ns/allow-dns "
       "egress[0].to[0] selects Pods by namespaceSelector and podSelector; cannot tell whether egress to the "
       "management service (203.0.113.10:443/TCP) is allowed: NetworkPolicy ns/allow-dns egress[1].ports[0].port "
       "is the named port \"https\"",
       "verify that NetworkPolicy ns/allow-dns allows egress to DNS (10.96.0.10:53/UDP); verify that NetworkPolicy "
       "ns/allow-dns allows egress to the management service (203.0.113.10:443/TCP)"},
      {"a rule that allows settles what another leaves open",
       {Policy("allow-dns", kAllowDNS), Policy("all-out", R"({"policyTypes": ["Egress"], "egress": [{}]})")},
       {DNS()},
       CheckStatus::kPass,
       "NetworkPolicy ns/allow-dns and NetworkPolicy ns/all-out select " + pod + " and allow egress to DNS",
       ""},
      {"a selector that cannot be told",
       {Policy("odd", R"({"podSelector": {"matchExpressions": [{"key": "tier", "operator": "Near", "values": ["x"]}]},
                          "policyTypes": ["Egress"]})")},
       {Service()},
       CheckStatus::kWarn,
       "cannot tell whether NetworkPolicy ns/odd selects " + pod +
           ": its podSelector.matchExpressions[0] has the unknown operator \"Near\"",
       "verify whether NetworkPolicy ns/odd selects " + pod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check = CheckEgress("ns", AttachPodLabels(), c.policies, c.peers);
    // Id and title do not depend on the outcome, so they stand here and not in the table.
    EXPECT_EQ(check.id, "cluster.egress");
    EXPECT_EQ(check.title, "Egress of the attach's Pod");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.finding, c.finding);
    EXPECT_EQ(check.fix, c.fix);
  }
}

// A policy that denies all egress fails the check exactly when its podSelector selects the Pod.
TEST(CheckEgressTest, PodSelector) {
  struct Case {
    // The Pod has the name label and no other, so a requirement on "tier" meets an absent key:
    // NotIn and DoesNotExist hold for it, Exists does not. Labels and expressions must all hold,
    // so the right name together with tier=attach still does not select the Pod.
    std::string selector;
    bool selects;
  };
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"matchLabels": {"app.kubernetes.io/name": "zorn-bootstrapper"}})", true},
      {R"({"matchLabels": {"app.kubernetes.io/name": "web"}})", false},
      {R"({"matchLabels": {"app.kubernetes.io/name": "zorn-bootstrapper", "tier": "attach"}})", false},
      {R"({"matchExpressions": [{"key": "app.kubernetes.io/name", "operator": "In",
                                 "values": ["web", "zorn-bootstrapper"]}]})",
       true},
      {R"({"matchExpressions": [{"key": "app.kubernetes.io/name", "operator": "In", "values": ["web"]}]})", false},
      {R"({"matchExpressions": [{"key": "app.kubernetes.io/name", "operator": "NotIn", "values": ["web"]}]})", true},
      {R"({"matchExpressions": [{"key": "app.kubernetes.io/name", "operator": "NotIn",
                                 "values": ["zorn-bootstrapper"]}]})",
       false},
      {R"({"matchExpressions": [{"key": "tier", "operator": "NotIn", "values": ["attach"]}]})", true},
      {R"({"matchExpressions": [{"key": "app.kubernetes.io/name", "operator": "Exists"}]})", true},
      {R"({"matchExpressions": [{"key": "tier", "operator": "Exists"}]})", false},
      {R"({"matchExpressions": [{"key": "tier", "operator": "DoesNotExist"}]})", true},
      {R"({"matchExpressions": [{"key": "app.kubernetes.io/name", "operator": "DoesNotExist"}]})", false},
      // A requirement that fails decides, whatever the one that cannot be read would say.
      {R"({"matchLabels": {"app": "web"}, "matchExpressions": [{"key": "tier", "operator": "Near"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    // With policyTypes Egress and no egress rules the policy allows nothing, so it blocks the
    // service as soon as it selects the Pod. The selector is added from the case on the next line.
    json policy = Policy("deny-egress", R"({"policyTypes": ["Egress"]})");
    policy["spec"]["podSelector"] = json::parse(c.selector);
    Check check = CheckEgress("ns", AttachPodLabels(), std::vector<json>{policy}, {Service()});
    // An undecided selector gives kWarn and so fails the case whichever answer is expected. The
    // finding is printed because it tells what the check made of the selector.
    EXPECT_EQ(check.status, c.selects ? CheckStatus::kFail : CheckStatus::kPass) << check.finding;
  }
}

// What the API server sends is outside input: a field that cannot be read leaves undecided what it
// would decide, and names itself; it never decides a peer that the rest of the policy decides.
TEST(CheckEgressTest, UnreadableFieldsAreUndecided) {
  struct Case {
    std::string name;
    // The raw list item, since some cases are not what Policy builds: one is a plain string,
    // another has a string as its spec and no namespace in its metadata. The finding for the
    // latter still says ns/p, so it does not depend on the namespace in the item.
    json item;
    CheckStatus status;
    std::string finding;
    std::string fix;
  };
  const std::string pod = kPod;
  const std::string service = "the management service (203.0.113.10:443/TCP)";
  // Puts an egress value into a policy that selects the Pod and restricts its egress, so that
  // value is all that is left to decide. The text is spliced in as JSON, so it can be of a wrong
  // type, such as the object {"ports": []}.
  auto rule = [](const std::string& egress) {
    return Policy("p", R"({"podSelector": {}, "policyTypes": ["Egress"], "egress": )" + egress + "}");
  };
  auto rule_doubt = [&](const std::string& what) {
    return "cannot tell whether egress to " + service + " is allowed: NetworkPolicy ns/p " + what;
  };
  const std::string rule_fix = "verify that NetworkPolicy ns/p allows egress to " + service;
  // While it is open whether the policy selects the Pod, the finding speaks of the policy and
  // names no peer. The first case cannot use these strings: an item without a readable name is
  // called by its index in the list, ns/#0.
  const std::string selects_doubt = "cannot tell whether NetworkPolicy ns/p selects " + pod + ": ";
  const std::string selects_fix = "verify whether NetworkPolicy ns/p selects " + pod;
  // An unreadable field does not count as an absent one: a rule without "to" reaches any
  // destination, but a "to" that is an object, or an empty entry in it, leaves the peer undecided.
  // The ranges: /33 exceeds the 32 bits of an IPv4 address, 70000 exceeds 65535, endPort 80 lies
  // below port 443. The last two cases are decided all the same: a UDP entry cannot match a TCP
  // peer, so its port name does not matter, and the rule {} allows everything, whatever the "to"
  // before it says.
  const std::vector<Case> cases = {
      {"item not an object", json("deny"), CheckStatus::kWarn,
       "cannot tell whether NetworkPolicy ns/#0 selects " + pod + ": it is not an object",
       "verify whether NetworkPolicy ns/#0 selects " + pod},
      {"spec not an object", json{{"metadata", {{"name", "p"}}}, {"spec", "Egress"}}, CheckStatus::kWarn,
       selects_doubt + "its spec is not an object", selects_fix},
      {"podSelector a list", Policy("p", R"({"podSelector": [], "policyTypes": ["Egress"]})"), CheckStatus::kWarn,
       selects_doubt + "its podSelector is not an object", selects_fix},
      {"label value a number",
       Policy("p", R"({"podSelector": {"matchLabels": {"app.kubernetes.io/name": 1}}, "policyTypes": ["Egress"]})"),
       CheckStatus::kWarn, selects_doubt + "its podSelector.matchLabels is not a map of strings", selects_fix},
      {"expression without operator",
       Policy("p", R"({"podSelector": {"matchExpressions": [{"key": "tier"}]}, "policyTypes": ["Egress"]})"),
       CheckStatus::kWarn,
       selects_doubt + "its podSelector.matchExpressions[0] is not an object with a key and an operator", selects_fix},
      {"policyTypes a string", Policy("p", R"({"podSelector": {}, "policyTypes": "Egress"})"), CheckStatus::kWarn,
       "cannot tell whether NetworkPolicy ns/p restricts the Pod's egress: its policyTypes is not a list of strings",
       "verify whether NetworkPolicy ns/p restricts the Pod's egress"},
      {"egress an object", rule(R"({"ports": []})"), CheckStatus::kWarn, rule_doubt("egress is not a list"), rule_fix},
      {"rule a string", rule(R"(["all"])"), CheckStatus::kWarn, rule_doubt("egress[0] is not an object"), rule_fix},
      {"to an object", rule(R"([{"to": {}}])"), CheckStatus::kWarn, rule_doubt("egress[0].to is not a list"), rule_fix},
      {"to entry a string", rule(R"([{"to": ["any"]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].to[0] is not an object"), rule_fix},
      {"to entry empty", rule(R"([{"to": [{}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].to[0] names no destination"), rule_fix},
      {"prefix too long", rule(R"([{"to": [{"ipBlock": {"cidr": "203.0.113.0/33"}}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].to[0].ipBlock.cidr \"203.0.113.0/33\" is not a CIDR"), rule_fix},
      {"cidr a number", rule(R"([{"to": [{"ipBlock": {"cidr": 10}}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].to[0].ipBlock.cidr is not a CIDR"), rule_fix},
      {"except not a CIDR", rule(R"([{"to": [{"ipBlock": {"cidr": "203.0.113.0/24", "except": ["x"]}}]}])"),
       CheckStatus::kWarn, rule_doubt("egress[0].to[0].ipBlock.except[0] is not a CIDR"), rule_fix},
      {"ports an object", rule(R"([{"ports": {"port": 443}}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].ports is not a list"), rule_fix},
      {"protocol a number", rule(R"([{"ports": [{"protocol": 6, "port": 443}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].ports[0].protocol is not a string"), rule_fix},
      {"port out of range", rule(R"([{"ports": [{"port": 70000}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].ports[0].port 70000 is not a port number"), rule_fix},
      {"port negative", rule(R"([{"ports": [{"port": -443}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].ports[0].port -443 is not a port number"), rule_fix},
      {"port a bool", rule(R"([{"ports": [{"port": true}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].ports[0].port is not a number or a name"), rule_fix},
      {"endPort below port", rule(R"([{"ports": [{"port": 443, "endPort": 80}]}])"), CheckStatus::kWarn,
       rule_doubt("egress[0].ports[0].endPort is not a port number from 443 to 65535"), rule_fix},
      {"another protocol decides", rule(R"([{"ports": [{"protocol": "UDP", "port": "dns"}]}])"), CheckStatus::kFail,
       "NetworkPolicy ns/p selects " + pod + " and allows no egress to " + service,
       "allow egress to 203.0.113.10/32 port 443/TCP (the management service) in a NetworkPolicy that selects the "
       "Pod"},
      {"another rule allows", rule(R"([{"to": "x"}, {}])"), CheckStatus::kPass,
       "NetworkPolicy ns/p selects " + pod + " and allows egress to the management service", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check = CheckEgress("ns", AttachPodLabels(), std::vector<json>{c.item}, {Service()});
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.finding, c.finding);
    EXPECT_EQ(check.fix, c.fix);
  }
}

TEST(CheckEgressTest, Details) {
  // The third policy restricts no egress and so must be absent from the "policies" detail, which
  // joins the other two names with a comma in list order.
  const std::vector<json> policies = {
      Policy("https-out", R"({"podSelector": {}, "policyTypes": ["Egress"],
                              "egress": [{"to": [{"ipBlock": {"cidr": "0.0.0.0/0"}}], "ports": [{"port": 443}]}]})"),
      Policy("allow-dns", kAllowDNS),
      Policy("ingress", R"({"podSelector": {}, "policyTypes": ["Ingress"]})"),
  };
  const std::vector<EgressPeer> peers = {
      Service(), DNS(), {"the API server", "fd00::1", 6443, "TCP"}, {"the image registry", "", 443, "TCP"}};
  Check check = CheckEgress("ns", AttachPodLabels(), policies, peers);
  EXPECT_EQ(check.status, CheckStatus::kFail);
  const std::map<std::string, std::string> details = {
      {"policies", "https-out,allow-dns"},
      {"peer.0", "the management service 203.0.113.10:443/TCP: allowed"},
      {"peer.1", "DNS 10.96.0.10:53/UDP: undecided"},
      {"peer.2", "the API server [fd00::1]:6443/TCP: blocked"},
      {"peer.3", "the image registry port 443/TCP: allowed"},
  };
  // Whole maps are compared, so an extra key fails the test as a missing one does. Allowed peers
  // have their entry too, although a failing finding leaves them out.
  EXPECT_EQ(check.details, details);
}

TEST(CheckEgressTest, ListFailed) {
  const std::string message =
      "networkpolicies.networking.k8s.io is forbidden: User \"system:serviceaccount:ns:diagnose\" cannot list "
      "resource \"networkpolicies\" in API group \"networking.k8s.io\" in the namespace \"ns\"";
  // The error takes the place of the policy list. Without the list no peer can be called blocked,
  // so the check warns and does not fail. The fix, a grant of the list right, goes with the reason
  // Forbidden.
  Check check =
      CheckEgress("ns", AttachPodLabels(), base::Error(message).WithKubeReason("Forbidden", 403), {Service()});
  EXPECT_EQ(check.status, CheckStatus::kWarn);
  EXPECT_EQ(check.finding, "cannot list the NetworkPolicies of namespace ns: " + message);
  EXPECT_EQ(check.fix,
            "grant list on networkpolicies.networking.k8s.io in namespace ns to the diagnosis's ServiceAccount "
            "(deploy/diagnose/)");
  // Both keys stay when nothing could be read. The peer is undecided and not allowed, which keeps
  // a failed list apart from an empty one, where the check passes.
  const std::map<std::string, std::string> details = {
      {"policies", ""}, {"peer.0", "the management service 203.0.113.10:443/TCP: undecided"}};
  EXPECT_EQ(check.details, details);
}

TEST(AttachPodLabelsTest, TheLabelsOfTheJobsPod) {
  // These labels decide which policies count as selecting the Pod: an extra one could make a
  // selector match, a missing one could make it miss. Hence the comparison of the whole map.
  const std::map<std::string, std::string> labels = {{"app.kubernetes.io/name", "zorn-bootstrapper"}};
  EXPECT_EQ(AttachPodLabels(), labels);
}

}  // namespace
}  // namespace zorn::diagnose
