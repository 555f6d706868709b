// Start-up of the built program up to the prepared run, against a fake Kubernetes API
// server and a TLS management service.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bootstrapper/config/listener.h"
#include "e2e/subprocess.h"
#include "fakes/certs/certs.h"
#include "fakes/kube/fake_kube_api_server.h"
#include "fakes/management/fake_management.h"

namespace zorn::e2e {
namespace {

using zorn::testfakes::ProcessResult;
using zorn::testfakes::Subprocess;

// The same program as in the command line tests, but here it is given servers to talk to.
const std::string kProgram = ZORN_BINARY_DIR "/bin/zorn-bootstrapper";
// Used for the pod's namespace, the kubeconfig and the seeded objects, which have to agree for the
// program to find its ConfigMap.
constexpr const char* kNamespace = "zorn-system";
constexpr const char* kFatal = "failed to build bootstrapper context ";

// Each test gets fresh servers, certificates and a kubeconfig, so recorded requests and seeded
// secrets do not leak from one test into another.
class StartUpTest : public ::testing::Test {
 protected:
  // gtest does not run the test body after a skip or a fatal failure in here, so the tests may use
  // pki_ and mgmt_ without checking them.
  void SetUp() override {
    if (std::filesystem::exists("/var/run/secrets/kubernetes.io/serviceaccount/namespace")) {
      GTEST_SKIP() << "the service-account namespace file exists on this machine";
    }
    ASSERT_TRUE(kube_.Start().ok());
    auto pki = testfakes::TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_.emplace(std::move(pki).value());
    auto cert = pki_->IssueLocalhostServer();
    ASSERT_TRUE(cert.ok()) << cert.error().Text();
    testfakes::FakeManagementService::Options mo;
    // The chain holds the leaf and the intermediate. The program is given just the root, so it
    // needs the intermediate from the server to verify the leaf.
    mo.cert_pem = cert->chain_pem;
    mo.key_pem = cert->key_pem;
    mgmt_ = std::make_unique<testfakes::FakeManagementService>(mo);
    ASSERT_TRUE(mgmt_->Start().ok());
    kubeconfig_ = pki_->Dir() + "/kubeconfig";
    ASSERT_TRUE(kube_.WriteKubeconfig(kubeconfig_, kNamespace).ok());
    // The namespace is seeded before the ConfigMap that lives in it.
    ASSERT_TRUE(kube_.Seed({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}}).ok());
    ASSERT_TRUE(kube_
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "ConfigMap"},
                           {"metadata", {{"name", "stack-config"}, {"namespace", kNamespace}}},
                           {"data", {{"cluster_name", "wc1"}}}})
                    .ok());
  }

  // The port is a parameter so that a test can put a closed port or a bare listener in place of
  // the management service.
  Subprocess::Options Opts(int mgmt_port) const {
    Subprocess::Options o;
    o.env = {{"POD_NAMESPACE", kNamespace}, {"KUBECONFIG", kubeconfig_}, {"POD_NAME", "bootstrapper-0"}};
    // The service is dialled by address but verified as "localhost", a name that the certificate
    // carries. The connect timeout of 2s lies well below the limits for the child, so a failed
    // dial ends as the program's own error and not as a kill.
    o.args = {"--server",          "127.0.0.1:" + std::to_string(mgmt_port),
              "--server-name",     "localhost",
              "--zorn-ca",         pki_->Root().cert_file,
              "--connect-timeout", "2s",
              "--log-format",      "json"};
    return o;
  }

  // Exactly one line on standard error: the fatal message, a blank and the error starting with
  // `chain`.
  static void ExpectFatal(const ProcessResult& r, const std::string& chain) {
    // A start-up failure exits with 1, which sets it apart from the 2 of a rejected command line.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err.rfind(kFatal + chain, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.out.find("successfully built bootstrapper context"), std::string::npos);
  }

  // Looks for a write to an events path among the requests that the fake API server recorded.
  // Reads are left out, so listing events does not count as creating one.
  bool EventsCreated() {
    for (const auto& r : kube_.Requests()) {
      if (r.path.find("/events") != std::string::npos && r.method != "GET") return true;
    }
    return false;
  }

  testfakes::FakeKubeAPIServer kube_;
  std::optional<testfakes::TestPKI> pki_;
  std::unique_ptr<testfakes::FakeManagementService> mgmt_;
  std::string kubeconfig_;
};

TEST_F(StartUpTest, PreparesTheRun) {
  // A cluster type other than workload ends the run right after start-up.
  auto o = Opts(mgmt_->Port());
  o.args.insert(o.args.end(), {"--cluster-type", "management"});
  ProcessResult r = Subprocess::Run(kProgram, o, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The match relies on the JSON log format chosen in Opts, written without a blank after the
  // colon.
  EXPECT_NE(r.out.find(R"("msg":"successfully built bootstrapper context")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("component":"zorn-bootstrapper")"), std::string::npos) << r.out;
  EXPECT_FALSE(EventsCreated());
}

TEST_F(StartUpTest, PodNamespaceUnsetOutsideACluster) {
  auto o = Opts(mgmt_->Port());
  // With neither the variable nor the service-account file there is no source for the namespace.
  // The run must end before it contacts the API server, which the empty request list confirms.
  o.env.erase("POD_NAMESPACE");
  ProcessResult r = Subprocess::Run(kProgram, o);
  ExpectFatal(r,
              "failed to get pod namespace: not running in-cluster, please set environment variable "
              "'POD_NAMESPACE': ");
  EXPECT_TRUE(kube_.Requests().empty());
}

TEST_F(StartUpTest, UnreachableAPIServer) {
  // The same kubeconfig, pointing at a port nobody listens on.
  std::ifstream in(kubeconfig_);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The colon is part of the search text, so that the same digits elsewhere in the file are less
  // likely to match.
  const std::string from = ":" + std::to_string(kube_.Port());
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), ":" + std::to_string(zorn::testfakes::ClosedPort()));
  const std::string path = pki_->Dir() + "/unreachable-kubeconfig";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child reads it.
  std::ofstream(path) << text;
  auto o = Opts(mgmt_->Port());
  o.env["KUBECONFIG"] = path;
  ProcessResult r = Subprocess::Run(kProgram, o);
  ExpectFatal(r, "failed to build kubernetes context: failed to build kubernetes client: ");
}

TEST_F(StartUpTest, BrokenProxySecretFailsBeforeAnyDial) {
  // The secret has the default name of --proxy-secret-name and holds a user name but no http-url,
  // which makes the proxy settings incomplete.
  ASSERT_TRUE(kube_
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-proxy-secret"}, {"namespace", kNamespace}}},
                         {"data", {{"basic-auth-username", "dXNlcg=="}}}})
                  .ok());
  // A plain listener is enough here because no TLS exchange may happen: a single connection would
  // show that the program dialled before it had checked the proxy settings.
  zorn::testfakes::Listener server;
  ProcessResult r = Subprocess::Run(kProgram, Opts(server.port()));
  ExpectFatal(r, "failed to initialize ZORN context: getting proxy configuration: ");
  EXPECT_NE(r.err.find("http-url is mandatory proxy setting"), std::string::npos) << r.err;
  EXPECT_FALSE(server.Connected());
}

TEST_F(StartUpTest, ManagementServiceDown) {
  auto o = Opts(zorn::testfakes::ClosedPort());
  ProcessResult r = Subprocess::Run(kProgram, o, std::chrono::seconds(20));
  ExpectFatal(r, "failed to initialize gRPC connection: ");
  // The API server is reachable in this test, so the absence of events comes from the failed
  // start-up and not from a failed write.
  EXPECT_FALSE(EventsCreated());
}

}  // namespace
}  // namespace zorn::e2e
