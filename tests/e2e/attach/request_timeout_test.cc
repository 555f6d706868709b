// --request-timeout end to end: an API server or a registry that accepts a request and never
// answers it fails that request after the bound, instead of holding the run until the Job's
// deadline.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/attach/sandbox.h"
#include "fakes/net/silent_peer.h"

namespace zorn::testfakes {
namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;

using namespace std::chrono_literals;

constexpr const char* kTimeoutText = "net/http: request canceled (Client.Timeout exceeded)";

struct SilentKubeCase {
  std::string name;
  std::string method;
  std::string path;                // of the request held, a regular expression
  std::string request;             // as the error names it, the server's URL standing for "<server>"
  std::string step;                // the fatal line's step
  std::string cause;               // what the error says before the request
  std::vector<std::string> calls;  // the management-service calls made
  std::string event;               // the Warning Event that carries the error; empty: no Event at all
  std::string reason;              // its reason
  agentpb::Phase phase;            // the agent's at the end
};

void PrintTo(const SilentKubeCase& c, std::ostream* os) { *os << c.name; }

class SilentKubeTest : public ::testing::TestWithParam<SilentKubeCase> {};

TEST_P(SilentKubeTest, HeldRequestEndsTheRunAtTheRequestTimeout) {
  const SilentKubeCase& c = GetParam();
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  sb.kube().SetDelay(c.method, c.path, 30s);
  // Every other request of the run answers well within the bound, also on a loaded machine.
  sb.args.insert(sb.args.end(), {"--request-timeout", "3s"});
  const auto start = std::chrono::steady_clock::now();
  auto r = sb.Run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  std::string request = c.request;
  request.replace(request.find("<server>"), std::string("<server>").size(), sb.kube().URL());
  const std::string error = c.cause + request + ": " + kTimeoutText;
  EXPECT_EQ(r.err, c.step + " " + error + "\n");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(sb.Calls(), c.calls);
  auto events = sb.Events();
  if (c.event.empty()) {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.count(c.event), 1u);
    EXPECT_EQ(events[c.event]["type"], "Warning");
    EXPECT_EQ(events[c.event]["reason"], c.reason);
    EXPECT_EQ(events[c.event]["message"], error);
  }
  EXPECT_EQ(sb.mgmt().CurrentAgent().value_or(agentpb::Agent()).status().phase(), c.phase);
}

INSTANTIATE_TEST_SUITE_P(Requests, SilentKubeTest,
                         ::testing::Values(
                             // Before the workflow: the stack-config read of the bootstrapper context.
                             SilentKubeCase{"StackConfig",
                                            "GET",
                                            "/api/v1/namespaces/zorn-system/configmaps/stack-config",
                                            "Get \"<server>/api/v1/namespaces/zorn-system/configmaps/stack-config\"",
                                            "failed to build bootstrapper context",
                                            "failed to discover cluster metadata context: getting agent details: ",
                                            {},
                                            "",
                                            "",
                                            agentpb::PENDING},
                             // In the workflow: the Nodes of the hardware details; the agent is then marked ERROR.
                             SilentKubeCase{"Nodes",
                                            "GET",
                                            "/api/v1/nodes",
                                            "Get \"<server>/api/v1/nodes?limit=20\"",
                                            "attach workload cluster",
                                            "list nodes: ",
                                            {"Get", "Get", "Update"},
                                            "PreFlightRun",
                                            "DiscoverClusterMetadataFailure",
                                            agentpb::ERROR},
                             // A write: the create of the manifest's first object.
                             SilentKubeCase{"ManifestCreate",
                                            "POST",
                                            "/api/v1/namespaces/zorn-system/configmaps",
                                            "Post \"<server>/api/v1/namespaces/zorn-system/configmaps\"",
                                            "attach workload cluster",
                                            "failed to create object: ",
                                            {"Get", "Get", "Update", "Get", "GetManifest", "Get", "Update"},
                                            "AttachCluster",
                                            "ApplyAttachManifestFailure",
                                            agentpb::ERROR}),
                         [](const ::testing::TestParamInfo<SilentKubeCase>& info) { return info.param.name; });

// A registry that accepts the connection and never answers: the image check fails after the
// bound, which only warns, and the attach goes on to ATTACH_COMPLETE.
TEST(SilentRegistryTest, ImageCheckFailsAtTheRequestTimeoutAndTheAttachCompletes) {
  SilentPeer registry;
  ASSERT_NE(registry.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(registry.port());
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  sb.SetStackConfig({{"cluster_name", "workload-1"}, {"image_registry_url", host}});
  artifactspb::ListAgentArtifactsResponse artifacts;
  auto* ref = artifacts.add_extensions()->add_references();
  ref->set_repository_path("zorn/agent-updater");
  ref->set_tag("v1.4.2");
  sb.mgmt().SetArtifacts(artifacts);
  // The bound covers the API server's requests too: it leaves the fake server room to answer on a
  // loaded machine.
  sb.args.insert(sb.args.end(), {"--request-timeout", "3s"});

  const auto start = std::chrono::steady_clock::now();
  auto r = sb.Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << r.out;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto events = sb.Events();
  ASSERT_EQ(events.count("CheckAgentImagesOnRegistry"), 1u) << r.out;
  const auto& check = events["CheckAgentImagesOnRegistry"];
  EXPECT_EQ(check["type"], "Warning");
  EXPECT_EQ(check["reason"], "CheckAgentImagesOnRegistryFailure");
  EXPECT_EQ(check["message"],
            "rpc error: code = Unknown desc = check if images exist: get image from the registry: "
            "GET http://" +
                host + "/v2/zorn/agent-updater/manifests/v1.4.2: " + kTimeoutText);
  EXPECT_EQ(events["AttachCluster"]["reason"], "Success");
  EXPECT_EQ(sb.mgmt().CurrentAgent().value_or(agentpb::Agent()).status().phase(), agentpb::ATTACH_COMPLETE);
}

}  // namespace
}  // namespace zorn::testfakes
