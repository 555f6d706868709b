#include "framework/imageregistry/local_registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zorn::testfakes {

namespace {

base::Result<int> FreePort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return base::Error("bind " + address + " failed");
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

// Runs argv and returns its standard output.
base::Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return base::Error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error(argv[0] + " failed");
  return out;
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* k_hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    out += k_hex[md[i] >> 4];
    out += k_hex[md[i] & 0xf];
  }
  return out;
}

base::Result<std::unique_ptr<LocalRegistry>> LocalRegistry::Start(const std::string& address, const std::string& user,
                                                                  const std::string& password) {
  std::unique_ptr<LocalRegistry> r(new LocalRegistry());
  auto pki = testfakes::TestPKI::Create();
  if (!pki.ok()) return pki.error();
  r->pki_ = std::make_unique<testfakes::TestPKI>(std::move(pki).value());
  testfakes::LeafOptions leaf;
  leaf.common_name = address;
  leaf.ip_addresses = {address};
  auto cert = r->pki_->Issue("registry", leaf);
  if (!cert.ok()) return cert.error();
  r->ca_pem_ = r->pki_->Root().cert_pem;
  r->dir_ = r->pki_->Dir();

  auto htpasswd = RunCapture({"/usr/bin/htpasswd", "-Bbn", user, password});
  if (!htpasswd.ok()) return htpasswd.error();
  std::ofstream(r->dir_ + "/htpasswd") << *htpasswd;

  auto port = FreePort(address);
  if (!port.ok()) return port.error();
  r->host_port_ = address + ":" + std::to_string(*port);
  std::filesystem::create_directories(r->dir_ + "/data");
  std::ofstream(r->dir_ + "/config.yml") << "version: 0.1\n"
                                         << "log:\n  level: error\n  accesslog:\n    disabled: true\n"
                                         << "storage:\n  filesystem:\n    rootdirectory: " << r->dir_ << "/data\n"
                                         << "http:\n  addr: " << r->host_port_ << "\n  tls:\n"
                                         << "    certificate: " << cert->chain_file << "\n"
                                         << "    key: " << cert->key_file << "\n"
                                         << "auth:\n  htpasswd:\n    realm: test-registry\n"
                                         << "    path: " << r->dir_ << "/htpasswd\n";

  const std::string config = r->dir_ + "/config.yml";
  const std::string log = r->dir_ + "/registry.log";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl("/usr/bin/docker-registry", "docker-registry", "serve", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  r->pid_ = pid;

  framework::imageregistry::TransportOptions opts;
  opts.ca_bundle = r->ca_pem_;
  r->transport_ = framework::imageregistry::NewRegistryTransport(opts);
  r->auth_header_ = "Basic " + Base64(user + ":" + password);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    http::Request ping;
    ping.url = "https://" + r->host_port_ + "/v2/";
    auto resp = r->transport_->Do(base::Context::Background(), ping);
    if (resp.ok() && resp->status == 401) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r->pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return base::Error("registry exited: " + text);
    }
    if (std::chrono::steady_clock::now() > deadline) return base::Error("registry did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

LocalRegistry::~LocalRegistry() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

base::Result<http::Response> LocalRegistry::Do(http::Request req) {
  req.headers.emplace_back("Authorization", auth_header_);
  return transport_->Do(base::Context::Background(), req);
}

base::Result<Pushed> LocalRegistry::PushBlob(const std::string& repo, const std::string& data) {
  Pushed p{Sha256(data), data.size(), ""};
  http::Request start;
  start.method = "POST";
  start.url = "https://" + host_port_ + "/v2/" + repo + "/blobs/uploads/";
  auto resp = Do(start);
  if (!resp.ok()) return resp.error();
  if (resp->status != 202) return base::Error("blob upload start: status " + std::to_string(resp->status));
  std::string location = resp->Header("Location");
  if (location.rfind("http", 0) != 0) location = "https://" + host_port_ + location;
  http::Request put;
  put.method = "PUT";
  put.url = location + (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + p.digest;
  put.headers.emplace_back("Content-Type", "application/octet-stream");
  put.body = data;
  resp = Do(put);
  if (!resp.ok()) return resp.error();
  if (resp->status != 201) return base::Error("blob upload: status " + std::to_string(resp->status) + " " + resp->body);
  return p;
}

base::Result<Pushed> LocalRegistry::PushManifest(const std::string& repo, const std::string& reference,
                                                 const std::string& media_type, const std::string& body) {
  Pushed p{Sha256(body), body.size(), media_type};
  http::Request put;
  put.method = "PUT";
  put.url = "https://" + host_port_ + "/v2/" + repo + "/manifests/" + (reference.empty() ? p.digest : reference);
  put.headers.emplace_back("Content-Type", media_type);
  put.body = body;
  auto resp = Do(put);
  if (!resp.ok()) return resp.error();
  if (resp->status != 201) {
    return base::Error("manifest upload: status " + std::to_string(resp->status) + " " + resp->body);
  }
  return p;
}

base::Result<Pushed> LocalRegistry::PushImage(const std::string& repo, const std::string& reference,
                                              const std::string& media_type, const std::string& arch) {
  const bool oci = media_type == "application/vnd.oci.image.manifest.v1+json";
  auto config =
      PushBlob(repo, R"({"architecture":")" + arch + R"(","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})");
  if (!config.ok()) return config.error();
  auto layer = PushBlob(repo, "layer for " + arch);
  if (!layer.ok()) return layer.error();
  const std::string config_type =
      oci ? "application/vnd.oci.image.config.v1+json" : "application/vnd.docker.container.image.v1+json";
  const std::string layer_type =
      oci ? "application/vnd.oci.image.layer.v1.tar+gzip" : "application/vnd.docker.image.rootfs.diff.tar.gzip";
  const std::string body = R"({"schemaVersion":2,"mediaType":")" + media_type + R"(","config":{"mediaType":")" +
                           config_type + R"(","digest":")" + config->digest + R"(","size":)" +
                           std::to_string(config->size) + R"(},"layers":[{"mediaType":")" + layer_type +
                           R"(","digest":")" + layer->digest + R"(","size":)" + std::to_string(layer->size) + "}]}";
  return PushManifest(repo, reference, media_type, body);
}

}  // namespace zorn::testfakes
