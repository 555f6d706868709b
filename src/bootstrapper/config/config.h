// The bootstrapper's configuration: the framework configuration parsed from the command line
// and the clients that Build fills in.
#pragma once

#include <chrono>
#include <memory>

#include "base/environment.h"
#include "flags/flag_set.h"
#include "framework/config/config.h"
#include "framework/imageregistry/settings.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/scheme.h"

namespace zorn::framework::config {
class FrameworkClients;
}  // namespace zorn::framework::config

namespace zorn::bootstrapper::config {

class PreparedRun;

struct BootstrapperConfig {
  std::shared_ptr<framework::config::FrameworkClients> zorn;  // created by Build when absent
  std::shared_ptr<kube::Scheme> scheme;                       // empty at start; filled by Build
  std::shared_ptr<kube::RESTConfig> rest_cfg;                 // created by Build when absent
  std::shared_ptr<kube::Interface> k8s_client;                // created by Build when absent
  framework::config::Config zorn_cfg;                         // the parsed command line

  // The flag set "zorn-bootstrapper-flags": every flag of the framework set, with the defaults
  // of `env`.
  flags::FlagSet Flags(const base::Environment& env);

  // The image-pull Secret the flags name: the one the registry check and the manifest's
  // ServiceAccounts use.
  const framework::imageregistry::ImagePullSecretConfig& ImagePull() const {
    return *zorn_cfg.image_pull_secret_config;
  }

  // The bound of each request to the Kubernetes API server and to the image registry
  // (--request-timeout), rounded up to whole milliseconds; zero: none. Build sets it as the
  // timeout of `rest_cfg`, loaded or given.
  std::chrono::milliseconds RequestTimeout() const;

  // Prepares the run: namespace, Kubernetes client, management-service
  // connection, authentication and cluster metadata (build.cc). Variables and files are read
  // through `env`.
  base::Result<std::shared_ptr<PreparedRun>> Build(const std::shared_ptr<const base::Environment>& env);
};

// Framework defaults (the image-pull Secret settings among them) read from `env`, and a fresh
// empty type registry.
BootstrapperConfig DefaultBootstrapperConfig(const base::Environment& env);

}  // namespace zorn::bootstrapper::config
