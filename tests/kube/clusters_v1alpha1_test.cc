/*
 * Fixes the JSON text and object behaviour of the clusters v1alpha1 types. Most tests parse a
 * document or fill in a struct, check the members, then write it back and compare the whole dump,
 * so key order and the choice of which empty values are written are part of what is checked. The
 * rest cover deep copies and scheme registration. Each test builds its own objects and schemes, so
 * they can run in any order.
 */
#include "kube/clusters_v1alpha1.h"

#include <gtest/gtest.h>

namespace zorn::kube::clustersv1alpha1 {
namespace {

// Nested records are written even when all their members are empty, while empty enums, lists and
// optional timestamps are left out. The empty component name also stays, as does a null
// creationTimestamp.
TEST(ClustersV1alpha1Test, ZeroAgentWritesEveryRecordValuedField) {
  Agent a;
  const std::string zero_alloc =
      R"({"requests":"0","allocatable":"0","allocatedPercentage":"0","units":"","capacity":"0"})";
  EXPECT_EQ(ToJSON(a).dump(),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"metadata":{"kubernetesProvider":{},)"
            R"("clusterCPU":)" +
                zero_alloc + R"(,"clusterMemory":)" + zero_alloc +
                R"(},"clusterHealth":{"schedulerHealth":{"name":""},"controllerManagerHealth":{"name":""}}}})");
}

// nlohmann::json sorts object keys while parsing, so the order seen in the final dump can come
// only from ToJSON, not from the input.
TEST(ClustersV1alpha1Test, AgentRoundTripKeepsDeclaredKeyOrder) {
  // Zero quantities, empty units and zero nanos are spelled out here because the writer emits
  // them; dropping one would make the byte comparison fail.
  const std::string doc =
      R"({"apiVersion":"clusters.zorn.io/v1alpha1","kind":"Agent",)"
      R"("metadata":{"name":"agent","namespace":"zorn","uid":"u-1","resourceVersion":"7",)"
      R"("creationTimestamp":"2026-12-16T08:00:00Z","labels":{"a":"b"}},)"
      R"("spec":{"extensions":["logging","metrics"],"namespace":"zorn","detach":true},)"
      R"("status":{"status":5,"health":1,"deploymentLink":"https://x","metadata":{"kubeServerVersion":"v1.30.4",)"
      R"("workerNodeCount":3,"region":"eu","cloudProvider":5,"kubernetesProvider":{"type":2,"version":"1.2"},)"
      R"("lastUpdate":{"seconds":10,"nanos":0},)"
      R"("clusterCPU":{"requests":"0","allocatable":"7500m","allocatedPercentage":"0","units":"","capacity":"8"},)"
      R"("clusterMemory":{"requests":"0","allocatable":"0","allocatedPercentage":"0","units":"","capacity":"16Gi"},)"
      R"("defaultStorageClasses":["standard"]},"extensions":["logging"],)"
      R"("clusterHealth":{"message":"ok","etcdHealth":[{"name":"etcd-0","health":1}],)"
      R"("schedulerHealth":{"name":"scheduler"},"controllerManagerHealth":{"name":"cm","message":"slow"},)"
      R"("timestamp":{"seconds":1,"nanos":2}},)"
      R"("conditions":{"Ready":{"type":"Ready","status":"True","severity":"Info",)"
      R"("lastTransitionTime":"2026-12-16T08:00:00Z","reason":"Up","message":"fine"}}}})";
  auto a = AgentFromJSON(nlohmann::json::parse(doc));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->status.metadata.cloud_provider, CLOUD_PROVIDER_CORVID_STRATA);
  EXPECT_EQ(String(a->status.metadata.cloud_provider), "CLOUD_PROVIDER_CORVID_STRATA");
  EXPECT_EQ(String(a->status.metadata.kubernetes_provider.type), "KUBERNETES_PROVIDER_CORVID_LATTICE_SERVICE");
  // The suffix m means thousandths: 7500m is 7500 / 1000 = 7.5, which a double holds exactly, so
  // plain equality works.
  EXPECT_EQ(a->status.metadata.cpu.allocatable.AsDouble(), 7.5);
  EXPECT_EQ(a->GetObjectKind().String(), "clusters.zorn.io/v1alpha1, Kind=Agent");
  EXPECT_EQ(ToJSON(*a).dump(), doc);
}

// A number without a name must survive decoding and encoding unchanged, and String falls back to
// its decimal digits.
TEST(ClustersV1alpha1Test, UnnamedEnumNumbersArePreserved) {
  auto a = AgentFromJSON(nlohmann::json::parse(R"({"status":{"status":42,"metadata":{"cloudProvider":99}}})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(String(a->status.status), "42");
  EXPECT_EQ(String(a->status.metadata.cloud_provider), "99");
  auto j = ToJSON(*a);
  EXPECT_EQ(j["status"]["status"], 42);
  EXPECT_EQ(j["status"]["metadata"]["cloudProvider"], 99);
}

TEST(ClustersV1alpha1Test, ResourceAllocationUsesTheRequestsKey) {
  // The member is called requested but its JSON key is requests. The key in this input is
  // therefore unknown and ignored without an error, leaving the quantity at zero.
  auto r =
      ResourceAllocationFromJSON(nlohmann::json::parse(R"({"requested":"5","allocatable":"2Gi","units":"bytes"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->requested.IsZero());
  // A bare JSON number is accepted for a quantity as well as a string, so 3 reads back as "3".
  auto q = ResourceAllocationFromJSON(nlohmann::json::parse(R"({"requests":"5","capacity":3})"));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->requested.String(), "5");
  EXPECT_EQ(q->capacity.String(), "3");
  EXPECT_EQ(ToJSON(*r).dump(),
            R"({"requests":"0","allocatable":"2Gi","allocatedPercentage":"0","units":"bytes","capacity":"0"})");

  // The pattern needs a digit or a dot after the optional sign, so "lots" cannot match. The error
  // begins with the key that failed.
  auto bad = ResourceAllocationFromJSON(nlohmann::json::parse(R"({"capacity":"lots"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "capacity: quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  // Strings are not converted to booleans, and the error gives the dotted path from the root of
  // the document.
  auto wrong_type = AgentFromJSON(nlohmann::json::parse(R"({"spec":{"detach":"yes"}})"));
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().Text(), "cannot decode spec.detach: expected boolean");
}

TEST(ClustersV1alpha1Test, ExtensionsAndOwnersAndLists) {
  Extension e;
  e.type_meta = {"clusters.zorn.io/v1alpha1", "Extension"};
  e.metadata.name = "logging";
  e.spec.name = "logging";
  e.spec.version = "1.0.0";
  // This member's JSON key is overlapTimePeriod, which is where the 30 turns up in the expected
  // text.
  e.spec.deployment_strategy.rollback_monitor_period = 30;
  e.status.application_status.version = "0.9";
  EXPECT_EQ(ToJSON(e).dump(), R"({"apiVersion":"clusters.zorn.io/v1alpha1","kind":"Extension",)"
                              R"("metadata":{"name":"logging","creationTimestamp":null},)"
                              R"("spec":{"version":"1.0.0","name":"logging","objects":"",)"
                              R"("deploymentStrategy":{"type":"","overlapTimePeriod":30}},)"
                              R"("status":{"applicationStatus":{"version":"0.9"}}})");

  ExtensionResourceOwner o;
  o.type_meta = {"clusters.zorn.io/v1alpha1", "ExtensionResourceOwner"};
  // Here metadata comes after spec and status, unlike in Agent and Extension.
  EXPECT_EQ(ToJSON(o).dump(), R"({"apiVersion":"clusters.zorn.io/v1alpha1","kind":"ExtensionResourceOwner",)"
                              R"("spec":{},"status":{},"metadata":{"creationTimestamp":null}})");

  AgentList empty;
  // An empty list still writes items as [], not null, and list metadata has no creationTimestamp.
  EXPECT_EQ(ToJSON(empty).dump(), R"({"metadata":{},"items":[]})");
  auto list = ExtensionListFromJSON(nlohmann::json::parse(
      R"({"apiVersion":"clusters.zorn.io/v1alpha1","kind":"ExtensionList","metadata":{"continue":"c1",)"
      R"("remainingItemCount":4},"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->GetContinue(), "c1");
  EXPECT_EQ(list->GetRemainingItemCount(), 4);
  EXPECT_EQ(list->items[1].GetName(), "b");
}

TEST(ClustersV1alpha1Test, DeepCopiesShareNothing) {
  Agent a;
  a.metadata.labels = {{"k", "v"}};
  a.spec.extensions = {"x"};
  // Indexing the map creates the Ready entry, so only its status needs to be set.
  a.status.conditions["Ready"].status = kConditionTrue;
  a.status.cluster_health.timestamp = AgentTimestamp{1, 2};

  // The copy is then changed through a map, a list, a map of records and the timestamp. Storage
  // shared at any of these would show up in a, for instance as 9 seconds in place of 1.
  Agent b = a.DeepCopy();
  b.metadata.labels["k"] = "changed";
  b.spec.extensions.push_back("y");
  b.status.conditions["Ready"].status = kConditionFalse;
  b.status.cluster_health.timestamp->seconds = 9;
  EXPECT_EQ(a.metadata.labels.at("k"), "v");
  EXPECT_EQ(a.spec.extensions.size(), 1u);
  EXPECT_EQ(a.status.conditions.at("Ready").status, "True");
  EXPECT_EQ(a.status.cluster_health.timestamp->seconds, 1);

  std::unique_ptr<Object> obj = a.DeepCopyObject();
  // The cast shows that the copy behind the base pointer is a full Agent. The raw pointer is only
  // borrowed: obj owns the object.
  auto* copy = dynamic_cast<Agent*>(obj.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->status, a.status);
  // Passing nullopt removes the labels altogether, so the getter reports no value, while the
  // source object keeps its own.
  ASSERT_TRUE(obj->SetLabels(std::nullopt).ok());
  EXPECT_FALSE(obj->GetLabels().has_value());
  EXPECT_EQ(a.GetLabels()->at("k"), "v");
  // Group and version are joined with a slash into api_version; copy sees the change because it
  // points at the same object as obj.
  ASSERT_TRUE(obj->SetGroupVersionKind({"clusters.zorn.io", "v1alpha1", "Agent"}).ok());
  EXPECT_EQ(copy->type_meta.api_version, "clusters.zorn.io/v1alpha1");
  EXPECT_EQ(copy->type_meta.kind, "Agent");
}

TEST(ClustersV1alpha1Test, AddToSchemeIsRepeatable) {
  Scheme s;
  ASSERT_TRUE(AddToScheme(s).ok());
  // Registering the same kinds under the same type names again succeeds. Only a different type
  // name for a known kind is refused, as the clash below shows.
  ASSERT_TRUE(AddToScheme(s).ok());
  for (const char* kind : {"Agent", "AgentList", "Extension", "ExtensionList", "ExtensionResourceOwner",
                           "ExtensionResourceOwnerList", "ListOptions", "WatchEvent"}) {
    EXPECT_TRUE(s.Recognizes({"clusters.zorn.io", "v1alpha1", kind})) << kind;
  }
  EXPECT_EQ(s.TypeName({"clusters.zorn.io", "v1alpha1", "Agent"}), "clusters/v1alpha1.Agent");
  auto clash = s.AddKnownType({"clusters.zorn.io", "v1alpha1", "Agent"}, "other.Agent");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Text(),
            "double registration of different types for clusters.zorn.io/v1alpha1, Kind=Agent: "
            "old=clusters/v1alpha1.Agent, new=other.Agent");

  // The program's scheme list: built-in groups, then this group.
  Scheme all;
  // The steps share one scheme and each must succeed, so a kind registered under conflicting type
  // names by two groups would fail here.
  for (SchemeStep step :
       {&AddCoreV1ToScheme, &AddAppsV1ToScheme, &AddBatchV1ToScheme, &AddNodeV1ToScheme, &AddToScheme}) {
    ASSERT_TRUE(step(all).ok());
  }
  // The core group is named by the empty string.
  EXPECT_TRUE(all.Recognizes({"", "v1", "ConfigMap"}));
  EXPECT_TRUE(all.Recognizes({"apps", "v1", "Deployment"}));
  EXPECT_TRUE(all.Recognizes({"batch", "v1", "Job"}));
  EXPECT_TRUE(all.Recognizes({"node.k8s.io", "v1", "RuntimeClass"}));
  // None of the steps above registers this group, so the scheme must not claim to know it.
  EXPECT_FALSE(all.Recognizes({"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}));
}

}  // namespace
}  // namespace zorn::kube::clustersv1alpha1
