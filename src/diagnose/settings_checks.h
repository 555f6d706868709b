// The checks of the settings the attach reads from the cluster: the stack-config and the
// cluster's classification, the access Secret, the proxy settings and the image-pull Secret.
// Each is a function of what was read, so that the reading stays with the program's own code.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "diagnose/check.h"
#include "framework/clustermetadata/metadata.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "framework/proxy/config.h"
#include "kube/client.h"

namespace zorn::diagnose {

// "settings.stack-config": the agent settings and the classification DiscoverClusterMetadata
// made of the cluster.
Check CheckStackConfig(const std::string& pod_namespace,
                       const base::Result<framework::clustermetadata::ClusterMetadata>& metadata);

// The first 8 hexadecimal digits of the SHA-256 of `bytes`.
std::string Fingerprint(const std::string& bytes);

// "settings.access-secret": the Secret is there, its token record decodes and holds a token.
// The token is shown by its length and fingerprint only.
Check CheckAccessSecret(const std::string& ns, const std::string& name, const base::Result<kube::Secret>& secret);

// What the proxy settings were read from.
enum class ProxySource { kNone, kPointOfPresence, kSecret };

// "settings.proxy": mode, proxy URL (password redacted), and where the attach's connection to
// `server_address` (--server) goes in that mode.
Check CheckProxySettings(ProxySource source, const std::string& secret_namespace, const std::string& secret_name,
                         const base::Result<std::optional<framework::proxy::ProxyConnConfig>>& settings,
                         const std::string& server_address);

// "settings.imagepull-secret": the registries the Secret has credentials for (names only). A
// Secret outside `pod_namespace`, where the attach manifest's ServiceAccounts live, warns: they
// cannot use it (the registry check still does).
Check CheckImagePullSecret(const framework::imageregistry::ImagePullSecretConfig& identity,
                           const base::Result<framework::imageregistry::ImagePullConfig>& config,
                           const std::string& pod_namespace);

}  // namespace zorn::diagnose
