/*
 * Works out whether a series of objects, created one after another, fits the ResourceQuotas of
 * their namespaces. QuotaUsage turns one object into the amounts it adds, by quota resource name.
 * CheckQuotas keeps a running copy of each quota's limits and use, tests each object against the
 * use left by those before it, and stops at the first that does not fit. The order of the objects
 * therefore matters. A failure takes precedence over a namespace whose quotas could not be read,
 * and the figures per quota go into the details of whichever result is returned.
 */
#include "diagnose/quota_checks.h"

#include <set>

#include "diagnose/rights.h"
#include "diagnose/text.h"
#include "diagnose/json_members.h"

namespace zorn::diagnose {

namespace {

using nlohmann::json;

// A ResourceList ({"count/configmaps": "3"}); entries that are not quantities are left out.
std::map<std::string, kube::Quantity> ResourceList(const json* list) {
  std::map<std::string, kube::Quantity> out;
  // An absent list gives an empty map. As a quota's hard list that means no limit; as its used
  // list it means nothing has been counted yet.
  if (list == nullptr || !list->is_object()) return out;
  for (const auto& [name, value] : list->items()) {
    // Starts as an error so that a value that is neither a string nor an integer, such as a
    // boolean, is left out below.
    base::Result<kube::Quantity> q = base::Error("not a quantity");
    if (value.is_string()) {
      q = kube::Quantity::Parse(value.get<std::string>());
    } else if (value.is_number_integer()) {
      q = kube::Quantity::Parse(std::to_string(value.get<int64_t>()));
    }
    if (q.ok()) out.emplace(name, *q);
  }
  return out;
}

// "a=1,b=2" in name order, as the server prints a resource list.
std::string Printed(const std::map<std::string, kube::Quantity>& list) {
  // A std::map iterates in key order, so the names need no sorting.
  std::vector<std::string> parts;
  for (const auto& [name, q] : list) parts.push_back(name + "=" + q.String());
  return JoinText(parts, ",");
}

// Core resources that QuotaUsage counts under their bare name as well as under "count/<resource>".
constexpr const char* kCoreCounted[] = {
    "configmaps", "secrets", "services", "persistentvolumeclaims", "pods", "replicationcontrollers", "resourcequotas"};

// One quota being added up.
struct Tracked {
  std::string ns, name;
  // The limits stay as read, while the use grows with each object that CheckQuotas accepts.
  std::map<std::string, kube::Quantity> hard, used;
};

}  // namespace

std::map<std::string, kube::Quantity> QuotaUsage(const json& object, const std::string& group,
                                                 const std::string& resource) {
  std::map<std::string, kube::Quantity> usage;
  // Without a resource name nothing can be counted, and an object with empty usage passes any
  // quota.
  if (resource.empty()) return usage;
  const kube::Quantity one = kube::Quantity::MustParse("1");
  usage["count/" + resource + (group.empty() ? "" : "." + group)] = one;
  // The bare names and the Service figures apply to the core group, whose name is empty. A
  // resource of another group gets its count entry alone: "deployments" in "apps" gives just
  // "count/deployments.apps".
  if (!group.empty()) return usage;
  for (const char* counted : kCoreCounted) {
    if (resource == counted) usage[resource] = one;
  }
  if (resource == "services") {
    const json* spec = Member(object, "spec");
    const std::string type = spec != nullptr ? StringMember(*spec, "type") : "";
    const json* allocate = spec != nullptr ? Member(*spec, "allocateLoadBalancerNodePorts") : nullptr;
    // A LoadBalancer Service takes node ports unless allocateLoadBalancerNodePorts is an explicit
    // false; a missing or non-boolean value counts as true. For a NodePort Service the field plays
    // no part.
    const bool node_ports =
        type == "NodePort" ||
        (type == "LoadBalancer" && !(allocate != nullptr && allocate->is_boolean() && !allocate->get<bool>()));
    if (type == "LoadBalancer") usage["services.loadbalancers"] = one;
    const json* ports = spec != nullptr ? Member(*spec, "ports") : nullptr;
    if (node_ports && ports != nullptr && ports->is_array() && !ports->empty()) {
      // One node port per entry: a Service with ports 80 and 443 adds 2.
      usage["services.nodeports"] = kube::Quantity::MustParse(std::to_string(ports->size()));
    }
  }
  return usage;
}

Check CheckQuotas(const std::vector<QuotaObject>& objects, const std::vector<NamespaceQuotas>& namespaces) {
  std::vector<Tracked> tracked;
  std::vector<std::string> unread, namespaces_read, scoped;
  for (const NamespaceQuotas& n : namespaces) {
    // A namespace that could not be listed does not stop the check. The others are still judged,
    // and the unread one turns what would be a pass into a warning.
    if (!n.quotas.ok()) {
      unread.push_back("cannot list the ResourceQuotas of namespace " + n.ns + ": " + n.quotas.error().Text());
      continue;
    }
    namespaces_read.push_back(n.ns);
    for (const json& quota : *n.quotas) {
      const json* meta = Member(quota, "metadata");
      const json* spec = Member(quota, "spec");
      const json* status = Member(quota, "status");
      Tracked t{n.ns, meta != nullptr ? StringMember(*meta, "name") : "", {}, {}};
      if (spec != nullptr && (Member(*spec, "scopes") != nullptr || Member(*spec, "scopeSelector") != nullptr)) {
        scoped.push_back(n.ns + "/" + t.name);
        continue;
      }
      // The limits come from status.hard, not from the spec. A quota without a status keeps empty
      // maps and limits nothing here.
      if (status != nullptr) {
        t.hard = ResourceList(Member(*status, "hard"));
        t.used = ResourceList(Member(*status, "used"));
      }
      tracked.push_back(std::move(t));
    }
  }

  Check details;
  std::string failure, fix;
  for (size_t i = 0; i < objects.size() && failure.empty(); ++i) {
    const QuotaObject& object = objects[i];
    for (Tracked& quota : tracked) {
      if (quota.ns != object.ns) continue;
      std::map<std::string, kube::Quantity> requested, used, limited;
      std::vector<std::string> unknown;
      for (const auto& [name, amount] : object.usage) {
        auto hard = quota.hard.find(name);
        if (hard == quota.hard.end()) continue;
        auto now = quota.used.find(name);
        // A limited resource with no figure in used is not taken as zero; it is uncounted, and
        // that alone fails the object.
        if (now == quota.used.end()) {
          unknown.push_back(name);
          continue;
        }
        // Reaching the limit is allowed: with a limit of 3, a use of 2 plus 1 passes and a use of
        // 3 plus 1 fails.
        if ((now->second + amount).Compare(hard->second) > 0) {
          requested[name] = amount;
          used[name] = now->second;
          limited[name] = hard->second;
        }
      }
      // Comes before the overrun test, so a quota with both problems is reported as uncounted.
      if (!unknown.empty()) {
        failure = object.title + ": status unknown for quota: " + quota.name + ", resources: " + JoinText(unknown, ",");
        fix = "wait until the quota controller has counted ResourceQuota " + quota.ns + "/" + quota.name +
              " (its status.used names every resource of status.hard), then run the diagnosis again";
        break;
      }
      if (!requested.empty()) {
        failure = object.title + ": exceeded quota: " + quota.name + ", requested: " + Printed(requested) +
                  ", used: " + Printed(used) + ", limited: " + Printed(limited);
        std::vector<std::string> needed;
        size_t after = 0;
        // Counts the failing object too: with ten objects in one namespace and a failure at index
        // 7, the result is 3.
        for (size_t j = i; j < objects.size(); ++j) after += objects[j].ns == object.ns ? 1 : 0;
        for (const auto& [name, amount] : requested) needed.push_back(name);
        fix = "the attach stops at this object: raise " + JoinText(needed, ", ") + " in ResourceQuota " + quota.ns +
              "/" + quota.name + " (the manifest still creates " + std::to_string(after) + " objects in namespace " +
              object.ns + " from this one on), or remove unused objects from namespace " + object.ns;
        break;
      }
    }
    // The breaks above leave only the loop over quotas. Without this one the refused object would
    // still be added to the use below.
    if (!failure.empty()) break;
    for (Tracked& quota : tracked) {
      if (quota.ns != object.ns) continue;
      for (const auto& [name, amount] : object.usage) {
        // Reached only when every quota of the namespace has accepted the object, so each limited
        // resource already has a figure in used and the lookup creates none.
        if (quota.hard.count(name) > 0) quota.used[name].Add(amount);
      }
    }
  }
  // After a failure these figures cover the objects before the failing one. A "?" stands for a
  // limited resource without a counted use.
  for (const Tracked& quota : tracked) {
    std::vector<std::string> figures;
    for (const auto& [name, hard] : quota.hard) {
      auto used = quota.used.find(name);
      figures.push_back(name + "=" + (used == quota.used.end() ? std::string("?") : used->second.String()) + "/" +
                        hard.String());
    }
    details.With(quota.ns + "/" + quota.name, JoinText(figures, ","));
  }

  Check check;
  if (!failure.empty()) {
    check = Check::Fail(kQuotaID, kQuotaTitle, failure, fix);
  } else if (!unread.empty()) {
    const Right right = DiagnosisReads("").front();
    check = Check::Warn(kQuotaID, kQuotaTitle, JoinText(unread, "; "),
                        "give the diagnosis the right to " + DescribeRight(right) +
                            " with the component reads of "
                            "deploy/diagnose/, or grant it in " +
                            GrantingRole(right) + ": " + GrantingRule(right));
  } else {
    std::string finding;
    if (tracked.empty()) {
      finding = "no ResourceQuota limits the manifest's objects" +
                (namespaces_read.empty() ? std::string() : " in namespace " + JoinText(namespaces_read, ", "));
    } else {
      finding = std::to_string(objects.size()) + " objects fit the " + std::to_string(tracked.size()) +
                (tracked.size() == 1 ? " ResourceQuota" : " ResourceQuotas") + " of namespace " +
                JoinText(namespaces_read, ", ");
    }
    if (!scoped.empty()) finding += " (left out, with scopes that limit Pods only: " + JoinText(scoped, ", ") + ")";
    check = Check::Pass(kQuotaID, kQuotaTitle, finding);
  }
  // Fail, Warn and Pass each build a new Check, so the figures collected apart in `details` are
  // put in last.
  check.details = details.details;
  return check;
}

}  // namespace zorn::diagnose
