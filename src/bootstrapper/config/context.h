// The read-only context the attach workflow runs with: everything Build prepared from the
// configuration and the cluster.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/error.h"
#include "framework/auth/context.h"
#include "framework/clustermetadata/metadata.h"
#include "framework/imageregistry/settings.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/scheme.h"
#include "logconfig/logger.h"

namespace zorn::bootstrapper::config {

class BootstrapperContext {
 public:
  virtual ~BootstrapperContext() = default;
  // The facts classified during Build.
  virtual std::shared_ptr<const framework::clustermetadata::ClusterMetadata> GetClusterDetails() const = 0;
  // The configured cluster type (--cluster-type).
  virtual std::string GetClusterType() const = 0;
  // The open connection to the management service.
  virtual std::shared_ptr<grpc::Channel> GetGRPCConn() const = 0;
  virtual const framework::imageregistry::ImagePullSecretConfig& GetImagePullSecretConfig() const = 0;
  virtual std::shared_ptr<kube::Interface> GetK8SClient() const = 0;
  // The Pod's namespace.
  virtual std::string GetNamespace() const = 0;
  virtual std::shared_ptr<const kube::RestConfig> GetRestConfig() const = 0;
  // A context derived from `ctx` carrying the bearer token; the access Secret is read on every
  // call.
  virtual base::Result<base::Context> GetZornAuthContext(const base::Context& ctx) const = 0;
  // The logger with "component" = "zorn-bootstrapper".
  virtual logconfig::Logger Log() const = 0;
};

// One registration step of the type registry.
using SchemeBuilder = std::vector<kube::SchemeStep>;

// The context Build returns: the prepared values, set once and never changed.
struct BootstrapperContextImpl : public BootstrapperContext {
  std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster;
  std::string cluster_type;
  std::shared_ptr<framework::auth::AuthContext> auth_ctx_bldr;
  std::shared_ptr<grpc::Channel> conn;
  std::string namespace_;
  std::shared_ptr<const kube::RestConfig> rest_config;
  std::shared_ptr<kube::Interface> k8s_client;
  SchemeBuilder scheme_builder;
  logconfig::Logger logger;
  framework::imageregistry::ImagePullSecretConfig ips_config;

  std::shared_ptr<const framework::clustermetadata::ClusterMetadata> GetClusterDetails() const override {
    return cluster;
  }
  std::string GetClusterType() const override { return cluster_type; }
  std::shared_ptr<grpc::Channel> GetGRPCConn() const override { return conn; }
  const framework::imageregistry::ImagePullSecretConfig& GetImagePullSecretConfig() const override {
    return ips_config;
  }
  std::shared_ptr<kube::Interface> GetK8SClient() const override { return k8s_client; }
  std::string GetNamespace() const override { return namespace_; }
  std::shared_ptr<const kube::RestConfig> GetRestConfig() const override { return rest_config; }
  base::Result<base::Context> GetZornAuthContext(const base::Context& ctx) const override;
  logconfig::Logger Log() const override { return logger; }
};

// The type registrations Build applies, in order: core v1, apps v1, batch v1, node v1 and the
// program's own custom resource group.
SchemeBuilder DefaultSchemeBuilder();

}  // namespace zorn::bootstrapper::config
