// The real cluster of the `real` and `node` suites (the control plane of scripts/controlplane.sh or
// the one-node cluster of scripts/cluster.sh, started once per test run by a CTest fixture, which
// names its folder in ZORN_CLUSTER_DIR), and deploy/ installed on it as an operator would: `kubectl apply -k` of an
// overlay that fills in the settings, the workload's own objects, a ServiceAccount token from TokenRequest, and the
// programs run as that account in the in-cluster layout (service host and port variables; token, CA and namespace files
// at the Pod's path).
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

// Moves this process into the network namespace of the one-node cluster in ZORN_CLUSTER_DIR, where
// its Pods, its kubelet and containerd reach what the process serves on the node's address. It
// moves the calling thread, and with it every thread and process started afterwards: call it before
// any other thread starts.
base::Status EnterClusterNetwork();

// The running control plane: its URL, admin credential and audit log.
class ControlPlane {
 public:
  // The control plane the fixture started; check ok().
  static const ControlPlane& Get();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  // The process runs inside the cluster's network namespace (EnterClusterNetwork): the server is
  // the node's address, which the cluster's Pods reach as well.
  bool inside() const { return inside_; }
  const std::string& server() const { return server_; }  // "https://127.0.0.1:PORT", "https://NODE:6443"
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // kubectl (the control plane's own, DIR/kubectl, when it has one) with the admin credential.
  // `input`, when given, is written to a file passed as "-f FILE" in place of the argument "-f -".
  ProcessResult Kubectl(std::vector<std::string> args, const std::string& input = "") const;
  // `kubectl get ... -o json` as JSON; an error carries kubectl's standard error.
  base::Result<nlohmann::json> GetJSON(std::vector<std::string> args) const;
  // Of the objects `kubectl get` finds with each argument list, those it does not: the arguments
  // and kubectl's error.
  std::vector<std::string> Missing(const std::vector<std::vector<std::string>>& gets) const;
  // Applies objects (JSON or YAML text) with `kubectl apply -f`.
  base::Status Apply(const std::string& objects) const;
  // helm of `make tools` (ZORN_HELM) with the admin credential.
  ProcessResult Helm(const std::vector<std::string>& args) const;

  // The audit events (Metadata level, ResponseComplete stage) of requests made by `user`, in the
  // order they completed.
  std::vector<nlohmann::json> AuditEvents(const std::string& user) const;

  // Writes what one attach cost and met (`figures`) to DIR/attach.json, where `make test-versions`
  // reads it for each minor.
  void RecordAttach(const nlohmann::json& figures) const;

 private:
  ControlPlane();
  std::string error_;
  bool inside_ = false;
  std::string dir_, server_, host_, port_, ca_file_, kubeconfig_, home_, kubectl_;
};

// A rule removed from the program's Role or ClusterRole of deploy/common/ (or, named
// "zorn-diagnose", the diagnosis's of deploy/diagnose/reads/).
struct DroppedRule {
  std::string kind;  // "Role" or "ClusterRole"
  int index = 0;     // its position in the object's rules
  std::string name = "zorn-bootstrapper";
};

// The rights to create the attach manifest's objects.
enum class ManifestAccess {
  kClusterAdmin,  // deploy/manifest-access: cluster-admin, bound by name
  kNone,
  // A Role of the operator's own in the namespace: create ConfigMaps and ServiceAccounts, the
  // kinds of DemoManifest(). With it, the program's own Role and ClusterRole are all it has.
  kConfigMapsAndServiceAccounts,
};

// The Job installed: the attach of deploy/, or the diagnosis of deploy/diagnose/.
enum class JobKind { kAttach, kDiagnosis };

// How the operator installs.
enum class InstallRoute {
  kKustomize,  // `kubectl apply -k` of an overlay of deploy/
  // `helm install` of deploy/chart/ with the same settings as values, the Job with the rest (so
  // for the control plane without a node). The chart has no dropped rule and grants the
  // diagnosis's reads to the diagnosis only (diagnose_reads false for the attach).
  kChart,
};

struct InstallOptions {
  InstallRoute route = InstallRoute::kKustomize;
  JobKind job = JobKind::kAttach;
  ManifestAccess manifest_access = ManifestAccess::kClusterAdmin;
  // The image of the Jobs ("name:tag"), in place of the placeholder of deploy/common/; empty keeps
  // it.
  std::string image;
  // deploy/pull-secret: the Jobs' Pods pull their image with the Secret it names.
  bool pull_secret = false;
  // deploy/diagnose/reads/ beside the attach's objects, so that the diagnosis run with the attach's
  // account reads quotas and network policies as deploy/diagnose/ lets it (the diagnosis Job has it
  // anyway).
  bool diagnose_reads = true;
  std::optional<DroppedRule> drop;
  // Arguments added after the Job's own (its container's `args`).
  std::vector<std::string> extra_args;
  // Labels of the namespace (Pod Security admission, for example).
  std::map<std::string, std::string> namespace_labels;
  // The workload's objects: the stack-config, the access Secret and the kesh-system-public namespace.
  bool workload = true;
  // With the workload: three Nodes with capacity and allocatable (a cluster with a real node has
  // its own).
  bool fake_nodes = true;
  // The product metadata ConfigMap kesh-metadata of a workload cluster (cluster-wide: it is
  // created or removed for this installation). Without it the program probes further.
  bool kesh_metadata = true;
};

// Creates or removes the cluster's kesh-metadata ConfigMap.
base::Status SetKeshMetadata(bool present);

// deploy/ (or deploy/chart/) as one operator installed it, with the management service it points at.
class Installation {
 public:
  // Starts a fake management service (one PENDING agent, `manifest`), installs deploy/ pointing at
  // it in a namespace of its own and makes the workload's objects; check ok().
  Installation(const std::string& manifest, const InstallOptions& options = {});
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  ~Installation();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& ns() const { return ns_; }
  // The Job's name: "zorn-bootstrapper-<suffix>" or "zorn-diagnose-<suffix>".
  const std::string& job_name() const { return job_name_; }
  const std::string& service_account() const { return service_account_; }
  // "system:serviceaccount:<namespace>:<account>", the requests' user in the audit log.
  std::string user() const { return "system:serviceaccount:" + ns_ + ":" + service_account_; }
  // The objects `kubectl apply -k` made, as kubectl kustomize rendered them (the chart: the manifest
  // of the release `helm install` made).
  const std::vector<nlohmann::json>& applied() const { return applied_; }
  // kubectl's (or helm's) standard error of the install (its admission warnings).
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
  // Renders the overlay of deploy/ with `options` and the settings and applies all but the Job.
  base::Status ApplyOverlay(const InstallOptions& options, const std::string& mgmt_address);
  // Installs deploy/chart/ with `options` and the settings as values.
  base::Status InstallChart(const InstallOptions& options, const std::string& mgmt_address);
  // The stack-config, the access Secret, the Nodes and the product metadata.
  base::Status MakeWorkload(const InstallOptions& options) const;
  std::string error_;
  std::string dir_;
  std::string ns_, suffix_, service_account_, job_name_;
  std::vector<nlohmann::json> applied_;
  std::string apply_warnings_;
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<FakeManagementService> mgmt_;
};

// Manifest text: a CustomResourceDefinition (widgets.{{.Namespace}}.zorn.test) and a resource of
// its kind right after it. Cluster-scoped names carry the namespace so that every installation
// defines its own.
extern const char* const kWidgetDefinitionAndWidget;
// Those two, then the ServiceAccount zorn-agent and the ConfigMap agent-settings of the namespace.
std::string WidgetAccountAndSettings();

// The text of a YAML or JSON document list as objects.
base::Result<std::vector<nlohmann::json>> ParseObjects(const std::string& text);

}  // namespace zorn::testfakes
