// A client of the OCI distribution (Docker registry version 2) API, limited to what the image
// check needs: fetching manifests by tag or digest, answering the registry's Basic or Bearer
// authentication challenge with the configured credentials.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "framework/imageregistry/reference.h"
#include "framework/imageregistry/transport.h"

namespace zorn::framework::imageregistry {

inline constexpr const char* kMediaTypeDockerSchema1 = "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr const char* kMediaTypeDockerSchema1Signed =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
inline constexpr const char* kMediaTypeDockerSchema2 = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kMediaTypeDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kMediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kMediaTypeOCIIndex = "application/vnd.oci.image.index.v1+json";

// The Accept header of manifest requests.
std::string ManifestAcceptHeader();

// The condition an error code of the distribution API names: "BLOB_UNKNOWN", "BLOB_UPLOAD_UNKNOWN",
// "MANIFEST_BLOB_UNKNOWN", "MANIFEST_UNKNOWN" and "NAME_UNKNOWN" kNotFound, "UNAUTHORIZED"
// kUnauthenticated, "DENIED" kPermissionDenied, "UNSUPPORTED" kUnimplemented, "TOOMANYREQUESTS"
// kResourceExhausted, "UNAVAILABLE" kUnavailable, the "..._INVALID" codes kInvalidArgument;
// kUnknown for any other ("UNKNOWN" among them).
base::ErrorCode CodeOfRegistryError(std::string_view registry_code);

// The error of a registry answer that is not the one asked for: "<method> <url>: " and the
// registry's error document (each error's code and message, "; " between them), or, when the body
// holds none, "unexpected status code <status> <status text>". Its code is that of the first error
// of the document whose code names a condition (CodeOfRegistryError), else that of the HTTP status
// (base::CodeOfHTTPStatus), else kUnavailable for a 5xx status.
base::Error AnswerError(const std::string& method, const std::string& url, const http::Response& resp);

struct Credentials {
  std::string username;
  std::string password;
  bool Empty() const { return username.empty() && password.empty(); }
};

struct Manifest {
  std::string media_type;
  std::string body;
  std::string digest;  // "sha256:<hex>" of the body
  // The digest the registry gave for it (its Docker-Content-Digest header) when that is a sha256
  // digest; empty otherwise.
  std::string registry_digest;
};

class RegistryClient {
 public:
  // Anonymous when `creds` is empty.
  RegistryClient(std::shared_ptr<http::Transport> transport, Credentials creds);

  // Fetches the manifest `ref` names; an index or manifest list is resolved to its linux/amd64
  // entry, whose manifest is fetched too. A Docker schema 1 manifest is refused.
  base::Status CheckImage(const base::Context& ctx, const Reference& ref);
  // CheckImage, answering the digest the registry gave for the manifest `ref` names (of an index,
  // the index's own; see Manifest::registry_digest), or "" when it gave none.
  base::Result<std::string> CheckImageDigest(const base::Context& ctx, const Reference& ref);

  // One manifest fetch: GET /v2/<repository>/manifests/<identifier>.
  base::Result<Manifest> GetManifest(const base::Context& ctx, const Reference& ref, const std::string& identifier);

 private:
  base::Result<std::string> Authorize(const base::Context& ctx, const Reference& ref, const http::Response& challenged,
                                      const std::string& url);
  // One exchange; a failure without an answer is wrapped with the method and URL.
  base::Result<http::Response> Send(const base::Context& ctx, const http::Request& req);

  std::shared_ptr<http::Transport> transport_;
  Credentials creds_;
  // Authorization header per "registry/repository" once a challenge was answered.
  std::map<std::string, std::string> auth_;
};

}  // namespace zorn::framework::imageregistry
