// What a whole attach costs the API server: connections and requests, on a small cluster and on
// one with many API groups, with aggregated discovery and with the legacy documents only.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {
namespace {

// The requests a whole attach may send: within the client's burst, so the run never waits on
// its own rate limiter.
constexpr size_t kMaxRequests = 30;

struct RunCost {
  int exit_code = -1;
  int64_t connections = 0;
  size_t requests = 0;
  std::map<std::string, int> discovery_paths;  // discovery path -> times asked
  std::string log;
};

bool IsDiscoveryPath(const std::string& path) {
  if (path == "/api" || path == "/apis" || path == "/api/v1") return true;
  // "/apis/<group>/<version>" exactly.
  if (path.rfind("/apis/", 0) != 0) return false;
  return std::count(path.begin(), path.end(), '/') == 3;
}

RunCost Attach(bool aggregated, int crd_groups) {
  testfakes::FakeKubeAPIServer::Options o;
  o.aggregated_discovery = aggregated;
  o.crd_groups = crd_groups;
  Sandbox sb(o);
  RunCost out;
  if (!sb.ok()) {
    ADD_FAILURE() << sb.error();
    return out;
  }
  auto r = sb.Run();
  out.exit_code = r.exit_code;
  out.log = r.err + r.out;
  out.connections = sb.kube().ConnectionsAccepted();
  auto requests = sb.kube().Requests();
  out.requests = requests.size();
  for (const auto& req : requests) {
    if (req.method == "GET" && IsDiscoveryPath(req.path)) ++out.discovery_paths[req.path];
  }
  return out;
}

class ConnectionsTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionsTest, OneConnectionAndAFixedNumberOfRequestsWhateverTheGroups) {
  const bool aggregated = GetParam();
  RunCost small = Attach(aggregated, 0);
  RunCost large = Attach(aggregated, 60);
  ASSERT_EQ(small.exit_code, 0) << small.log;
  ASSERT_EQ(large.exit_code, 0) << large.log;

  // Every request of the run goes over one TLS connection.
  EXPECT_EQ(small.connections, 1);
  EXPECT_EQ(large.connections, 1);

  // Many API groups cost nothing: discovery reads only what the run needs.
  EXPECT_EQ(large.requests, small.requests);
  EXPECT_LE(large.requests, kMaxRequests);
  EXPECT_EQ(large.discovery_paths, small.discovery_paths);

  // /api and /apis once each; group versions only in the legacy form, and each at most once.
  EXPECT_EQ(small.discovery_paths["/api"], 1);
  EXPECT_EQ(small.discovery_paths["/apis"], 1);
  for (const auto& [path, times] : large.discovery_paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(times, 1);
    if (aggregated) {
      EXPECT_TRUE(path == "/api" || path == "/apis");
    }
    EXPECT_EQ(path.find("crds.example.com"), std::string::npos);
  }
  std::printf("%s discovery: %zu requests, %lld connection(s) with 60 CRD groups (%zu without)\n",
              aggregated ? "aggregated" : "legacy", large.requests, static_cast<long long>(large.connections),
              small.requests);
}

INSTANTIATE_TEST_SUITE_P(Discovery, ConnectionsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Aggregated" : "Legacy"; });

// A server that closes each kept-alive connection as the next request arrives, the race a
// balancer's idle timeout makes: every read on a reused connection is dropped unanswered.
TEST(KeepAliveRaceTest, EveryReadGoesOutAgainOnceNoWriteTwiceAndTheAttachCompletes) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  sb.kube().SetDropReusedReads(true);
  auto r = sb.Run();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto agent = sb.mgmt().CurrentAgent();
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->status().phase(), yarrow::agent::v1alpha1::agent::ATTACH_COMPLETE);

  const std::vector<std::string> dropped = sb.kube().DroppedReads();
  EXPECT_FALSE(dropped.empty());
  std::map<std::string, int> answered_reads, writes;
  for (const auto& req : sb.kube().Requests()) {
    if (req.method == "GET") ++answered_reads["GET " + req.path];
    if (req.method != "GET") ++writes[req.method + " " + req.path + " " + req.body];
  }
  // A dropped read went out again on a new connection, where it was the first request.
  std::map<std::string, int> dropped_by_path;
  for (const auto& d : dropped) ++dropped_by_path[d];
  for (const auto& [read, times] : dropped_by_path) {
    SCOPED_TRACE(read);
    EXPECT_GE(answered_reads[read], times);
  }
  for (const auto& [write, times] : writes) {
    SCOPED_TRACE(write);
    EXPECT_EQ(times, 1);
  }
  std::printf("%zu reads dropped and sent again; %lld connections\n", dropped.size(),
              static_cast<long long>(sb.kube().ConnectionsAccepted()));
}

}  // namespace
}  // namespace zorn::testfakes
