/*
 * Brings up a workload cluster and a management service on loopback and turns the public args,
 * env, program and launcher into subprocess runs against them. The constructor goes through
 * temporary directory, certificates, API server and its seed, kubeconfig, management service and
 * flags in that order; the first step that fails stores its text in error_ and returns, which
 * leaves the later pointers null. kube(), mgmt() and the helpers dereference those pointers, so
 * ok() has to be checked before anything else. Run and Start both build their command line in
 * Command, while Events and Calls read back what the fakes hold after a run.
 */
#include "e2e/attach/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "api/message.h"
#include "base/base64.h"

namespace zorn::testfakes {

namespace agentpb = yarrow::agent::v1alpha1::agent;

namespace {

// Mixes whole cores and millicores: nodes 0 and 2 have 4 and 3800m CPU, node 1 has 3500m and 3, so
// code that adds up either field meets both notations.
nlohmann::json Node(int i) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", "node-" + std::to_string(i)}}},
          {"status",
           {{"capacity", {{"cpu", i % 2 == 0 ? "4" : "3500m"}, {"memory", "16Gi"}}},
            {"allocatable", {{"cpu", i % 2 == 0 ? "3800m" : "3"}, {"memory", "15Gi"}}}}}};
}

}  // namespace

// The organisation and the name equal org_id and cluster_name of the seeded stack-config, and the
// worker count equals the number of Nodes seeded.
agentpb::Agent PendingAgent() {
  agentpb::Agent a;
  a.mutable_full_name()->set_supervisor_namespace("org-7");
  a.mutable_full_name()->set_name("workload-1");
  a.mutable_meta()->set_uid("3f0c5b2e-agent");
  a.mutable_spec()->set_proxy_name("corp-proxy");
  a.mutable_status()->set_phase(agentpb::PENDING);
  a.mutable_status()->set_region("eu-west");
  a.mutable_status()->set_worker_node_count(3);
  return a;
}

// The namespace stays a template placeholder, to be rendered by the program under test. The
// ConfigMap comes first: tests that hold the first create hold a POST to configmaps.
std::string DemoManifest() {
  return "apiVersion: v1\n"
         "kind: ConfigMap\n"
         "metadata:\n"
         "  name: zorn-agent-config\n"
         "  namespace: {{.Namespace}}\n"
         "data:\n"
         "  mode: attached\n"
         "---\n"
         "apiVersion: v1\n"
         "kind: ServiceAccount\n"
         "metadata:\n"
         "  name: zorn-agent\n"
         "  namespace: {{.Namespace}}\n";
}

Sandbox::Sandbox() : Sandbox(testfakes::FakeKubeAPIServer::Options{}) {}

Sandbox::Sandbox(testfakes::FakeKubeAPIServer::Options kube_options) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/zorn-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;

  auto pki = testfakes::TestPKI::Create({});
  if (!pki.ok()) {
    error_ = pki.error().Text();
    return;
  }
  pki_ = std::make_unique<testfakes::TestPKI>(std::move(*pki));
  auto leaf = pki_->IssueLocalhostServer("management");
  if (!leaf.ok()) {
    error_ = leaf.error().Text();
    return;
  }

  kube_ = std::make_unique<testfakes::FakeKubeAPIServer>(std::move(kube_options));
  if (auto port = kube_->Start(); !port.ok()) {
    error_ = port.error().Text();
    return;
  }
  nlohmann::json token_info = {{"access_token", kAccessToken}};
  nlohmann::json items = nlohmann::json::array();
  items.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}});
  items.push_back({{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "stack-config"}, {"namespace", kNamespace}}},
                   {"data",
                    {{"cluster_name", "workload-1"},
                     {"resource_uid", "3f0c5b2e"},
                     {"org_id", "org-7"},
                     {"zorn_host", "zorn.example.test"}}}});
  // Encoded twice: the outer Base64 is the one Kubernetes uses for Secret data, the inner one
  // belongs to the stored value itself.
  items.push_back({{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "zorn-access-secret"}, {"namespace", kNamespace}}},
                   {"type", "Opaque"},
                   {"data", {{"access_token_info", base::Base64Encode(base::Base64Encode(token_info.dump()))}}}});
  for (int i = 0; i < 3; ++i) items.push_back(Node(i));
  if (auto st = kube_->Seed({{"apiVersion", "v1"}, {"kind", "List"}, {"items", items}}); !st.ok()) {
    error_ = st.error().Text();
    return;
  }
  const std::string kubeconfig = dir_ + "/kubeconfig";
  if (auto st = kube_->WriteKubeconfig(kubeconfig, kNamespace); !st.ok()) {
    error_ = st.error().Text();
    return;
  }

  testfakes::FakeManagementService::Options mo;
  mo.cert_pem = leaf->chain_pem;
  mo.key_pem = leaf->key_pem;
  // The same token the access Secret carries, so a run that reads the Secret presents what the
  // service expects.
  mo.token = kAccessToken;
  mgmt_ = std::make_unique<testfakes::FakeManagementService>(mo);
  auto mport = mgmt_->Start();
  if (!mport.ok()) {
    error_ = mport.error().Text();
    return;
  }
  mgmt_->SetAgent(PendingAgent());
  mgmt_->SetManifest(DemoManifest());

  // Tests append a flag again to override it, and one compares args[1] with the service's address,
  // so --server stays first.
  args = {"--server",          "127.0.0.1:" + std::to_string(*mport),
          "--server-name",     "localhost",
          "--zorn-ca",         pki_->Root().cert_file,
          "--connect-timeout", "5s",
          "--log-format",      "json"};
  env = {{"KUBECONFIG", kubeconfig}, {"POD_NAMESPACE", kNamespace}, {"POD_NAME", kPodName}, {"HOME", dir_}};
}

// The pointers may be null after a failed constructor. The servers stop before their files go, and
// the error_code overload keeps a failed removal from throwing out of a destructor.
Sandbox::~Sandbox() {
  if (mgmt_) mgmt_->Stop();
  if (kube_) kube_->Stop();
  pki_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Sandbox::SetStackConfig(const std::map<std::string, std::string>& data) {
  (void)kube_->Seed({{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "stack-config"}, {"namespace", kNamespace}}},
                     {"data", data}});
}

// With a launcher of {"emu", "-x"} the executable is emu and its arguments are -x, the program,
// then args; without one, the program gets args directly.
std::pair<std::string, Subprocess::Options> Sandbox::Command() const {
  Subprocess::Options o;
  o.env = env;
  if (launcher.empty()) {
    o.args = args;
    return {program, o};
  }
  o.args.assign(launcher.begin() + 1, launcher.end());
  o.args.push_back(program);
  o.args.insert(o.args.end(), args.begin(), args.end());
  return {launcher.front(), o};
}

ProcessResult Sandbox::Run(std::chrono::milliseconds timeout) {
  auto [executable, options] = Command();
  return Subprocess::Run(executable, options, timeout);
}

bool Sandbox::Start(Subprocess& proc) {
  auto [executable, options] = Command();
  return proc.Start(executable, options);
}

std::map<std::string, nlohmann::json> Sandbox::Events() {
  std::map<std::string, nlohmann::json> out;
  for (auto& e : kube_->Objects({"", "v1", "events"}, kNamespace)) out[e["metadata"]["name"].get<std::string>()] = e;
  return out;
}

std::vector<std::string> Sandbox::Calls() { return mgmt_->Methods(); }

std::vector<nlohmann::json> Sandbox::LogLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not JSON gives a discarded value and is skipped, so
    // plain text may be mixed into the output.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

}  // namespace zorn::testfakes
