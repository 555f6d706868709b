// The check that images exist in the registry the cluster pulls from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "framework/imageregistry/transport.h"

namespace zorn::framework::imageregistry {

// The digest the registry gave for each image it found (its Docker-Content-Digest header on the
// manifest request; of an index, the index's own), by the image as given. An image whose answer
// named none is left out.
using ImageDigests = std::map<std::string, std::string>;

// Makes the transport registry requests go through.
using TransportFactory = std::function<std::shared_ptr<http::Transport>(const TransportOptions&)>;

// Fetches the manifest of each image below `registryURL` ("host[:port][/path]", with or without
// an http(s) scheme), with the credentials of `config`'s docker config for that host and, when
// it has one, a transport that trusts only its CA bundle. `config` may be null (anonymous, the
// default transport). The first image that cannot be fetched ends the check.
base::Status CheckIfImagesExist(const base::Context& ctx, const std::string& registry_url,
                                const std::vector<std::string>& images, const ImagePullConfig* config);

// The same over transports made by `factory`; `digests`, when set, receives the digests of the
// images found.
base::Status CheckIfImagesExist(const base::Context& ctx, const std::string& registry_url,
                                const std::vector<std::string>& images, const ImagePullConfig* config,
                                const TransportFactory& factory, ImageDigests* digests = nullptr);

// The reference the check fetches for `image` below `registryURL`: "registry[/path]/repository:tag"
// (or "@digest" when the image names one), or the check's own error for it.
base::Result<std::string> ImageReference(const std::string& registry_url, const std::string& image);

// Path cleaning of slash-separated names: no doubled slashes, no trailing slash, "." and ".."
// resolved.
std::string CleanPath(const std::string& path);

}  // namespace zorn::framework::imageregistry
