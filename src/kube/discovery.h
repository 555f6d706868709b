// Discovery of what the API server serves: its version, API groups and resources, and the REST
// mapping from group/version/kind to resource and scope.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/scheme.h"
#include "kube/transport.h"

namespace zorn::kube {

struct APIResource {
  std::string name;  // plural, e.g. "deployments"
  std::string singular_name;
  bool namespaced = false;
  std::string kind;
  std::vector<std::string> verbs;
};

struct APIGroup {
  std::string name;                   // empty for the core group
  std::vector<std::string> versions;  // "group/version" texts, preferred first
  std::string preferred_version;
};

// What /api and /apis say. A server that serves the aggregated form sends every group version
// with its resources in these two answers; otherwise only the group list is known and each group
// version's resources are read on their own.
struct DiscoveryDocument {
  std::vector<APIGroup> groups;  // the core group first
  bool aggregated = false;       // both answers were in the aggregated form
  // The resources of each group version ("v1", "apps/v1") the aggregated answers carried.
  std::map<std::string, std::vector<APIResource>> resources;
};

// The Accept header of /api and /apis: the aggregated form (v2, then v2beta1), then the legacy
// documents.
inline constexpr const char* kDiscoveryAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,"
    "application/json";

// Reads one aggregated discovery answer (an APIGroupDiscoveryList of v2 or v2beta1) into `out`;
// exposed for tests.
base::Status ParseAggregatedDiscovery(const nlohmann::json& list, DiscoveryDocument& out);

// The resource of a kind and whether its objects live in namespaces.
struct RESTMapping {
  GroupVersionKind gvk;
  std::string resource;
  bool namespaced = false;
  // "/api/v1" or "/apis/<group>/<version>".
  std::string BasePath() const;
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<http::Transport> transport);

  // GET /version.
  base::Result<VersionInfo> ServerVersion(const base::Context& ctx);
  // The core group (from /api) followed by the groups of /apis.
  base::Result<std::vector<APIGroup>> ServerGroups(const base::Context& ctx);
  // /api and /apis asked for in the aggregated form first: two requests whatever the server
  // answers.
  base::Result<DiscoveryDocument> ServerDiscovery(const base::Context& ctx);
  // The resources of one group version ("v1", "apps/v1"); subresources are left out.
  base::Result<std::vector<APIResource>> ServerResourcesForGroupVersion(const base::Context& ctx,
                                                                        const std::string& group_version);

 private:
  struct Answer {
    nlohmann::json body;
    bool aggregated = false;  // the Content-Type names an APIGroupDiscoveryList
    std::string date;         // the Date header
  };
  base::Result<Answer> Get(const base::Context& ctx, const std::string& path, const char* accept);
  base::Result<nlohmann::json> GetJSON(const base::Context& ctx, const std::string& path);
  std::shared_ptr<http::Transport> transport_;
};

base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(std::shared_ptr<const RESTConfig> config);

// Maps kinds to resources from discovery information read once. With the aggregated form every
// mapping arrives with the first read; otherwise a group version's resources are read the first
// time one of its kinds is asked for. A kind that is still not known triggers one fresh read (a
// custom resource defined since).
class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<DiscoveryClient> discovery);
  // Reads /api and /apis.
  base::Status Load(const base::Context& ctx);
  base::Result<RESTMapping> Mapping(const base::Context& ctx, const GroupVersionKind& gvk);

 private:
  std::optional<RESTMapping> Find(const GroupVersionKind& gvk);
  // Reads the resources of `gv` when the server serves it and they were not read yet.
  base::Status LoadGroupVersion(const base::Context& ctx, const GroupVersion& gv);
  void AddResources(const GroupVersion& gv, const std::vector<APIResource>& resources);

  std::shared_ptr<DiscoveryClient> discovery_;
  std::mutex mu_;
  std::map<GroupVersionKind, RESTMapping> mappings_;
  std::set<std::string> served_;  // "v1", "apps/v1": group versions the server lists
  std::set<std::string> loaded_;  // group versions whose resources were read
};

// Percent-encoding of one path segment or query value.
std::string EscapePathSegment(const std::string& s);
std::string EscapeQueryValue(const std::string& s);

}  // namespace zorn::kube
