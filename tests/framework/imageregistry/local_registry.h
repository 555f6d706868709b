// A real registry for the image check tests: the distribution registry server started on a free
// loopback port with TLS from a test CA and htpasswd authentication, plus a small client that
// pushes blobs and manifests through the registry API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakes/certs/certs.h"
#include "framework/imageregistry/transport.h"

namespace zorn::testfakes {

struct Pushed {
  std::string digest;  // "sha256:<hex>"
  size_t size = 0;
  std::string media_type;
};

class LocalRegistry {
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

 public:
  // Starts the registry on `address` (an IPv4 loopback address) with one user.
  static base::Result<std::unique_ptr<LocalRegistry>> Start(const std::string& address, const std::string& user,
                                                            const std::string& password);
  ~LocalRegistry();

  // "address:port".
  const std::string& HostPort() const { return host_port_; }
  // The PEM of the root CA that issued the server certificate.
  const std::string& CAPEM() const { return ca_pem_; }

  base::Result<Pushed> PushBlob(const std::string& repo, const std::string& data);
  base::Result<Pushed> PushManifest(const std::string& repo, const std::string& reference,
                                    const std::string& media_type, const std::string& body);
  // A one-layer image manifest (OCI or Docker schema 2) for the given platform, pushed under
  // `reference` (a tag, or its digest when empty).
  base::Result<Pushed> PushImage(const std::string& repo, const std::string& reference, const std::string& media_type,
                                 const std::string& arch);

 private:
  LocalRegistry() = default;
  base::Result<http::Response> Do(http::Request req);

  std::unique_ptr<testfakes::TestPKI> pki_;
  std::string dir_;
  std::string host_port_;
  std::string ca_pem_;
  std::string auth_header_;
  int pid_ = -1;
  std::shared_ptr<http::Transport> transport_;
};

std::string Sha256(const std::string& data);

}  // namespace zorn::testfakes
