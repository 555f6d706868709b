// An in-memory kube::Interface for unit tests: seeded objects, injected failures per call, and
// a log of every call with its paging options.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kube/client.h"

namespace zorn::testing {

// Each override calls Record first, so a call is logged even when it fails, and an injected
// failure wins over a seeded object. The mutex covers the call log and the failure lookup, but
// tests write the public fields without it, so fill them before other threads use the client.
class MemoryKube : public kube::Interface {
 public:
  struct Call {
    std::string op;    // "GetConfigMap", "ListNodes", ...
    std::string name;  // "ns/name", a name, or the continue token of a list
    int64_t limit = 0;
  };

  // Keyed by {namespace, name}, in that order.
  std::map<std::pair<std::string, std::string>, kube::ConfigMap> configMaps;
  std::map<std::pair<std::string, std::string>, kube::Secret> secrets;
  std::set<std::string> namespaces;
  std::set<std::string> crds;
  std::vector<nlohmann::json> nodes;
  std::vector<nlohmann::json> storageClasses;
  kube::VersionInfo version{"1", "29", "v1.29.3", "", "", "", "", "", ""};
  // Failures by "op" or "op:name" (e.g. "GetConfigMap:kesh-system-public/kesh-metadata").
  std::map<std::string, base::Error> failures;

  // Returns a copy made under the lock, so a caller can walk it while further calls are being
  // recorded.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Works on the copy from calls() and must not take mu_ itself: std::mutex is not recursive, so
  // locking here as well would deadlock.
  int Count(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls()) n += c.op == op;
    return n;
  }

  // Carries the reason and status code besides the text, for callers that decide by reason.
  static base::Error NotFound(const std::string& resource, const std::string& name) {
    return base::Error(resource + " \"" + name + "\" not found").WithKubeReason(kube::kReasonNotFound, 404);
  }
  // No override produces this by itself; a test stores it in `failures` to simulate missing
  // permissions.
  static base::Error Forbidden(const std::string& resource, const std::string& name) {
    return base::Error(resource + " \"" + name + "\" is forbidden: User \"system:serviceaccount:x:y\" cannot get "
                       "resource \"" + resource + "\"").WithKubeReason(kube::kReasonForbidden, 403);
  }

  void AddConfigMap(const std::string& ns, const std::string& name, std::map<std::string, std::string> data) {
    kube::ConfigMap cm;
    cm.metadata.name = name;
    cm.metadata.namespace_ = ns;
    cm.data = std::move(data);
    configMaps[{ns, name}] = cm;
  }

  base::Result<kube::ConfigMap> GetConfigMap(const base::Context&, const std::string& ns,
                                             const std::string& name) override {
    if (auto e = Record("GetConfigMap", ns + "/" + name)) return *e;
    auto it = configMaps.find({ns, name});
    if (it == configMaps.end()) return NotFound("configmaps", name);
    return it->second;
  }
  base::Result<kube::Secret> GetSecret(const base::Context&, const std::string& ns, const std::string& name) override {
    if (auto e = Record("GetSecret", ns + "/" + name)) return *e;
    auto it = secrets.find({ns, name});
    if (it == secrets.end()) return NotFound("secrets", name);
    return it->second;
  }
  base::Result<nlohmann::json> GetNamespace(const base::Context&, const std::string& name) override {
    if (auto e = Record("GetNamespace", name)) return *e;
    if (!namespaces.count(name)) return NotFound("namespaces", name);
    return nlohmann::json{{"metadata", {{"name", name}}}};
  }
  base::Result<nlohmann::json> GetCustomResourceDefinition(const base::Context&, const std::string& name) override {
    if (auto e = Record("GetCustomResourceDefinition", name)) return *e;
    if (!crds.count(name)) return NotFound("customresourcedefinitions.apiextensions.k8s.io", name);
    return nlohmann::json{{"metadata", {{"name", name}}}};
  }
  base::Result<kube::ListPage> ListNodes(const base::Context&, const kube::ListOptions& o) override {
    // The continue token serves as the call's name, so "ListNodes:page-10" in `failures` breaks
    // only the page that starts at offset 10, while plain "ListNodes" breaks them all.
    if (auto e = Record("ListNodes", o.continueToken, o.limit)) return *e;
    return Page(nodes, o);
  }
  base::Result<kube::ListPage> ListStorageClasses(const base::Context&, const kube::ListOptions& o) override {
    if (auto e = Record("ListStorageClasses", o.continueToken, o.limit)) return *e;
    return Page(storageClasses, o);
  }
  base::Result<kube::VersionInfo> ServerVersion(const base::Context&) override {
    if (auto e = Record("ServerVersion", "")) return *e;
    return version;
  }
  base::Result<nlohmann::json> Create(const base::Context&, const nlohmann::json& object) override {
    // Logged under the object's kind, or an empty name if it has none. The object is handed back
    // but not stored, so a later Get does not find it.
    if (auto e = Record("Create", object.value("kind", std::string()))) return *e;
    return object;
  }
  base::Result<nlohmann::json> GetEvent(const base::Context&, const std::string& ns, const std::string& name) override {
    if (auto e = Record("GetEvent", ns + "/" + name)) return *e;
    // Events are not kept, so even one just passed to CreateEvent is reported as not found.
    return NotFound("events", name);
  }
  base::Result<nlohmann::json> CreateEvent(const base::Context&, const std::string& ns,
                                           const nlohmann::json& event) override {
    if (auto e = Record("CreateEvent", ns)) return *e;
    return event;
  }
  base::Result<nlohmann::json> UpdateEvent(const base::Context&, const std::string& ns,
                                           const nlohmann::json& event) override {
    if (auto e = Record("UpdateEvent", ns)) return *e;
    return event;
  }

 private:
  // Logs the call and returns the injected failure, if there is one. The lookup tries "op:name"
  // before "op", so a failure for one object takes precedence over a general one for the same
  // operation.
  std::optional<base::Error> Record(const std::string& op, const std::string& name, int64_t limit = 0) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back({op, name, limit});
    auto it = failures.find(op + ":" + name);
    if (it == failures.end()) it = failures.find(op);
    if (it != failures.end()) return it->second;
    return std::nullopt;
  }
  // Pages of `o.limit` items; the continue token is the offset of the next page.
  static kube::ListPage Page(const std::vector<nlohmann::json>& all, const kube::ListOptions& o) {
    // Drops the five characters of "page-", so "page-10" starts at item 10. The token must be one
    // that an earlier page returned: stoul throws on text that is not a number, and an offset past
    // the end would give an invalid range.
    size_t start = o.continueToken.empty() ? 0 : std::stoul(o.continueToken.substr(5));
    // A limit of zero or less means everything from the start offset on.
    size_t end = o.limit > 0 ? std::min(all.size(), start + static_cast<size_t>(o.limit)) : all.size();
    kube::ListPage p;
    p.items.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
    // The token is set only while items remain. With 25 items and a limit of 10, the pages end at
    // 10, 20 and 25, and the third has an empty token, which ends the caller's loop.
    if (end < all.size()) p.continueToken = "page-" + std::to_string(end);
    return p;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace zorn::testing
