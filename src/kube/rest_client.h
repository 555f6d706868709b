// The REST implementation of kube::Interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/client.h"
#include "kube/discovery.h"
#include "kube/scheme.h"
#include "kube/transport.h"

namespace zorn::kube {

class RESTClient : public Interface {
 public:
  RESTClient(std::shared_ptr<http::Transport> transport, std::shared_ptr<Scheme> scheme);

  // Reads the discovery information (once; later kinds unknown to it trigger one re-read).
  base::Status Init(const Context& ctx);

  Result<ConfigMap> GetConfigMap(const Context& ctx, const std::string& ns, const std::string& name) override;
  Result<Secret> GetSecret(const Context& ctx, const std::string& ns, const std::string& name) override;
  Result<nlohmann::json> GetNamespace(const Context& ctx, const std::string& name) override;
  Result<nlohmann::json> GetCustomResourceDefinition(const Context& ctx, const std::string& name) override;
  Result<ListPage> ListNodes(const Context& ctx, const ListOptions& opts) override;
  Result<ListPage> ListStorageClasses(const Context& ctx, const ListOptions& opts) override;
  Result<VersionInfo> ServerVersion(const Context& ctx) override;
  Result<nlohmann::json> GetObject(const Context& ctx, const std::string& api_version, const std::string& kind,
                                   const std::string& ns, const std::string& name) override;
  Result<ListPage> ListObjects(const Context& ctx, const std::string& api_version, const std::string& kind,
                               const std::string& ns, const ListOptions& opts) override;
  Result<nlohmann::json> Create(const Context& ctx, const nlohmann::json& object) override;
  CreateAnswer CreateWithOptions(const Context& ctx, const nlohmann::json& object,
                                 const CreateOptions& options) override;
  Result<nlohmann::json> GetEvent(const Context& ctx, const std::string& ns, const std::string& name) override;
  Result<nlohmann::json> CreateEvent(const Context& ctx, const std::string& ns, const nlohmann::json& event) override;
  Result<nlohmann::json> UpdateEvent(const Context& ctx, const std::string& ns, const nlohmann::json& event) override;

  const std::shared_ptr<Scheme>& GetScheme() const { return scheme_; }
  RESTMapper& Mapper() { return mapper_; }

 private:
  // One request at `base_path`/[namespaces/<ns>/]<resource>[/<name>][?query].
  // Written with designated initialisers; what a request does not name stays empty.
  struct Target {
    std::string base_path{};  // "/api/v1", "/apis/apps/v1"
    std::string ns{};
    std::string resource{};  // plural, for paths and messages
    std::string group{};     // for messages ("deployments.apps")
    std::string name{};
    std::string query{};
    bool list = false;  // a read of the whole collection
  };
  // `warnings`, when set, receives the texts of the answer's Warning headers.
  Result<nlohmann::json> Call(const Context& ctx, const std::string& method, const Target& t,
                              const std::string& body = std::string(), std::vector<std::string>* warnings = nullptr);
  Result<ListPage> List(const Context& ctx, Target t, const ListOptions& opts);
  // The target of the resource discovery maps `api_version`/`kind` to, in namespace `ns` (left out
  // for a cluster-scoped kind).
  Result<Target> TargetOf(const Context& ctx, const std::string& api_version, const std::string& kind,
                          const std::string& ns);

  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<Scheme> scheme_;
  std::shared_ptr<DiscoveryClient> discovery_;
  RESTMapper mapper_;
};

}  // namespace zorn::kube
