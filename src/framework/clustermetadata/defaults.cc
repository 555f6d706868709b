// The collaborators of the discovery that talk to the cluster.
#include <utility>

#include "base/status_macros.h"
#include "framework/clustermetadata/metadata.h"
#include "kube/discovery.h"
#include "kube/pod_namespace.h"
#include "kube/scheme.h"

namespace zorn::framework::clustermetadata {

namespace {

// The server version as any reader of it (a discovery client, a Kubernetes client) tells it.
template <typename Reader>
class VersionOf : public ServerVersionInterface {
 public:
  // Holds a share of the reader, so the adapter can outlive the caller's own pointer. A template
  // serves because the readers need only a ServerVersion(ctx) method, not a common base class.
  explicit VersionOf(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  base::Result<kube::VersionInfo> ServerVersion(const base::Context& ctx) override { return r_->ServerVersion(ctx); }

 private:
  std::shared_ptr<Reader> r_;
};

}  // namespace

std::shared_ptr<ServerVersionInterface> ServerVersionOf(std::shared_ptr<kube::Interface> client) {
  return std::make_shared<VersionOf<kube::Interface>>(std::move(client));
}

base::Result<std::shared_ptr<ServerVersionInterface>> NewServerVersionClient(
    std::shared_ptr<const kube::RESTConfig> config) {
  ZORN_ASSIGN_OR_RETURN(auto discovery, kube::NewDiscoveryClient(std::move(config)));
  return std::shared_ptr<ServerVersionInterface>(
      std::make_shared<VersionOf<kube::DiscoveryClient>>(std::move(discovery)));
}

// Makes the discovery run on a client the caller already has. The same client answers the object
// reads and the server version, so both describe one cluster. The lambdas hold shares of it, which
// keeps it alive as long as the returned Dependencies or a copy of them.
Dependencies SharedClientDependencies(const std::shared_ptr<kube::Interface>& client,
                                      std::shared_ptr<const base::Environment> env) {
  Dependencies d;
  // The context and the REST config are ignored, so the config passed to the discovery has no
  // influence on which cluster is read. Classify still rejects a null one.
  d.new_client = [client](const base::Context&, const std::shared_ptr<const kube::RESTConfig>&)
      -> base::Result<std::shared_ptr<kube::Interface>> { return client; };
  d.new_discovery = [client](const std::shared_ptr<const kube::RESTConfig>&)
      -> base::Result<std::shared_ptr<ServerVersionInterface>> { return ServerVersionOf(client); };
  // The environment is dereferenced when the namespace is asked for, not here, so `env` must be
  // non-null.
  d.pod_namespace = [env = std::move(env)]() { return kube::GetPodNamespace(*env); };
  return d;
}

// Makes the discovery build its own clients from the REST config: new_client and new_discovery
// each create a new one on every call.
Dependencies DefaultDependencies(std::shared_ptr<const base::Environment> env) {
  Dependencies d;
  d.new_client = [](const base::Context& ctx,
                    std::shared_ptr<const kube::RESTConfig> config) -> base::Result<std::shared_ptr<kube::Interface>> {
    auto scheme = std::make_shared<kube::Scheme>();
    auto st = kube::AddBuiltinsToScheme(*scheme);
    // The apiextensions types are added as well because Classify looks up a custom resource
    // definition. A failure of either registration is returned under the same context, before a
    // client is created.
    if (st.ok()) st = kube::AddApiextensionsV1ToScheme(*scheme);
    if (!st.ok()) return st.error().Wrapped("adding v1 scheme");
    ZORN_ASSIGN_OR_RETURN(auto client, kube::NewClient(ctx, std::move(config), std::move(scheme)),
                          "creating kubernetes client");
    return client;
  };
  d.new_discovery = NewServerVersionClient;
  d.pod_namespace = [env = std::move(env)]() { return kube::GetPodNamespace(*env); };
  return d;
}

base::Result<ClusterMetadata> DiscoverClusterMetadata(std::shared_ptr<const base::Environment> env,
                                                      const base::Context& ctx,
                                                      const std::shared_ptr<const kube::RESTConfig>& config,
                                                      const std::vector<MetadataOption>& options) {
  return DiscoverClusterMetadata(DefaultDependencies(std::move(env)), ctx, config, options);
}

base::Result<kube::VersionInfo> DiscoverKubernetesVersion(std::shared_ptr<const base::Environment> env,
                                                          const base::Context& ctx,
                                                          std::shared_ptr<const kube::RESTConfig> config) {
  return DiscoverKubernetesVersion(DefaultDependencies(std::move(env)), ctx, std::move(config));
}

}  // namespace zorn::framework::clustermetadata
