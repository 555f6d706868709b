/*
 * Evaluates the NetworkPolicies of a namespace against the Pod's labels and the peers it must
 * reach. Answers have three values, so malformed fields and selectors that cannot be resolved turn
 * into reasons for doubt instead of guesses. CheckEgress parses the peers, Restrictions keeps the
 * policies that do or may apply, and Decide runs the rules of each for one peer and merges the
 * answers into a verdict. The verdicts and the remaining doubts then choose between pass, warn and
 * fail. Intermediate records point into the caller's policies and peers, which must stay unchanged
 * meanwhile.
 */
#include "diagnose/egress_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "diagnose/text.h"
#include "diagnose/json_members.h"

namespace zorn::diagnose {
namespace {

using nlohmann::json;
using Labels = std::map<std::string, std::string>;

enum class Tri { kNo, kYes, kUnknown };

// A three-valued answer; `reasons` say what could not be told when it is kUnknown.
struct Answer {
  // A default Answer is a no. That is the neutral start for OrInto; a chain of AndInto has to
  // start from Yes().
  Tri value = Tri::kNo;
  std::vector<std::string> reasons;
};

Answer Yes() { return {Tri::kYes, {}}; }
Answer No() { return {Tri::kNo, {}}; }
Answer Unknown(std::string why) { return {Tri::kUnknown, {std::move(why)}}; }
Answer YesIf(bool yes) { return yes ? Yes() : No(); }

void AddReasons(std::vector<std::string>& to, const std::vector<std::string>& reasons) {
  for (const std::string& reason : reasons) {
    // Keeps the first-seen order and drops repeats, since several entries may raise the same
    // doubt.
    if (std::find(to.begin(), to.end(), reason) == to.end()) to.push_back(reason);
  }
}

// `all` and `next`: no when either is no, else unknown when either is unknown.
void AndInto(Answer& all, const Answer& next) {
  // A no already reached is final and a yes adds nothing, so neither changes `all`.
  if (all.value == Tri::kNo || next.value == Tri::kYes) return;
  if (next.value == Tri::kNo) {
    // Replacing the whole answer also drops the reasons gathered so far: yes, then unknown, then
    // no ends as a plain no, because the doubt no longer matters.
    all = No();
    return;
  }
  all.value = Tri::kUnknown;
  AddReasons(all.reasons, next.reasons);
}

// `any` or `next`: yes when either is yes, else unknown when either is unknown.
void OrInto(Answer& any, const Answer& next) {
  // The mirror image of AndInto: a yes is final and clears earlier doubts, and a no adds nothing.
  if (any.value == Tri::kYes || next.value == Tri::kNo) return;
  if (next.value == Tri::kYes) {
    any = Yes();
    return;
  }
  any.value = Tri::kUnknown;
  AddReasons(any.reasons, next.reasons);
}

std::string Indexed(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// A JSON value as the finding quotes it (invalid UTF-8 replaced, never thrown on).
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Bytes are in network order. An IPv4 address fills the first four and leaves the rest zero.
struct IP {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  int Bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IP> ParseIP(const std::string& text) {
  // inet_pton reads a C string and would stop at an embedded NUL, accepting an address with
  // trailing bytes after it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  IP ip;
  // A colon occurs in IPv6 text and not in dotted IPv4, so it picks the family. Text that is not
  // an address literal, such as a host name, gives nothing.
  ip.family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(ip.family, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

struct CIDR {
  IP base;
  int prefix = 0;
};

// "<address>/<prefix length>", IPv4 or IPv6.
std::optional<CIDR> ParseCIDR(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string digits = text.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below from overflowing. The digit test then
  // refuses signs, blanks and a second slash.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  CIDR cidr;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    cidr.prefix = cidr.prefix * 10 + (c - '0');
  }
  std::optional<IP> base = ParseIP(text.substr(0, slash));
  if (!base || cidr.prefix > base->Bits()) return std::nullopt;
  cidr.base = *base;
  return cidr;
}

bool Contains(const CIDR& cidr, const IP& ip) {
  if (cidr.base.family != ip.family) return false;
  const int whole = cidr.prefix / 8;
  if (std::memcmp(cidr.base.bytes.data(), ip.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = cidr.prefix % 8;
  // This return is also a bounds guard: with a /128 prefix `whole` is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (cidr.base.bytes[static_cast<size_t>(whole)] & mask) == (ip.bytes[static_cast<size_t>(whole)] & mask);
}

// A port number 1..65535; nothing for any other value.
std::optional<int> PortNumber(const json& value) {
  // The unsigned case is tested first because the library counts unsigned values as integers too;
  // reading at 64 bits before the range test keeps a huge number from wrapping into a valid port.
  // Floating-point numbers give nothing, even 443.0.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= 65535) return static_cast<int>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= 65535) return static_cast<int>(n);
  }
  return std::nullopt;
}

// One matchExpressions entry of the podSelector.
Answer ExpressionHolds(const json& expression, const std::string& path, const Labels& labels) {
  const json* key = Member(expression, "key");
  const json* op = Member(expression, "operator");
  if (key == nullptr || !key->is_string() || op == nullptr || !op->is_string()) {
    return Unknown(path + " is not an object with a key and an operator");
  }
  const std::string& name = op->get_ref<const std::string&>();
  // An operator outside these four makes the entry unknown, so that the final return can stand for
  // DoesNotExist.
  if (name != "In" && name != "NotIn" && name != "Exists" && name != "DoesNotExist") {
    return Unknown(path + " has the unknown operator " + base::Quote(name));
  }
  std::vector<std::string> values;
  // Values are read whatever the operator, so a malformed list makes even Exists unknown. A
  // missing list counts as empty: In then holds for no Pod and NotIn for each.
  if (const json* list = Member(expression, "values")) {
    if (!list->is_array()) return Unknown(path + ".values is not a list of strings");
    for (const json& value : *list) {
      if (!value.is_string()) return Unknown(path + ".values is not a list of strings");
      values.push_back(value.get<std::string>());
    }
  }
  auto label = labels.find(key->get_ref<const std::string&>());
  const bool has = label != labels.end();
  // A Pod without the label is not "in". NotIn therefore holds for it, as in Kubernetes: with key
  // app and value web, a Pod that lacks app fails In and meets NotIn.
  const bool in = has && std::find(values.begin(), values.end(), label->second) != values.end();
  if (name == "In") return YesIf(in);
  if (name == "NotIn") return YesIf(!in);
  if (name == "Exists") return YesIf(has);
  return YesIf(!has);
}

// Whether the podSelector (nullptr: none, which selects every Pod) selects `labels`.
Answer SelectsLabels(const json* selector, const Labels& labels) {
  if (selector == nullptr) return Yes();
  if (!selector->is_object()) return Unknown("its podSelector is not an object");
  // Starts from yes because all requirements must hold; a selector with neither field keeps that
  // and selects each Pod.
  Answer all = Yes();
  if (const json* match = Member(*selector, "matchLabels")) {
    if (!match->is_object()) {
      // Evaluation goes on after a malformed part, because a later label that clearly does not
      // match still settles the answer as no.
      AndInto(all, Unknown("its podSelector.matchLabels is not a map of strings"));
    } else {
      for (const auto& [key, value] : match->items()) {
        if (!value.is_string()) {
          AndInto(all, Unknown("its podSelector.matchLabels is not a map of strings"));
          continue;
        }
        auto label = labels.find(key);
        AndInto(all, YesIf(label != labels.end() && label->second == value.get_ref<const std::string&>()));
      }
    }
  }
  if (const json* expressions = Member(*selector, "matchExpressions")) {
    const std::string path = "its podSelector.matchExpressions";
    if (!expressions->is_array()) {
      AndInto(all, Unknown(path + " is not a list"));
    } else {
      for (size_t i = 0; i < expressions->size(); ++i) {
        AndInto(all, ExpressionHolds((*expressions)[i], Indexed(path, i), labels));
      }
    }
  }
  return all;
}

// Whether a policy with `spec` restricts egress: policyTypes holds "Egress", or (policyTypes
// unset, as the API server defaults it) the policy has egress rules.
Answer RestrictsEgress(const json& spec) {
  const json* types = Member(spec, "policyTypes");
  // An empty policyTypes list is treated like a missing one and falls through to the test of the
  // egress rules.
  if (types != nullptr && !(types->is_array() && types->empty())) {
    if (!types->is_array()) return Unknown("its policyTypes is not a list of strings");
    bool unreadable = false;
    for (const json& type : *types) {
      if (!type.is_string()) {
        // A bad entry does not end the loop, as a later "Egress" settles the question: [5,
        // "Egress"] is a yes, [5, "Ingress"] is unknown.
        unreadable = true;
      } else if (type.get_ref<const std::string&>() == "Egress") {
        return Yes();
      }
    }
    return unreadable ? Unknown("its policyTypes is not a list of strings") : No();
  }
  const json* egress = Member(spec, "egress");
  if (egress == nullptr) return No();
  if (!egress->is_array()) return Unknown("its egress is not a list");
  // With policyTypes unset, an empty egress list does not restrict. With "Egress" listed, the same
  // empty list does, and PolicyAllows then finds no rule that lets anything through.
  return YesIf(!egress->empty());
}

// A peer and its address, parsed (nothing when it is not known).
struct Target {
  // A reference to the caller's peer, so a Target must not outlive the vector it was made from.
  const EgressPeer& peer;
  std::optional<IP> ip;
};

Answer BlockMatches(const json& block, const std::string& path, const Target& target) {
  const json* text = Member(block, "cidr");
  if (!block.is_object() || text == nullptr || !text->is_string()) return Unknown(path + ".cidr is not a CIDR");
  const std::string& cidr_text = text->get_ref<const std::string&>();
  std::optional<CIDR> cidr = ParseCIDR(cidr_text);
  if (!cidr) return Unknown(path + ".cidr " + base::Quote(cidr_text) + " is not a CIDR");
  // An address outside the block is a no before the exceptions are read, so a malformed exception
  // matters just for addresses within the block.
  if (target.ip && !Contains(*cidr, *target.ip)) return No();
  std::vector<CIDR> excepts;
  if (const json* list = Member(block, "except")) {
    if (!list->is_array()) return Unknown(path + ".except is not a list");
    for (size_t i = 0; i < list->size(); ++i) {
      const json& entry = (*list)[i];
      std::optional<CIDR> except = entry.is_string() ? ParseCIDR(entry.get<std::string>()) : std::nullopt;
      // All exceptions are parsed before one is applied; an unreadable one might cover the
      // address, so the result stays unknown.
      if (!except) return Unknown(Indexed(path + ".except", i) + " is not a CIDR");
      excepts.push_back(*except);
    }
  }
  if (!target.ip) {
    // Without an address, a block is taken to match when its prefix is 0 and it has no exceptions;
    // a narrower block cannot be decided.
    if (cidr->prefix == 0 && excepts.empty()) return Yes();
    return Unknown(path + " allows " + cidr_text + " but the address is not known");
  }
  for (const CIDR& except : excepts) {
    if (Contains(except, *target.ip)) return No();
  }
  return Yes();
}

// One entry of a rule's `to`: an ipBlock decides by the address; the selectors name Pods, which
// this check does not resolve.
Answer PeerMatches(const json& entry, const std::string& path, const Target& target) {
  if (!entry.is_object()) return Unknown(path + " is not an object");
  std::vector<std::string> selectors;
  if (Member(entry, "namespaceSelector") != nullptr) selectors.emplace_back("namespaceSelector");
  if (Member(entry, "podSelector") != nullptr) selectors.emplace_back("podSelector");
  const json* block = Member(entry, "ipBlock");
  // The API does not permit an ipBlock beside a selector in one peer, so the entry is not
  // interpreted.
  if (block != nullptr && !selectors.empty()) return Unknown(path + " has an ipBlock and a selector");
  // Even an empty selector ends here as unknown, since nothing tells whether the peer's address
  // belongs to a Pod that it selects.
  if (!selectors.empty()) return Unknown(path + " selects Pods by " + JoinText(selectors, " and "));
  if (block == nullptr) return Unknown(path + " names no destination");
  return BlockMatches(*block, path + ".ipBlock", target);
}

Answer PortMatches(const json& entry, const std::string& path, const EgressPeer& peer) {
  if (!entry.is_object()) return Unknown(path + " is not an object");
  // TCP is the protocol that Kubernetes assumes when the field is missing.
  std::string protocol = "TCP";
  if (const json* value = Member(entry, "protocol")) {
    if (!value->is_string()) return Unknown(path + ".protocol is not a string");
    protocol = value->get<std::string>();
  }
  // The protocol is compared before the port is read, so an entry for another protocol is a clear
  // no even when its port is malformed or named.
  if (protocol != peer.protocol) return No();
  const json* port = Member(entry, "port");
  const json* end_port = Member(entry, "endPort");
  // An entry without a port covers all ports of its protocol, but an endPort needs a port to start
  // from.
  if (port == nullptr) return end_port == nullptr ? Yes() : Unknown(path + ".endPort comes without a port");
  // A named port is resolved by the destination Pod's container ports, which are not at hand.
  if (port->is_string()) return Unknown(path + ".port is the named port " + base::Quote(port->get<std::string>()));
  if (!port->is_number()) return Unknown(path + ".port is not a number or a name");
  std::optional<int> first = PortNumber(*port);
  if (!first) return Unknown(path + ".port " + Dump(*port) + " is not a port number");
  // Without an endPort the range is the single port. With port 8000 and endPort 8100, a peer on
  // 8080 matches; without the endPort it does not.
  int last = *first;
  if (end_port != nullptr) {
    std::optional<int> end = end_port->is_number() ? PortNumber(*end_port) : std::nullopt;
    if (!end || *end < *first) {
      return Unknown(path + ".endPort is not a port number from " + std::to_string(*first) + " to 65535");
    }
    last = *end;
  }
  return YesIf(peer.port >= *first && peer.port <= last);
}

Answer RuleAllows(const json& rule, const std::string& path, const Target& target) {
  if (!rule.is_object()) return Unknown(path + " is not an object");
  // A missing or empty `to` list means every destination, and the same goes for `ports`, so both
  // start from yes.
  Answer to = Yes();
  if (const json* list = Member(rule, "to")) {
    if (!list->is_array()) {
      to = Unknown(path + ".to is not a list");
    } else if (!list->empty()) {
      // With entries present one match is enough, so the search starts from no and each entry is
      // merged with OrInto.
      to = No();
      for (size_t i = 0; i < list->size(); ++i) OrInto(to, PeerMatches((*list)[i], Indexed(path + ".to", i), target));
    }
  }
  Answer ports = Yes();
  if (const json* list = Member(rule, "ports")) {
    if (!list->is_array()) {
      ports = Unknown(path + ".ports is not a list");
    } else if (!list->empty()) {
      ports = No();
      for (size_t i = 0; i < list->size(); ++i) {
        OrInto(ports, PortMatches((*list)[i], Indexed(path + ".ports", i), target.peer));
      }
    }
  }
  // Both halves must hold, so a clear no on the ports overrides doubt about the destination: a
  // rule for Pods by selector on 53/UDP is a plain no for a 443/TCP peer.
  AndInto(to, ports);
  return to;
}

// Whether any egress rule of `spec` allows the peer; no rules allow nothing.
Answer PolicyAllows(const json& spec, const Target& target) {
  const json* rules = Member(spec, "egress");
  if (rules == nullptr) return No();
  if (!rules->is_array()) return Unknown("egress is not a list");
  Answer any = No();
  // A single rule that surely allows the peer wipes out the doubts raised by the other rules.
  for (size_t i = 0; i < rules->size(); ++i) OrInto(any, RuleAllows((*rules)[i], Indexed("egress", i), target));
  return any;
}

// A policy that restricts the Pod's egress, or may.
struct Restriction {
  std::string name;
  std::string title;           // "NetworkPolicy <ns>/<name>"
  // Points into the caller's JSON list, which has to outlive the restriction.
  const json* spec = nullptr;  // nullptr when it cannot be read
  bool certain = true;         // it selects the Pod and restricts its egress for sure
  std::string doubt;           // when not certain: what cannot be told
  std::string verification;    // when not certain: what to verify
};

// "a", "a and b", "a, b and c".
std::string JoinAnd(const std::vector<std::string>& parts) {
  // The size test also protects the range below, as end() - 1 is undefined for an empty vector.
  if (parts.size() <= 1) return JoinText(parts, "");
  return JoinText(std::vector<std::string>(parts.begin(), parts.end() - 1), ", ") + " and " + parts.back();
}

std::string LabelsText(const Labels& labels) {
  if (labels.empty()) return "no labels";
  std::vector<std::string> pairs;
  for (const auto& [key, value] : labels) pairs.push_back(key + "=" + value);
  return JoinText(pairs, ",");
}

// "203.0.113.10:443/TCP", "[2001:db8::1]:443/TCP"; "port 443/TCP" when the address is not known.
std::string Endpoint(const EgressPeer& peer) {
  const std::string port = std::to_string(peer.port) + "/" + peer.protocol;
  if (peer.address.empty()) return "port " + port;
  return base::JoinHostPort(peer.address, std::to_string(peer.port)) + "/" + peer.protocol;
}

// What a policy must allow for the peer: "203.0.113.10/32 port 443/TCP (the management service)".
std::string AllowTarget(const Target& target) {
  const std::string port = std::to_string(target.peer.port) + "/" + target.peer.protocol;
  if (!target.ip) return "port " + port + " of " + target.peer.name;
  // The address is suggested as a single-host block: /32 for IPv4, /128 for IPv6.
  return target.peer.address + "/" + std::to_string(target.ip->Bits()) + " port " + port + " (" + target.peer.name +
         ")";
}

// The policies of the list that restrict the Pod's egress for sure, and those that may.
std::vector<Restriction> Restrictions(const std::string& ns, const Labels& labels, const std::vector<json>& policies) {
  const std::string pod = "the Pod (" + LabelsText(labels) + ")";
  std::vector<Restriction> out;
  for (size_t i = 0; i < policies.size(); ++i) {
    const json& item = policies[i];
    Restriction r;
    // The position in the list stands in for a name that is missing, empty or not a string, so the
    // report can still point at the policy.
    r.name = "#" + std::to_string(i);
    if (const json* metadata = Member(item, "metadata")) {
      const json* name = Member(*metadata, "name");
      if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        r.name = name->get<std::string>();
      }
    }
    r.title = "NetworkPolicy " + ns + "/" + r.name;
    r.spec = Member(item, "spec");
    Answer selects;
    // Starts as unknown, not as the default no, so that a policy whose spec cannot be read passes
    // the filter below and is reported as a doubt.
    Answer restricts = {Tri::kUnknown, {}};
    if (!item.is_object()) {
      selects = Unknown("it is not an object");
    } else if (r.spec == nullptr) {
      continue;  // no spec: no policyTypes and no egress rules
    } else if (!r.spec->is_object()) {
      selects = Unknown("its spec is not an object");
      // Clearing the pointer tells Decide that there are no rules to evaluate.
      r.spec = nullptr;
    } else {
      selects = SelectsLabels(Member(*r.spec, "podSelector"), labels);
      restricts = RestrictsEgress(*r.spec);
    }
    // One clear no is enough to drop the policy, even when the other question is open: a policy
    // that surely restricts no egress is irrelevant whichever Pods it selects.
    if (selects.value == Tri::kNo || restricts.value == Tri::kNo) continue;
    // When both questions are open, just the doubt about the selection is reported.
    if (selects.value == Tri::kUnknown) {
      r.certain = false;
      r.doubt = "cannot tell whether " + r.title + " selects " + pod + ": " + JoinText(selects.reasons, ", ");
      r.verification = "verify whether " + r.title + " selects " + pod;
    } else if (restricts.value == Tri::kUnknown) {
      r.certain = false;
      r.doubt = "cannot tell whether " + r.title + " restricts the Pod's egress: " + JoinText(restricts.reasons, ", ");
      r.verification = "verify whether " + r.title + " restricts the Pod's egress";
    }
    out.push_back(std::move(r));
  }
  return out;
}

enum class Verdict { kAllowed, kBlocked, kUndecided };

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAllowed:
      return "allowed";
    case Verdict::kBlocked:
      return "blocked";
    case Verdict::kUndecided:
      break;
  }
  return "undecided";
}

struct PeerVerdict {
  Verdict verdict = Verdict::kAllowed;
  std::vector<std::string> reasons;   // undecided: what cannot be told, each naming its policy
  std::vector<std::string> doubtful;  // undecided: the titles of the policies that may allow it
};

// The peer is allowed when a policy that applies for sure allows it, or when none does and every
// policy that may apply allows it; blocked when one applies for sure and none allows it or may.
PeerVerdict Decide(const std::vector<Restriction>& restrictions, const Target& target) {
  // Policies add up in Kubernetes: once one applies, traffic passes if at least one of those that
  // apply allows it. The four flags gather what that rule needs in a single pass.
  bool any_certain = false;
  bool certain_allows = false;
  bool all_allow = true;
  bool all_refuse = true;
  PeerVerdict out;
  for (const Restriction& r : restrictions) {
    // A policy without a readable spec counts as allowing nothing. It is never certain, so it can
    // prevent a sure "allowed" but cannot block by itself.
    const Answer allows = r.spec != nullptr ? PolicyAllows(*r.spec, target) : No();
    any_certain = any_certain || r.certain;
    certain_allows = certain_allows || (r.certain && allows.value == Tri::kYes);
    all_allow = all_allow && allows.value == Tri::kYes;
    all_refuse = all_refuse && allows.value == Tri::kNo;
    // Reasons are gathered from unknown answers alone, so a peer can end undecided with none: a
    // certain policy refuses it and an uncertain one allows it.
    if (allows.value != Tri::kUnknown) continue;
    out.doubtful.push_back(r.title);
    for (const std::string& reason : allows.reasons) AddReasons(out.reasons, {r.title + " " + reason});
  }
  // If no policy surely applies, the peer is allowed when all of them allow it, since it then gets
  // through whether they apply or not.
  if (certain_allows || (!any_certain && all_allow)) {
    out.verdict = Verdict::kAllowed;
  } else if (any_certain && all_refuse) {
    out.verdict = Verdict::kBlocked;
  } else {
    out.verdict = Verdict::kUndecided;
  }
  return out;
}

// "<name> (<endpoint>)".
std::string Described(const EgressPeer& peer) { return peer.name + " (" + Endpoint(peer) + ")"; }

}  // namespace

std::map<std::string, std::string> AttachPodLabels() { return {{kAttachPodLabelKey, kAttachPodLabelValue}}; }

Check CheckEgress(const std::string& ns, const std::map<std::string, std::string>& pod_labels,
                  const base::Result<std::vector<nlohmann::json>>& policies, const std::vector<EgressPeer>& peers) {
  std::vector<Target> targets;
  // Keeps the order of `peers`, so that verdict i belongs to peer i in the details.
  for (const EgressPeer& peer : peers) targets.push_back({peer, ParseIP(peer.address)});
  // Each outcome passes through here to get the same detail keys. `verdicts` needs one entry per
  // peer, because it is indexed by the peer's position.
  auto with_details = [&](Check check, const std::vector<std::string>& names, const std::vector<Verdict>& verdicts) {
    check.With("policies", JoinText(names, ","));
    for (size_t i = 0; i < peers.size(); ++i) {
      check.With("peer." + std::to_string(i),
                 peers[i].name + " " + Endpoint(peers[i]) + ": " + VerdictName(verdicts[i]));
    }
    return check;
  };

  // A list that could not be read proves nothing about egress, so this is a warning with each peer
  // undecided.
  if (!policies.ok()) {
    return with_details(
        Check::Warn(kEgressID, kEgressTitle,
                    "cannot list the NetworkPolicies of namespace " + ns + ": " + policies.error().Text(),
                    "grant list on networkpolicies.networking.k8s.io in namespace " + ns +
                        " to the diagnosis's ServiceAccount (deploy/diagnose/)"),
        {}, std::vector<Verdict>(peers.size(), Verdict::kUndecided));
  }

  const std::vector<Restriction> restrictions = Restrictions(ns, pod_labels, *policies);
  // With no policy that does or may restrict egress, Kubernetes lets all of it through. From here
  // on there is at least one restriction.
  if (restrictions.empty()) {
    std::string finding = "no NetworkPolicy of namespace " + ns + " restricts the Pod's egress";
    if (const size_t n = policies->size(); n > 0) {
      finding += " (" + std::to_string(n) + (n == 1 ? " NetworkPolicy" : " NetworkPolicies") + " read)";
    }
    return with_details(Check::Pass(kEgressID, kEgressTitle, finding), {},
                        std::vector<Verdict>(peers.size(), Verdict::kAllowed));
  }

  std::vector<std::string> names;
  std::vector<std::string> titles;
  std::vector<std::string> finding;
  std::vector<std::string> fix;
  for (const Restriction& r : restrictions) {
    // Names and titles come from the policies that surely apply; the uncertain ones appear through
    // their doubts further down.
    if (r.certain) {
      names.push_back(r.name);
      titles.push_back(r.title);
    }
  }
  std::vector<Verdict> verdicts;
  std::vector<std::string> blocked;
  std::vector<std::string> to_allow;
  std::vector<std::string> doubts;
  std::vector<std::string> verifications;
  for (const Target& target : targets) {
    PeerVerdict decided = Decide(restrictions, target);
    verdicts.push_back(decided.verdict);
    if (decided.verdict == Verdict::kBlocked) {
      blocked.push_back(Described(target.peer));
      // An undecided peer without reasons is skipped here, because its doubt is whether a policy
      // applies, and the loop over uncertain restrictions below reports that once.
      to_allow.push_back(AllowTarget(target));
    } else if (decided.verdict == Verdict::kUndecided && !decided.reasons.empty()) {
      doubts.push_back("cannot tell whether egress to " + Described(target.peer) +
                       " is allowed: " + JoinText(decided.reasons, ", "));
      verifications.push_back("verify that " + JoinText(decided.doubtful, " or ") + " allows egress to " +
                              Described(target.peer));
    }
  }
  // The sentence built here is used in two cases, a blocked peer or no finding at all. Both imply
  // at least one certain policy, so `titles` is not empty when it is shown.
  const bool one = titles.size() == 1;
  const std::string who =
      JoinAnd(titles) + (one ? " selects" : " select") + " the Pod (" + LabelsText(pod_labels) + ") and ";
  if (!blocked.empty()) {
    finding.push_back(who + (one ? "allows" : "allow") + " no egress to " + JoinText(blocked, "; "));
    fix.push_back("allow egress to " + JoinAnd(to_allow) + " in a NetworkPolicy that selects the Pod");
  }
  // An uncertain policy is reported even if every peer came out as allowed, which makes the check
  // at least a warning.
  for (const Restriction& r : restrictions) {
    if (r.certain) continue;
    finding.push_back(r.doubt);
    fix.push_back(r.verification);
  }
  finding.insert(finding.end(), doubts.begin(), doubts.end());
  fix.insert(fix.end(), verifications.begin(), verifications.end());

  // No finding means that every restriction is certain, none blocks a peer and no rule left a
  // doubt, so each peer is allowed.
  if (finding.empty()) {
    std::vector<std::string> reached;
    for (const EgressPeer& peer : peers) reached.push_back(peer.name);
    std::string text = reached.empty() ? who + (one ? "restricts" : "restrict") + " its egress"
                                       : who + (one ? "allows" : "allow") + " egress to " + JoinAnd(reached);
    return with_details(Check::Pass(kEgressID, kEgressTitle, text), names, verdicts);
  }
  // A failure takes at least one peer that is surely blocked. Doubts alone give a warning, and
  // next to a blocked peer they follow it in the same text.
  Check check = blocked.empty() ? Check::Warn(kEgressID, kEgressTitle, JoinText(finding, "; "), JoinText(fix, "; "))
                                : Check::Fail(kEgressID, kEgressTitle, JoinText(finding, "; "), JoinText(fix, "; "));
  return with_details(std::move(check), names, verdicts);
}

}  // namespace zorn::diagnose
