// A workload cluster and a management service on loopback for end-to-end runs of the program:
// the fake Kubernetes API server seeded as a workload cluster (namespace, stack-config, access
// Secret, Nodes), the fake management service over TLS serving one PENDING agent and a
// manifest, certificates made on the spot, and a way to run the program against both.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/subprocess.h"
#include "fakes/certs/certs.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "fakes/management/fake_management.h"

namespace zorn::testfakes {

inline constexpr const char* kNamespace = "zorn-system";
inline constexpr const char* kPodName = "zorn-bootstrapper-7d9f";
inline constexpr const char* kAccessToken = "e2e-access-token-5b1c";

class Sandbox {
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

 public:
  // Starts both fakes; check ok() afterwards.
  Sandbox();
  // The same with the fake API server built from `kube_options`.
  explicit Sandbox(testfakes::FakeKubeAPIServer::Options kube_options);
  ~Sandbox();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  testfakes::FakeKubeAPIServer& kube() { return *kube_; }
  testfakes::FakeManagementService& mgmt() { return *mgmt_; }

  // The stack-config data (replaces the seeded one).
  void SetStackConfig(const std::map<std::string, std::string>& data);

  // The flags and environment of a normal run; tests adjust them before Run/Start.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // The program run, and the command it runs under (an emulator with its flags; empty to run
  // it directly).
  std::string program = ZORN_PROGRAM;
  std::vector<std::string> launcher;

  ProcessResult Run(std::chrono::milliseconds timeout = std::chrono::seconds(40));
  // Starts the program without waiting.
  bool Start(Subprocess& proc);

  // Events in the namespace by name.
  std::map<std::string, nlohmann::json> Events();
  // Methods of the management-service calls, in order ("Get", "Update", ...).
  std::vector<std::string> Calls();
  // JSON log lines of standard output.
  static std::vector<nlohmann::json> LogLines(const std::string& out);

 private:
  // The executable of one run and its options: the program, or the launcher with the program as
  // its first argument.
  std::pair<std::string, Subprocess::Options> Command() const;

  std::string error_;
  std::string dir_;
  std::unique_ptr<testfakes::TestPKI> pki_;
  std::unique_ptr<testfakes::FakeKubeAPIServer> kube_;
  std::unique_ptr<testfakes::FakeManagementService> mgmt_;
};

// A PENDING agent as the service would hand it out.
yarrow::agent::v1alpha1::agent::Agent PendingAgent();

// The attach manifest the fake service serves: a ConfigMap and a ServiceAccount in the
// bootstrapper's namespace.
std::string DemoManifest();

}  // namespace zorn::testfakes
