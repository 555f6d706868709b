/*
 * Confirms that a registry serves the manifest of each listed image, and forms the full reference
 * of a single image. The endpoint and the image names are vetted before credentials are looked up,
 * and the lookup precedes the first request. One registry client then serves the whole list, and
 * the first error ends the run. ImageReference goes through the same helpers as the check, so both
 * arrive at the same reference for the same input.
 */
#include "framework/imageregistry/check_images.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/status_macros.h"
#include "base/url.h"
#include "framework/imageregistry/reference.h"
#include "framework/imageregistry/registry_client.h"
#include "kube/json_error.h"

namespace zorn::framework::imageregistry {

namespace {

using nlohmann::json;

// The string member `key` of `obj`, matched as encoding/json does (exact name first, then
// without regard to case). A member of another type than string or null is an error.
base::Result<std::string> StringField(const json& obj, const std::string& key) {
  const json* found = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    found = &*it;
  } else {
    // nlohmann::json iterates an object in key order, so when several spellings match, the first
    // in byte order wins: "USERNAME" before "Username".
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (strcasecmp(it2.key().c_str(), key.c_str()) == 0) {
        found = &it2.value();
        break;
      }
    }
  }
  // A missing member and a null one both read as an empty string, not as an error.
  if (found == nullptr || found->is_null()) return std::string();
  if (!found->is_string())
    return base::Error("json: cannot unmarshal " + std::string(found->type_name()) + " into field " + key +
                       " of type string");
  return found->get<std::string>();
}

// Looks up the credentials of `host` in a docker config document.
base::Result<Credentials> LookupCredentials(const std::string& docker_config, const std::string& host) {
  ZORN_ASSIGN_OR_RETURN(auto parsed, kube::ParseJSON(docker_config), "failed to unmarshal docker config");
  const json& doc = parsed;
  // A null document passes. Like a missing or null "auths", it yields no entries, and the lookup
  // ends in the unauthenticated error below.
  if (!doc.is_object() && !doc.is_null()) {
    return base::Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into a docker config")
        .Wrapped("failed to unmarshal docker config");
  }
  const json* auths = nullptr;
  if (doc.is_object()) {
    // An exact "auths" beats other spellings wherever it stands: "AUTHS" sorts first and is noted,
    // then is replaced once "auths" is reached.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.key() == "auths") {
        auths = &it.value();
        break;
      }
      if (auths == nullptr && strcasecmp(it.key().c_str(), "auths") == 0) auths = &it.value();
    }
  }
  if (auths != nullptr && !auths->is_object() && !auths->is_null()) {
    return base::Error("json: cannot unmarshal " + std::string(auths->type_name()) + " into field auths")
        .Wrapped("failed to unmarshal docker config");
  }
  Credentials creds;
  bool found = false;
  if (auths != nullptr && auths->is_object()) {
    // The loop does not stop at the matching host, because each entry is type-checked: a malformed
    // entry of another registry fails the lookup too.
    for (auto it = auths->begin(); it != auths->end(); ++it) {
      const json& entry = it.value();
      if (!entry.is_object() && !entry.is_null()) {
        return base::Error("json: cannot unmarshal " + std::string(entry.type_name()) + " into registry credentials")
            .Wrapped("failed to unmarshal docker config");
      }
      if (!entry.is_object()) {
        // A null entry still counts as found, with empty username and password.
        if (it.key() == host) found = true;
        continue;
      }
      auto user = StringField(entry, "username");
      auto pass = StringField(entry, "password");
      auto auth = StringField(entry, "auth");
      for (const auto* r : {&user, &pass, &auth}) {
        if (!r->ok()) return r->error().Wrapped("failed to unmarshal docker config");
      }
      if (it.key() == host) {
        found = true;
        creds.username = *user;
        creds.password = *pass;
      }
    }
  }
  // No credentials for the registry: a pull would be refused as unauthenticated.
  if (!found) return base::Error("registry not found in the docker config").WithCode(base::ErrorCode::kUnauthenticated);
  return creds;
}

// The registry endpoint: "https://" is added when it names no scheme; only its host and path are
// used.
base::Result<base::URL> ParseEndpoint(const std::string& registry_url) {
  std::string endpoint = registry_url;
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) endpoint = "https://" + endpoint;
  auto url = base::ParseURL(endpoint);
  if (!url.ok()) return url.error().Wrapped("failed to parse image registry");
  // Dot segments would be cleaned away when the image is joined to the endpoint, and could climb
  // out of the configured registry ("../../other:5000/x:v1"), taking its credentials along.
  if (HasDotSegment(url->path)) {
    return base::Error("\".\" and \"..\" path segments are not allowed").Wrapped("failed to parse image registry");
  }
  return url;
}

// Has to run before ReferenceBelow, whose CleanPath resolves such segments and leaves no trace of
// them: "team/../x:v1" would turn into "x:v1".
base::Status RefuseDotSegments(const std::string& image) {
  if (!HasDotSegment(image)) return base::Ok();
  return base::Error("could not parse reference \"" + image + "\": \".\" and \"..\" path segments are not allowed")
      .Wrapped("parse image");
}

// `image` joined to the endpoint's host and path.
base::Result<Reference> ReferenceBelow(const base::URL& url, const std::string& image) {
  // The join may double slashes, which CleanPath removes: host "reg", path "/team/" and image
  // "app:v1" give "reg//team//app:v1", then "reg/team/app:v1". An empty path gives "reg/app:v1".
  auto ref = ParseReference(CleanPath(url.host + "/" + url.path + "/" + image));
  if (!ref.ok()) return ref.error().Wrapped("parse image");
  return ref;
}

}  // namespace

// Splits at slashes and keeps the surviving segments as a stack: "a//b/../c/" pushes "a" and "b",
// drops "b" at "..", pushes "c" and gives "a/c".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // With nothing left to drop, ".." is kept in a relative path ("../a" stays) and discarded in
      // a rooted one ("/../a" becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  // Reached by relative paths that cancel out, such as "a/.."; a rooted one keeps its "/".
  if (out.empty()) return ".";
  return out;
}

base::Status CheckIfImagesExist(const base::Context& ctx, const std::string& registry_url,
                                const std::vector<std::string>& images, const ImagePullConfig* config) {
  return CheckIfImagesExist(ctx, registry_url, images, config, NewRegistryTransport);
}

base::Status CheckIfImagesExist(const base::Context& ctx, const std::string& registry_url,
                                const std::vector<std::string>& images, const ImagePullConfig* config,
                                const TransportFactory& factory, ImageDigests* digests) {
  // An empty list succeeds before registry_url is even parsed, so a malformed endpoint goes
  // unreported here.
  if (images.empty()) return base::Ok();

  ZORN_ASSIGN_OR_RETURN(auto url, ParseEndpoint(registry_url));
  // A separate pass over the whole list, so that a bad name at its end is refused before any image
  // is requested.
  for (const std::string& image : images) {
    ZORN_RETURN_IF_ERROR(RefuseDotSegments(image));
  }

  Credentials creds;
  TransportOptions opts;
  if (config != nullptr) {
    // With no docker config the credentials stay empty; with one that lacks this host, the check
    // ends here, before the transport is made.
    if (!config->GetDockerConfigJSON().empty()) {
      ZORN_ASSIGN_OR_RETURN(creds, LookupCredentials(config->GetDockerConfigJSON(), url.host));
    }
    if (!config->GetCACert().empty()) opts.ca_bundle = config->GetCACert();
  }

  RegistryClient client(factory(opts), creds);
  for (const std::string& image : images) {
    ZORN_ASSIGN_OR_RETURN(auto ref, ReferenceBelow(url, image));
    ZORN_ASSIGN_OR_RETURN(auto digest, client.CheckImageDigest(ctx, ref), "get image from the registry");
    // Keyed by the image as listed, not by its full reference. Digests recorded before a later
    // image fails stay in the map, and an image listed twice is fetched twice, the later digest
    // replacing the earlier.
    if (digests != nullptr && !digest.empty()) (*digests)[image] = digest;
  }
  return base::Ok();
}

// Makes no request and reads no credentials, so a result does not show that the image exists.
base::Result<std::string> ImageReference(const std::string& registry_url, const std::string& image) {
  ZORN_ASSIGN_OR_RETURN(auto url, ParseEndpoint(registry_url));
  ZORN_RETURN_IF_ERROR(RefuseDotSegments(image));
  ZORN_ASSIGN_OR_RETURN(auto ref, ReferenceBelow(url, image));
  return ref.String();
}

}  // namespace zorn::framework::imageregistry
