// The program against an API server that answers badly: bytes that are not UTF-8 from a
// gateway in front of it, and failures whose text is longer than an Event may hold.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {
namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;

// What a load balancer in front of the API server answers, in Latin-1.
const std::string kLatin1Gateway = "Bad gateway \xe9";
// The same text after the program made it valid UTF-8 (U+FFFD for the stray byte).
const std::string kGatewayQuoted = "\"Bad gateway \xef\xbf\xbd\"";

// The run ended by our own fatal line: status 1 and exactly one line on standard error.
void ExpectOneFatalLine(const ProcessResult& r, const std::string& want) {
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find("terminate"), std::string::npos);
  EXPECT_EQ(r.out.find("terminate"), std::string::npos);
}

class HostileKubeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sb_.ok()) << sb_.error(); }
  Sandbox sb_;
};

TEST_F(HostileKubeTest, GatewayAnswerThatIsNotUTF8AtStartUp) {
  // Every request of the start-up meets the gateway; the first is the client's discovery.
  sb_.kube().SetRawAnswer("GET", "/*", 502, kLatin1Gateway);
  auto r = sb_.Run();
  ExpectOneFatalLine(r,
                     "failed to build bootstrapper context failed to build kubernetes context: failed to build "
                     "kubernetes client: an error on the server (" +
                         kGatewayQuoted + ") has prevented the request from succeeding\n");
  EXPECT_TRUE(sb_.Calls().empty());
  EXPECT_TRUE(sb_.Events().empty());
}

TEST_F(HostileKubeTest, GatewayAnswerThatIsNotUTF8InTheWorkflowsDiscovery) {
  sb_.kube().SetRawAnswer("GET", "/api/v1/nodes", 502, kLatin1Gateway);
  auto r = sb_.Run();
  const std::string text = "list nodes: an error on the server (" + kGatewayQuoted +
                           ") has prevented the request from succeeding (get nodes)";
  ExpectOneFatalLine(r, "attach workload cluster " + text + "\n");
  // The workflow's failure path ran whole: the ERROR update and the Warning Event.
  EXPECT_EQ(sb_.Calls(), (std::vector<std::string>{"Get", "Get", "Update"}));
  auto agent = sb_.mgmt().CurrentAgent();
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->status().phase(), agentpb::ERROR);
  auto events = sb_.Events();
  ASSERT_EQ(events.count("PreFlightRun"), 1u);
  EXPECT_EQ(events["PreFlightRun"]["type"], "Warning");
  EXPECT_EQ(events["PreFlightRun"]["reason"], "DiscoverClusterMetadataFailure");
  EXPECT_EQ(events["PreFlightRun"]["message"], text);
}

struct LongFailureCase {
  std::string name;
  bool earlier_event;  // an Event of an earlier run exists: the recorder updates it
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const LongFailureCase& c, std::ostream* os) { *os << c.name; }

class LongFailureTest : public HostileKubeTest, public ::testing::WithParamInterface<LongFailureCase> {};

TEST_P(LongFailureTest, WarningEventArrivesCutWithAMarker) {
  if (GetParam().earlier_event) {
    ASSERT_TRUE(sb_.kube()
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "Event"},
                           {"metadata", {{"name", "PreFlightRun"}, {"namespace", kNamespace}}},
                           {"involvedObject", {{"kind", "job"}, {"namespace", kNamespace}, {"name", "earlier-pod"}}},
                           {"reason", "Success"},
                           {"message", "pre-flight runs ran successfully"},
                           {"type", "Normal"},
                           {"count", 4},
                           {"eventTime", "2026-06-16T08:00:00.000000Z"},
                           {"action", "None"},
                           {"reportingComponent", "zorn-bootstrapper"},
                           {"reportingInstance", "main"}})
                    .ok());
  }
  // "list nodes: etcd: " is 18 bytes, then two-byte characters: the cut at 1,009 bytes (1,024
  // less the marker) falls inside one of them, which is dropped whole.
  std::string detail = "etcd: ";
  for (int i = 0; i < 1500; ++i) detail += "\xc3\xa9";
  sb_.kube().InjectFailure("GET", "/api/v1/nodes", 1, 500, "InternalError", detail);

  auto r = sb_.Run();
  // Standard error carries the whole text; only the Event is cut.
  ExpectOneFatalLine(r, "attach workload cluster list nodes: " + detail + "\n");

  std::string want = "list nodes: etcd: ";
  for (int i = 0; i < 495; ++i) want += "\xc3\xa9";
  want += "... (truncated)";
  ASSERT_EQ(want.size(), 1023u);
  auto events = sb_.Events();
  ASSERT_EQ(events.count("PreFlightRun"), 1u) << "the Warning was refused";
  const auto& ev = events["PreFlightRun"];
  EXPECT_EQ(ev["type"], "Warning");
  EXPECT_EQ(ev["reason"], "DiscoverClusterMetadataFailure");
  EXPECT_EQ(ev["message"], want);
  EXPECT_EQ(ev["count"], GetParam().earlier_event ? 5 : 1);
  EXPECT_EQ(ev["involvedObject"]["name"], GetParam().earlier_event ? "earlier-pod" : kPodName);
  // No write of the Event was refused.
  for (const auto& req : sb_.kube().Requests()) {
    if (req.path.find("/events") != std::string::npos) {
      EXPECT_NE(req.status, 422) << req.method << " " << req.path;
    }
  }
  EXPECT_EQ(sb_.mgmt().CurrentAgent().value_or(agentpb::Agent()).status().phase(), agentpb::ERROR);
}

INSTANTIATE_TEST_SUITE_P(Events, LongFailureTest,
                         ::testing::Values(LongFailureCase{"Created", false}, LongFailureCase{"Updated", true}),
                         [](const ::testing::TestParamInfo<LongFailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorn::testfakes
