// The prepared run the attach workflow reads: everything Build prepared from the
// configuration and the cluster.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/error.h"
#include "api/call_credentials.h"
#include "framework/auth/access_token.h"
#include "framework/clustermetadata/metadata.h"
#include "framework/imageregistry/settings.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/scheme.h"
#include "logconfig/logger.h"

namespace zorn::bootstrapper::config {

class PreparedRun {
 public:
  virtual ~PreparedRun() = default;
  // The facts classified during Build.
  virtual std::shared_ptr<const framework::clustermetadata::ClusterMetadata> ClusterDetails() const = 0;
  // The configured cluster type (--cluster-type).
  virtual std::string ClusterType() const = 0;
  // The open connection to the management service.
  virtual std::shared_ptr<grpc::Channel> Connection() const = 0;
  virtual const framework::imageregistry::ImagePullSecretConfig& ImagePullSecret() const = 0;
  virtual std::shared_ptr<kube::Interface> KubeClient() const = 0;
  // The Pod's namespace.
  virtual std::string PodNamespace() const = 0;
  virtual std::shared_ptr<const kube::RESTConfig> RESTConfig() const = 0;
  // The credentials of the management-service calls: the bearer token of the access Secret,
  // read afresh on every call.
  virtual base::Result<api::CallCredentials> ReadCallCredentials(const base::Context& ctx) const = 0;
  // The logger with "component" = "zorn-bootstrapper".
  virtual logconfig::Logger Log() const = 0;
};

// One registration step of the type registry.
using SchemeBuilder = std::vector<kube::SchemeStep>;

// What Build returns: the prepared values, set once and never changed.
struct PreparedRunImpl : public PreparedRun {
  std::shared_ptr<const framework::clustermetadata::ClusterMetadata> cluster;
  std::string cluster_type;
  std::shared_ptr<framework::auth::AccessTokenReader> access_token_reader;
  std::shared_ptr<grpc::Channel> conn;
  std::string namespace_;
  std::shared_ptr<const kube::RESTConfig> rest_config;
  std::shared_ptr<kube::Interface> k8s_client;
  SchemeBuilder scheme_builder;
  logconfig::Logger logger;
  framework::imageregistry::ImagePullSecretConfig ips_config;

  std::shared_ptr<const framework::clustermetadata::ClusterMetadata> ClusterDetails() const override { return cluster; }
  std::string ClusterType() const override { return cluster_type; }
  std::shared_ptr<grpc::Channel> Connection() const override { return conn; }
  const framework::imageregistry::ImagePullSecretConfig& ImagePullSecret() const override { return ips_config; }
  std::shared_ptr<kube::Interface> KubeClient() const override { return k8s_client; }
  std::string PodNamespace() const override { return namespace_; }
  std::shared_ptr<const kube::RESTConfig> RESTConfig() const override { return rest_config; }
  base::Result<api::CallCredentials> ReadCallCredentials(const base::Context& ctx) const override;
  logconfig::Logger Log() const override { return logger; }
};

// The type registrations Build applies, in order: core v1, apps v1, batch v1, node v1 and the
// program's own custom resource group.
SchemeBuilder DefaultSchemeBuilder();

}  // namespace zorn::bootstrapper::config
