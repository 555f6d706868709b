// In-process stand-ins for kube::Interface, shared by the unit tests.
//
// UnexpectedKubeClient fails every call with "unexpected call: <Method>"; a test derives from it
// and overrides only the calls it expects (or mocks them with gmock).
//
// MemoryKubeClient keeps objects in memory by apiVersion (group/version), kind, namespace and
// name, and answers the way the API server does: a missing object is NotFound
// (`configmaps "x" not found`), creating a present one is AlreadyExists. It logs every call, can
// fail chosen calls, and can hold chosen calls until the caller's context ends:
//
//   MemoryKubeClient kube;
//   kube.PutConfigMap(cm);                                       // cm.metadata names it
//   kube.Fail("GetSecret", Error("secrets is forbidden"));       // every GetSecret
//   kube.Fail("GetConfigMap", "ns/name", Error("boom"));         // one target only
//   kube.Block("GetConfigMap");                                  // waits for the context
//   ... run the code under test ...
//   kube.Count("GetSecret");  kube.Calls();  kube.Find("v1", "ConfigMap", "ns", "name");
//
// Targets in the log and in Fail(): "ns/name" for reads of namespaced objects, "name" for
// cluster-scoped ones, the continue token for lists, "<Kind> ns/name" (or "<Kind> name") for
// Create, and "ns/name" for events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/client.h"

namespace zorn::testfakes {

class UnexpectedKubeClient : public kube::Interface {
 public:
  base::Result<kube::ConfigMap> GetConfigMap(const base::Context& ctx, const std::string& ns,
                                             const std::string& name) override;
  base::Result<kube::Secret> GetSecret(const base::Context& ctx, const std::string& ns,
                                       const std::string& name) override;
  base::Result<nlohmann::json> GetNamespace(const base::Context& ctx, const std::string& name) override;
  base::Result<nlohmann::json> GetCustomResourceDefinition(const base::Context& ctx, const std::string& name) override;
  base::Result<kube::ListPage> ListNodes(const base::Context& ctx, const kube::ListOptions& opts) override;
  base::Result<kube::ListPage> ListStorageClasses(const base::Context& ctx, const kube::ListOptions& opts) override;
  base::Result<kube::VersionInfo> ServerVersion(const base::Context& ctx) override;
  base::Result<nlohmann::json> GetObject(const base::Context& ctx, const std::string& api_version,
                                         const std::string& kind, const std::string& ns,
                                         const std::string& name) override;
  base::Result<kube::ListPage> ListObjects(const base::Context& ctx, const std::string& api_version,
                                           const std::string& kind, const std::string& ns,
                                           const kube::ListOptions& opts) override;
  base::Result<nlohmann::json> Create(const base::Context& ctx, const nlohmann::json& object) override;
  kube::CreateAnswer CreateWithOptions(const base::Context& ctx, const nlohmann::json& object,
                                       const kube::CreateOptions& options) override;
  base::Result<nlohmann::json> GetEvent(const base::Context& ctx, const std::string& ns,
                                        const std::string& name) override;
  base::Result<nlohmann::json> CreateEvent(const base::Context& ctx, const std::string& ns,
                                           const nlohmann::json& event) override;
  base::Result<nlohmann::json> UpdateEvent(const base::Context& ctx, const std::string& ns,
                                           const nlohmann::json& event) override;

  // "unexpected call: <method>".
  static base::Error Unexpected(const std::string& method);
};

class MemoryKubeClient : public UnexpectedKubeClient {
 public:
  struct Call {
    std::string method;   // "GetConfigMap", "ListNodes", "Create", ...
    std::string target;   // see the header comment
    int64_t limit = 0;    // lists only
    nlohmann::json body;  // Create, CreateEvent and UpdateEvent: the object sent
  };

  // The version ServerVersion answers.
  kube::VersionInfo version{"1", "29", "v1.29.3", "", "", "", "", "", "", ""};

  // A bare object of the given type and name ("" namespace: cluster-scoped).
  static nlohmann::json Object(const std::string& api_version, const std::string& kind, const std::string& ns,
                               const std::string& name);

  // Stores the object, replacing one of the same apiVersion, kind, namespace and name.
  void Put(const nlohmann::json& object);
  // Stores the typed views as the API server holds them (data of Secrets and binaryData in Base64).
  void PutConfigMap(const kube::ConfigMap& cm);
  void PutSecret(const kube::Secret& secret);
  void Remove(const std::string& api_version, const std::string& kind, const std::string& ns, const std::string& name);
  std::optional<nlohmann::json> Find(const std::string& api_version, const std::string& kind, const std::string& ns,
                                     const std::string& name) const;

  // Calls of `method` (at `target`, when given) fail with `error` until cleared. A failure of
  // one target wins over one of the whole method.
  void Fail(const std::string& method, base::Error error);
  void Fail(const std::string& method, const std::string& target, base::Error error);
  void ClearFailures();
  // Calls of `method` are logged, then wait until their context ends and return its error, as a
  // request the server never answers.
  void Block(const std::string& method);

  std::vector<Call> Calls() const;
  int Count(const std::string& method) const;
  // Waits up to `timeout` until `method` has been called at least `n` times.
  bool WaitForCalls(const std::string& method, int n, std::chrono::milliseconds timeout) const;

  base::Result<kube::ConfigMap> GetConfigMap(const base::Context& ctx, const std::string& ns,
                                             const std::string& name) override;
  base::Result<kube::Secret> GetSecret(const base::Context& ctx, const std::string& ns,
                                       const std::string& name) override;
  base::Result<nlohmann::json> GetNamespace(const base::Context& ctx, const std::string& name) override;
  base::Result<nlohmann::json> GetCustomResourceDefinition(const base::Context& ctx, const std::string& name) override;
  base::Result<kube::ListPage> ListNodes(const base::Context& ctx, const kube::ListOptions& opts) override;
  base::Result<kube::ListPage> ListStorageClasses(const base::Context& ctx, const kube::ListOptions& opts) override;
  base::Result<kube::VersionInfo> ServerVersion(const base::Context& ctx) override;
  // Logged as "GetObject" at "<Kind> ns/name" and "ListObjects" at "<Kind> ns" (or "<Kind>").
  base::Result<nlohmann::json> GetObject(const base::Context& ctx, const std::string& api_version,
                                         const std::string& kind, const std::string& ns,
                                         const std::string& name) override;
  base::Result<kube::ListPage> ListObjects(const base::Context& ctx, const std::string& api_version,
                                           const std::string& kind, const std::string& ns,
                                           const kube::ListOptions& opts) override;
  base::Result<nlohmann::json> Create(const base::Context& ctx, const nlohmann::json& object) override;
  // Logged as "Create" or, for a dry run (which stores nothing), "CreateDryRun". The resource is
  // the kind's lower-case plural; the answer carries the warnings Warn() chose for its target.
  kube::CreateAnswer CreateWithOptions(const base::Context& ctx, const nlohmann::json& object,
                                       const kube::CreateOptions& options) override;
  base::Result<nlohmann::json> GetEvent(const base::Context& ctx, const std::string& ns,
                                        const std::string& name) override;
  base::Result<nlohmann::json> CreateEvent(const base::Context& ctx, const std::string& ns,
                                           const nlohmann::json& event) override;
  base::Result<nlohmann::json> UpdateEvent(const base::Context& ctx, const std::string& ns,
                                           const nlohmann::json& event) override;

  // Creates at `target` ("<Kind> ns/name") answer with this warning of the server.
  void Warn(const std::string& target, std::string text);

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;  // apiVersion, kind, ns, name

  // Logs the call; returns the failure chosen for it, or the context's error once a blocked
  // call's context ends.
  std::optional<base::Error> Enter(const base::Context& ctx, std::string method, std::string target, int64_t limit = 0,
                                   nlohmann::json body = nullptr);
  base::Result<nlohmann::json> Get(const Key& key);
  // A dry run answers as the store would and keeps nothing.
  base::Result<nlohmann::json> Store(const Key& key, const nlohmann::json& object, bool replace, bool dry_run = false);
  // The objects of one type; with `ns`, only those of that namespace.
  base::Result<kube::ListPage> List(const std::string& api_version, const std::string& kind,
                                    const kube::ListOptions& opts, const std::optional<std::string>& ns = std::nullopt);

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::map<Key, nlohmann::json> objects_;
  std::map<std::pair<std::string, std::string>, base::Error> failures_;  // (method, target or "")
  std::set<std::string> blocked_;
  std::map<std::string, std::vector<std::string>> warnings_;  // by Create target
  std::vector<Call> calls_;
};

}  // namespace zorn::testfakes
