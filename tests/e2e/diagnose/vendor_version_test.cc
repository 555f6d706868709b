// The versions managed distributions report reach the agent's status, the attach's log and the
// diagnosis as they are: nothing between /version and them parses the text.
#include <gtest/gtest.h>

#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;

// The name labels the test case and its output; the other two fields go unchanged into the fake
// API server's options.
struct Distribution {
  std::string name;
  std::string git_version;
  std::string minor;
};

// gtest finds this overload by argument-dependent lookup, so a failing case prints "EKS" instead
// of the raw bytes of the struct.
void PrintTo(const Distribution& d, std::ostream* os) { *os << d.name; }

class VendorVersionTest : public ::testing::TestWithParam<Distribution> {};

TEST_P(VendorVersionTest, ReachesTheStatusAndTheReportAsItIs) {
  const Distribution& d = GetParam();
  FakeKubeAPIServer::Options options;
  options.git_version = d.git_version;
  options.minor = d.minor;
  Sandbox sb(options);
  ASSERT_TRUE(sb.ok()) << sb.error();

  Subprocess::Options o;
  o.args = sb.args;
  o.args.insert(o.args.end(), {"--output", "json"});
  o.env = sb.env;
  ProcessResult diagnosis = Subprocess::Run(ZORN_DIAGNOSE, o, std::chrono::seconds(60));
  EXPECT_EQ(diagnosis.exit_code, 0) << diagnosis.out << diagnosis.err;
  // With exceptions turned off, unparsable output gives a discarded value that fails the array
  // check, and the failure then shows the raw text.
  const json report = json::parse(diagnosis.out, nullptr, false);
  ASSERT_TRUE(report.is_array()) << diagnosis.out;
  json api;
  for (const json& c : report) {
    if (c.value("id", "") == "cluster.api") api = c;
  }
  // For K3s the finding must read "version v1.30.4+k3s1, discovery read", with the suffix after
  // the plus sign intact.
  EXPECT_EQ(api.value("finding", ""), "version " + d.git_version + ", discovery read") << api.dump();
  EXPECT_EQ(api["details"].value("version", ""), d.git_version) << api.dump();

  ProcessResult attach = sb.Run();
  ASSERT_EQ(attach.exit_code, 0) << attach.out << attach.err;
  // The classification's log line, beside the cluster type it decided.
  json discovered;
  for (const json& line : Sandbox::LogLines(attach.out)) {
    if (line.value("msg", "") == "discovered metadata") discovered = line;
  }
  EXPECT_EQ(discovered.value("kube_server_version", ""), d.git_version) << attach.out;
  // The status is read from the management fake, so this checks what the agent sent, not what it
  // logged.
  auto agent = sb.mgmt().CurrentAgent();
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->status().kube_server_version(), d.git_version);
}

// The versions cover suffixes after a dash and after a plus, and minors with and without a
// trailing plus, such as "30+" and "30". The lambda turns each name into part of the test's name,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Distributions, VendorVersionTest,
                         ::testing::Values(Distribution{"EKS", "v1.30.4-eks-a737599", "30+"},
                                           Distribution{"GKE", "v1.31.2-gke.1200000", "31+"},
                                           Distribution{"K3s", "v1.30.4+k3s1", "30"},
                                           Distribution{"RKE2", "v1.30.4+rke2r1", "30"},
                                           Distribution{"OpenShift", "v1.30.7+8a3c6b1", "30"}),
                         [](const ::testing::TestParamInfo<Distribution>& info) { return info.param.name; });

}  // namespace
}  // namespace zorn::testfakes
