// Discovery of what the API server serves: its version, API groups and resources, and the REST
// mapping from group/version/kind to resource and scope.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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
  std::string singularName;
  bool namespaced = false;
  std::string kind;
  std::vector<std::string> verbs;
};

struct APIGroup {
  std::string name;  // empty for the core group
  std::vector<std::string> versions;  // "group/version" texts, preferred first
  std::string preferredVersion;
};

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
  explicit DiscoveryClient(std::shared_ptr<Transport> transport);

  // GET /version.
  base::Result<VersionInfo> ServerVersion(const base::Context& ctx);
  // The core group (from /api) followed by the groups of /apis.
  base::Result<std::vector<APIGroup>> ServerGroups(const base::Context& ctx);
  // The resources of one group version ("v1", "apps/v1"); subresources are left out.
  base::Result<std::vector<APIResource>> ServerResourcesForGroupVersion(const base::Context& ctx,
                                                                        const std::string& groupVersion);

 private:
  base::Result<nlohmann::json> GetJSON(const base::Context& ctx, const std::string& path);
  std::shared_ptr<Transport> transport_;
};

base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(std::shared_ptr<const RestConfig> config);

// Maps kinds to resources from discovery information read once. A kind that is not known
// triggers one fresh read (a custom resource defined since).
class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<DiscoveryClient> discovery);
  // Reads every group version the server serves.
  base::Status Load(const base::Context& ctx);
  base::Result<RESTMapping> Mapping(const base::Context& ctx, const GroupVersionKind& gvk);

 private:
  std::shared_ptr<DiscoveryClient> discovery_;
  std::mutex mu_;
  std::map<GroupVersionKind, RESTMapping> mappings_;
};

// Percent-encoding of one path segment or query value.
std::string EscapePathSegment(const std::string& s);
std::string EscapeQueryValue(const std::string& s);

}  // namespace zorn::kube
