// The resource types the fake API server knows: the built-in kinds of a plain cluster and the
// kinds of every CustomResourceDefinition stored in it. Discovery documents (/api, /apis,
// /api/v1, /apis/<group>/<version>) and the OpenAPI v3 documents kubectl reads before a create
// are made from this table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorn::testfakes {

struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, lower case
  bool operator==(const GroupVersionResource&) const = default;
};

struct ResourceType {
  std::string group;
  std::string version;
  std::string resource;
  std::string singular;
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  // Built-in kinds are served like the real server serves them: list items carry no apiVersion
  // and kind. Custom resources keep theirs.
  bool builtin = true;

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // "configmaps" for the core group, "deployments.apps" otherwise (as in error messages).
  std::string QualifiedResource() const { return group.empty() ? resource : resource + "." + group; }
  std::string ListKind() const { return kind + "List"; }
};

class ResourceRegistry {
 public:
  // The registry of a fresh cluster: core v1, apps, batch, rbac, storage, node, networking,
  // policy, scheduling, coordination, admissionregistration and apiextensions.
  static ResourceRegistry Builtin();

  void Add(ResourceType type);
  // Registers the kinds a CustomResourceDefinition declares (its served versions); replaces an
  // earlier registration of the same group and resource.
  void AddDefinition(const nlohmann::json& crd);
  // Drops what AddDefinition registered for a definition named `<plural>.<group>`.
  void RemoveDefinition(const std::string& crd_name);

  const ResourceType* ByResource(const std::string& group, const std::string& version,
                                 const std::string& resource) const;
  // Looks up a kind by "apiVersion" ("v1", "apps/v1") and kind.
  const ResourceType* ByKind(const std::string& api_version, const std::string& kind) const;

  nlohmann::json APIVersions(const std::string& server_address) const;
  nlohmann::json APIGroupList() const;
  std::optional<nlohmann::json> APIGroup(const std::string& group) const;
  std::optional<nlohmann::json> APIResourceList(const std::string& group, const std::string& version) const;
  // The aggregated discovery document (an APIGroupDiscoveryList of apidiscovery.k8s.io/`version`,
  // "v2" or "v2beta1") of the core group (`core`, as /api serves it) or of every other group (as
  // /apis serves it); versions in preference order.
  nlohmann::json AggregatedDiscovery(bool core, const std::string& version) const;
  // The OpenAPI v3 index ("paths" of "api/v1", "apis/<group>/<version>") and one document.
  nlohmann::json OpenAPIV3Index() const;
  std::optional<nlohmann::json> OpenAPIV3Document(const std::string& group, const std::string& version,
                                                  const std::string& server_version) const;

 private:
  struct Group {
    std::string name;
    std::vector<std::string> versions;  // preferred first
  };
  std::vector<Group> groups_;  // in registration order; the core group is not listed
  std::vector<ResourceType> types_;
};

}  // namespace zorn::testfakes
