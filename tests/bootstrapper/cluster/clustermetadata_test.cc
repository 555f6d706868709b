/*
 * Tests how a cluster's version and node resources are gathered and then converted to wire
 * messages. Discovery asks for the server version first and lists the nodes afterwards, page by
 * page, adding up capacity and allocatable amounts as exact quantities. The paging tests run
 * against a fake API server over a real client, while the failure tests use in-memory fakes to
 * control a single step. The conversion tests start from the summed quantities and show where
 * precision is lost on the way to float.
 */
#include "bootstrapper/cluster/clustermetadata.h"

#include <gtest/gtest.h>

#include <cmath>

#include "bootstrapper/cluster/conversion.h"
#include "fakes/kube/fake_client.h"
#include "fakes/kube/fake_kube_api_server.h"

namespace zorn::bootstrapper::cluster {
namespace {

namespace cm = framework::clustermetadata;

// Builds a Node with both resource maps under its status. Quantities stay unparsed strings here,
// so a test can also plant one that does not parse.
nlohmann::json Node(const std::string& name, nlohmann::json capacity, nlohmann::json allocatable) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", name}}},
          {"status", {{"capacity", std::move(capacity)}, {"allocatable", std::move(allocatable)}}}};
}

class FakeServerTest : public ::testing::Test {
 protected:
  // The server has to be started before its address and certificate are read for the config. A
  // fatal assertion here keeps the test body from running with an unset client.
  void SetUp() override {
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    auto cfg = std::make_shared<kube::RESTConfig>();
    cfg->host = server_.URL();
    cfg->ca_data = server_.CAData();
    cfg->bearer_token = server_.options().token;
    config_ = cfg;
    auto client = kube::NewClient(base::Context::Background(), config_, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = *client;
  }

  // Declared first and so destroyed last: the client is released while the server still exists.
  testfakes::FakeKubeAPIServer server_;
  std::shared_ptr<const kube::RESTConfig> config_;
  std::shared_ptr<kube::Interface> client_;
};

TEST_F(FakeServerTest, SumsAllNodesOverPagesOfTwenty) {
  // 45 Nodes: CPU 4 and 3500m alternate; each has 16Gi of memory; every fifth lacks allocatable
  // memory.
  kube::Quantity want_cpu, want_mem, want_alloc_mem;
  for (int i = 0; i < 45; ++i) {
    std::string cpu = i % 2 == 0 ? "4" : "3500m";
    // The nodes with index 0, 5, 10 and so on up to 40 get no allocatable memory. That is 9 of 45,
    // which leaves 36 nodes with 1Gi each and the sum of 36Gi expected below. A missing entry
    // counts as zero and does not fail the sum.
    nlohmann::json alloc = {{"cpu", "1"}};
    if (i % 5 != 0) alloc["memory"] = "1Gi";
    char name[16];
    // The name takes seven characters and a terminator, well within the 16 bytes.
    std::snprintf(name, sizeof name, "node-%02d", i);
    ASSERT_TRUE(server_.Seed(Node(name, {{"cpu", cpu}, {"memory", "16Gi"}}, alloc)).ok());
    want_cpu.Add(kube::Quantity::MustParse(cpu));
    want_mem.Add(kube::Quantity::MustParse("16Gi"));
    if (i % 5 != 0) want_alloc_mem.Add(kube::Quantity::MustParse("1Gi"));
  }
  // Starts the request log afresh, so that the page count below covers just what follows from
  // here.
  server_.ClearRequests();

  auto mc = NewClusterMetadataClient(config_, client_);
  ASSERT_TRUE(mc.ok()) << mc.error().Text();
  auto cluster = std::make_shared<cm::ClusterMetadata>();
  auto md = (*mc)->DiscoverClusterMetadata(base::Context::Background(), cluster);
  ASSERT_TRUE(md.ok()) << md.error().Text();

  // The caller's metadata object is passed through by pointer and not copied.
  EXPECT_EQ(md->cluster_metadata.get(), cluster.get());
  ASSERT_TRUE(md->kubernetes_version);
  EXPECT_EQ(md->kubernetes_version->git_version, "v1.30.4");
  EXPECT_EQ(md->cpu_details.capacity.String(), "169");  // 23 * 4 + 22 * 3.5
  EXPECT_EQ(md->cpu_details.capacity, want_cpu);
  EXPECT_EQ(md->cpu_details.allocatable.String(), "45");
  EXPECT_EQ(md->memory_details.capacity, want_mem);
  EXPECT_EQ(md->memory_details.allocatable, want_alloc_mem);
  EXPECT_EQ(md->memory_details.allocatable.String(), "36Gi");
  // Discovery fills in capacity and allocatable amounts; the requested amount, the percentage and
  // the units stay at their defaults.
  EXPECT_TRUE(md->cpu_details.requested.IsZero());
  EXPECT_TRUE(md->cpu_details.allocated_percentage.IsZero());
  EXPECT_EQ(md->cpu_details.units, "");

  std::vector<testfakes::RecordedRequest> lists;
  for (const auto& r : server_.Requests()) {
    if (r.path == "/api/v1/nodes") lists.push_back(r);
  }
  // 45 nodes at 20 per page make pages of 20, 20 and 5. The first request carries no continue
  // token. The later ones must each carry a token that differs from the one before, or the same
  // page would be fetched and summed again.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].Param("limit"), "20");
  EXPECT_EQ(lists[0].Param("continue"), "");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lists[i].Param("limit"), "20");
    EXPECT_FALSE(lists[i].Param("continue").empty());
    EXPECT_NE(lists[i].Param("continue"), lists[i - 1].Param("continue"));
  }
}

TEST_F(FakeServerTest, ListFailureIsWrapped) {
  server_.InjectFailure("GET", "/api/v1/nodes", 1, 403, "Forbidden",
                        "nodes is forbidden: User \"x\" cannot list resource \"nodes\"");
  auto mc = NewClusterMetadataClient(config_, client_);
  ASSERT_TRUE(mc.ok());
  auto md = (*mc)->DiscoverClusterMetadata(base::Context::Background(), std::make_shared<cm::ClusterMetadata>());
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "list nodes: nodes is forbidden: User \"x\" cannot list resource \"nodes\"");
}

// Gives a fixed version, or the error if one is set, so that a test decides whether discovery gets
// past its first step.
class FixedVersion : public cm::ServerVersionInterface {
 public:
  std::optional<base::Error> err;
  base::Result<kube::VersionInfo> ServerVersion(const base::Context&) override {
    if (err) return *err;
    return kube::VersionInfo{"1", "28", "v1.28.1", "", "", "", "", "", "", ""};
  }
};

TEST(MetadataClientTest, VersionFailureIsPassedOnAndNoNodesAreListed) {
  auto version = std::make_shared<FixedVersion>();
  version->err = base::Error("connection refused");
  auto k = std::make_shared<testfakes::MemoryKubeClient>();
  KubeMetadataClient mc(version, k);
  auto md = mc.DiscoverClusterMetadata(base::Context::Background(), std::make_shared<cm::ClusterMetadata>());
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "connection refused");
  // The version comes first, and its failure ends discovery before the cluster is asked for nodes.
  // The error text above has no added prefix, unlike a failed node list.
  EXPECT_EQ(k->Count("ListNodes"), 0);
}

TEST(MetadataClientTest, MalformedQuantityFailsTheList) {
  auto k = std::make_shared<testfakes::MemoryKubeClient>();
  // "four" is no quantity. It must fail the whole discovery, because skipping it would report a
  // total that is too low.
  k->Put(Node("n", {{"cpu", "four"}}, nlohmann::json::object()));
  KubeMetadataClient mc(std::make_shared<FixedVersion>(), k);
  auto md = mc.DiscoverClusterMetadata(base::Context::Background(), std::make_shared<cm::ClusterMetadata>());
  ASSERT_FALSE(md.ok());
  // Searching backwards from position 0 tests for a prefix, which leaves the parser's own wording
  // open.
  EXPECT_EQ(md.error().Text().rfind("list nodes: ", 0), 0u) << md.error().Text();
}

TEST(ConversionTest, ResourceAllocationInBaseUnitsAsFloat) {
  struct Case {
    std::vector<std::string> capacity;
    std::string allocatable;
    float want;
  };
  // Quantities are summed first and converted once: 4 + 3500m gives 7.5, and 16Gi is 16 * 2^30 =
  // 2^34. A float has 24 significant bits, so neighbours above 2^40 lie 2^17 = 131072 apart; 12345
  // is less than half of that and vanishes.
  const std::vector<Case> cases = {
      {{"4", "3500m"}, "7", 7.5f},
      {{"16Gi"}, "0", std::ldexp(1.0f, 34)},
      {{"1Ti", "12345"}, "1", std::ldexp(1.0f, 40)},  // 2^40 + 12345 rounds to 2^40
  };
  for (const auto& c : cases) {
    ResourceAllocation ra;
    for (const auto& q : c.capacity) ra.capacity.Add(kube::Quantity::MustParse(q));
    ra.allocatable = kube::Quantity::MustParse(c.allocatable);
    auto w = ConvertResourceAllocationFromClusterToCommonCluster(ra);
    EXPECT_EQ(w.capacity(), c.want);
    EXPECT_EQ(w.allocatable(), static_cast<float>(kube::Quantity::MustParse(c.allocatable).AsDouble()));
    EXPECT_EQ(w.requested(), 0.0f);
    EXPECT_EQ(w.allocated_percentage(), 0.0f);
    EXPECT_EQ(w.units(), "");
  }
  ResourceAllocation big;
  // The same amount given as one quantity must round the same way as the sum above.
  big.capacity = kube::Quantity::MustParse("1099511640121");  // 2^40 + 12345
  EXPECT_EQ(ConvertResourceAllocationFromClusterToCommonCluster(big).capacity(), 1099511627776.0f);
}

TEST(ConversionTest, ProviderTable) {
  struct Case {
    std::string provider, version;
    wire::KubernetesProviderType want;
    std::string want_version;
  };
  // Provider names match exactly, including case, so "corvid lattice" is unknown. For an unknown
  // name the version is dropped too: "v9" becomes an empty string.
  const std::vector<Case> cases = {
      {"Corvid Lattice", "v2.5.0", wire::CORVID_LATTICE, "v2.5.0"},
      {"Corvid Lattice Service", "", wire::CORVID_LATTICE_SERVICE, ""},
      {"Corvid Lattice Hosted", "", wire::CORVID_LATTICE_HOSTED, ""},
      {"Corvid Lattice Community", "v1", wire::CORVID_LATTICE_COMMUNITY, "v1"},
      {"Corvid Managed Lattice", "v9", wire::KUBERNETES_PROVIDER_UNSPECIFIED, ""},
      {"", "v9", wire::KUBERNETES_PROVIDER_UNSPECIFIED, ""},
      {"corvid lattice", "v9", wire::KUBERNETES_PROVIDER_UNSPECIFIED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    cm::ClusterMetadata md;
    md.kubernetes_provider = c.provider;
    md.kesh_version = c.version;
    auto w = ConvertKubernetesProviderFromStringToCommonCluster(md);
    EXPECT_EQ(w.type(), c.want);
    EXPECT_EQ(w.version(), c.want_version);
    if (c.want == wire::KUBERNETES_PROVIDER_UNSPECIFIED) {
      // A size of zero shows that no field was set, so an unknown provider serializes to nothing.
      EXPECT_EQ(w.ByteSizeLong(), 0u);
    }
  }
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
