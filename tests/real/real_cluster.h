// The real control plane of the `real` suite (etcd and kube-apiserver, started once per test run
// by the CTest fixture of tests/real/CMakeLists.txt), and deploy/ installed on it as an operator
// would: `kubectl apply -k` of an overlay that fills in the settings, the workload's own objects,
// a ServiceAccount token from TokenRequest, and the programs run as that account in the in-cluster
// layout (service host and port variables; token, CA and namespace files at the Pod's path).
//
// Every installation gets a namespace and a name suffix of its own, so the runs of one test binary
// never see each other's objects, and the audit log tells each run's requests apart by its
// ServiceAccount's user name.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "e2e/subprocess.h"
#include "fakes/certs/certs.h"
#include "fakes/management/fake_management.h"

namespace zorn::testfakes {

// The running control plane: its URL, admin credential and audit log.
class ControlPlane {
 public:
  // The control plane the fixture started; check ok().
  static const ControlPlane& Get();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& server() const { return server_; }  // "https://127.0.0.1:PORT"
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // kubectl with the admin credential. `input`, when given, is written to a file passed as
  // "-f FILE" in place of the argument "-f -".
  ProcessResult Kubectl(std::vector<std::string> args, const std::string& input = "") const;
  // `kubectl get ... -o json` as JSON; an error carries kubectl's standard error.
  base::Result<nlohmann::json> GetJSON(std::vector<std::string> args) const;
  // Applies objects (JSON or YAML text) with `kubectl apply -f`.
  base::Status Apply(const std::string& objects) const;

  // The audit events (Metadata level, ResponseComplete stage) of requests made by `user`, in the
  // order they completed.
  std::vector<nlohmann::json> AuditEvents(const std::string& user) const;

 private:
  ControlPlane();
  std::string error_;
  std::string dir_, server_, host_, port_, ca_file_, kubeconfig_, home_;
};

// A rule removed from the program's Role or ClusterRole of deploy/common/.
struct DroppedRule {
  std::string kind;  // "Role" or "ClusterRole"
  int index = 0;     // its position in the object's rules
};

// The rights to create the attach manifest's objects.
enum class ManifestAccess {
  kClusterAdmin,  // deploy/manifest-access: cluster-admin, bound by name
  kNone,
  // A Role of the operator's own in the namespace: create ConfigMaps and ServiceAccounts, the
  // kinds of DemoManifest(). With it, the program's own Role and ClusterRole are all it has.
  kConfigMapsAndServiceAccounts,
};

struct InstallOptions {
  ManifestAccess manifest_access = ManifestAccess::kClusterAdmin;
  std::optional<DroppedRule> drop;
  // Labels of the namespace (Pod Security admission, for example).
  std::map<std::string, std::string> namespace_labels;
  // The workload's objects: the stack-config, the access Secret, three Nodes with capacity and
  // allocatable.
  bool workload = true;
  // The product metadata ConfigMap kesh-metadata of a workload cluster (cluster-wide: it is
  // created or removed for this installation). Without it the program probes further.
  bool kesh_metadata = true;
};

// Creates or removes the cluster's kesh-metadata ConfigMap.
base::Status SetKeshMetadata(bool present);

// deploy/ as one operator applied it, with the management service it points at.
class Installation {
 public:
  // Starts a fake management service (one PENDING agent, `manifest`), installs deploy/ pointing at
  // it in a namespace of its own and makes the workload's objects; check ok().
  Installation(const std::string& manifest, InstallOptions options = {});
  ~Installation();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& ns() const { return ns_; }
  const std::string& service_account() const { return service_account_; }
  // "system:serviceaccount:<namespace>:<account>", the requests' user in the audit log.
  std::string user() const { return "system:serviceaccount:" + ns_ + ":" + service_account_; }
  // The objects `kubectl apply -k` made, as kubectl kustomize rendered them.
  const std::vector<nlohmann::json>& applied() const { return applied_; }
  // kubectl's standard error of the apply (its admission warnings).
  const std::string& apply_warnings() const { return apply_warnings_; }
  FakeManagementService& mgmt() { return *mgmt_; }

  // The flags of the Job in deploy/job/ with this installation's settings.
  std::vector<std::string> args;
  // The Pod's environment (POD_NAMESPACE, POD_NAME, the service host and port).
  std::map<std::string, std::string> env;

  // Runs `program` (default: zorn-bootstrapper) as the ServiceAccount, in the in-cluster layout.
  ProcessResult Run(const std::string& program = ZORN_PROGRAM,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90));
  ProcessResult RunDiagnose(std::vector<std::string> extra_args = {});

  // Events in the namespace by name.
  std::map<std::string, nlohmann::json> Events() const;

 private:
  base::Status Install(const std::string& manifest, const InstallOptions& options);
  std::string error_;
  std::string dir_;
  std::string ns_, suffix_, service_account_;
  std::vector<nlohmann::json> applied_;
  std::string apply_warnings_;
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<FakeManagementService> mgmt_;
};

// The text of a YAML or JSON document list as objects.
base::Result<std::vector<nlohmann::json>> ParseObjects(const std::string& text);

}  // namespace zorn::testfakes
