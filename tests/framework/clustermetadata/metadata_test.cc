/*
 * Tests of how a cluster is classified from what its API server holds, run against an in-memory
 * Kubernetes client. A test stores objects or injects failures in that client, and FakeDeps hands
 * the same instance to discovery both as the API client and as the source of the server version.
 * Discovery reads the stack-config ConfigMap first, then may probe kesh-metadata, a namespace and
 * a marker CRD. Because the client records its calls, the tests check which probes ran as well as
 * the resulting metadata or error text. Further tests cover document decoding, key matching and
 * the paging of storage classes.
 */
#include "framework/clustermetadata/metadata.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/kube/fake_client.h"

namespace zorn::framework::clustermetadata {
namespace {

using testfakes::MemoryKubeClient;
using Data = std::map<std::string, std::string>;

// Storing under a namespace and name already in use replaces the earlier map, which later tests
// rely on to change stack-config midway.
void AddConfigMap(MemoryKubeClient& k, const std::string& ns, const std::string& name, const Data& data) {
  kube::ConfigMap cm;
  cm.metadata.name = name;
  cm.metadata.namespace_ = ns;
  cm.data = data;
  k.PutConfigMap(cm);
}

// Builds a refusal with both the wording and the machine-readable reason with status 403. The
// wording matters too, since one table row compares the whole error text.
base::Error Forbidden(const std::string& resource, const std::string& name) {
  return base::Error(resource + " \"" + name +
                     "\" is forbidden: User \"system:serviceaccount:x:y\" cannot get "
                     "resource \"" +
                     resource + "\"")
      .WithKubeReason(kube::kReasonForbidden, 403);
}

// The empty third argument is the namespace: CRDs are cluster-scoped.
nlohmann::json CRD(const std::string& name) {
  return MemoryKubeClient::Object("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", name);
}

// Adapter that lets discovery get the version from the same fake, so a failure injected for
// "ServerVersion" on the client shows up here.
class KubeVersion : public ServerVersionInterface {
 public:
  explicit KubeVersion(std::shared_ptr<MemoryKubeClient> k) : k_(std::move(k)) {}
  base::Result<kube::VersionInfo> ServerVersion(const base::Context& ctx) override { return k_->ServerVersion(ctx); }

 private:
  std::shared_ptr<MemoryKubeClient> k_;
};

// The lambdas hold their own shared_ptr to the client, so the returned Dependencies may outlive
// the caller's pointer. They ignore the RESTConfig they are given. A test overrides a single
// member to make that one step fail.
Dependencies FakeDeps(const std::shared_ptr<MemoryKubeClient>& k) {
  Dependencies d;
  d.new_client = [k](const base::Context&,
                     const std::shared_ptr<const kube::RESTConfig>&) -> base::Result<std::shared_ptr<kube::Interface>> {
    return std::shared_ptr<kube::Interface>(k);
  };
  d.new_discovery =
      [k](const std::shared_ptr<const kube::RESTConfig>&) -> base::Result<std::shared_ptr<ServerVersionInterface>> {
    return std::shared_ptr<ServerVersionInterface>(std::make_shared<KubeVersion>(k));
  };
  // Has to agree with the namespace in which the tests store stack-config.
  d.pod_namespace = []() -> base::Result<std::string> { return std::string("zorn-ns"); };
  return d;
}

// The address is not dialled, because FakeDeps never looks at the config. Discovery just needs a
// pointer that is not null.
std::shared_ptr<const kube::RESTConfig> Cfg() {
  auto c = std::make_shared<kube::RESTConfig>();
  c->host = "https://127.0.0.1:1";
  return c;
}

// Provider and edition are quoted so that YAML keeps blanks: "Corvid Lattice " reaches the parser
// with its trailing space, which one row depends on. The "extra" and "other" keys check that
// unknown members are skipped.
std::string KeshDoc(const std::string& provider, const std::string& type, const std::string& edition = "") {
  return "cluster:\n  name: c1\n  type: " + type + "\n  kubernetesProvider: \"" + provider +
         "\"\n  keshVersion: v3.1.0\n  edition: \"" + edition +
         "\"\n  infrastructure:\n    provider: vsphere\n"
         "  extra: ignored\nother: [1, 2]\n";
}

// Rows use designated initialisers, which must follow the order of declaration; fields left out
// keep the defaults given here.
struct Case {
  std::string name{};
  std::optional<Data> stack{};  // absent: no stack-config ConfigMap
  std::optional<Data> kesh{};   // absent: no kesh-metadata ConfigMap
  // A refused read differs from an absent object: for this ConfigMap it ends discovery with an
  // error, while for the namespace and the CRD it counts as "not there".
  bool kesh_forbidden = false;
  bool auth_namespace = false;
  bool auth_namespace_forbidden = false;
  bool crd = false;
  bool crd_forbidden = false;
  // Expectations.
  std::string err{};  // exact error text; empty: success
  // Compared on success only, so an empty value in a successful row means the field must stay
  // empty.
  std::string type{}, provider{}, infra{}, version{};
  bool probes = true;  // whether the kesh-metadata ConfigMap was read
};

// The presence of cluster_name is what separates the two: with it the agent is registered as a
// workload cluster, without it as a management cluster.
const Data kWorkload = {{"cluster_name", "wc1"}};
const Data kManagement = {{"org_id", "o1"}};

TEST(DiscoverClusterMetadataTest, ClassifiesTheCluster) {
  const std::string nf = "getting agent details: configmaps \"stack-config\" not found";
  // The rows fix an order of decision. A known management_cluster_name, for aks and eks together
  // with an equal provisioner_name, settles the result before any probe, and case counts: "AKS"
  // probes. Next comes the kesh-metadata document, whose type must agree with the registration.
  // Without that map, the auth namespace means guest, even if the CRD exists too, and the CRD
  // alone means supervisor. If nothing matches, a workload registration gives "other" and a
  // management one fails. The edition is compared as a whole, so "xlumo" does not make a Community
  // provider.
  const std::vector<Case> cases = {
      {.name = "missing stack-config", .stack = std::nullopt, .err = nf, .probes = false},
      {.name = "empty stack-config is a management cluster", .stack = Data{}, .err = "unknown management cluster"},
      {.name = "upper-case key", .stack = Data{{"CLUSTER_NAME", "wc1"}}, .type = "other"},
      {.name = "aws-hosted shortcut",
       .stack = Data{{"management_cluster_name", "aws-hosted"}},
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "workload")}},
       .auth_namespace = true,
       .type = "other",
       .provider = "Corvid Lattice Hosted",
       .probes = false},
      {.name = "aks shortcut",
       .stack = Data{{"management_cluster_name", "aks"}, {"provisioner_name", "aks"}},
       .type = "other",
       .provider = "Corvid Managed Lattice",
       .probes = false},
      {.name = "eks shortcut",
       .stack = Data{{"management_cluster_name", "eks"}, {"provisioner_name", "eks"}, {"cluster_name", "wc"}},
       .type = "other",
       .provider = "Corvid Managed Lattice",
       .probes = false},
      {.name = "aks with eks provisioner probes",
       .stack = Data{{"management_cluster_name", "aks"}, {"provisioner_name", "eks"}, {"cluster_name", "wc"}},
       .type = "other"},
      {.name = "AKS in capitals probes",
       .stack = Data{{"management_cluster_name", "AKS"}, {"provisioner_name", "aks"}},
       .err = "unknown management cluster"},
      {.name = "forbidden kesh-metadata",
       .stack = kWorkload,
       .kesh_forbidden = true,
       .auth_namespace = true,
       .err = "getting config map: kesh-metadata in namespace: kesh-system-public: configmaps \"kesh-metadata\" is "
              "forbidden: User \"system:serviceaccount:x:y\" cannot get resource \"configmaps\""},
      {.name = "kesh-metadata without document",
       .stack = kWorkload,
       .kesh = Data{{"other", "x"}},
       .err = "no metadata found in configmap"},
      {.name = "workload",
       .stack = kWorkload,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "Workload")}},
       .type = "workload",
       .provider = "Corvid Lattice",
       .infra = "vsphere",
       .version = "v3.1.0"},
      {.name = "WORKLOAD without cluster name",
       .stack = kManagement,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "WORKLOAD")}},
       .err = "workload cluster registered as a management cluster"},
      {.name = "management",
       .stack = kManagement,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "management")}},
       .type = "management",
       .provider = "Corvid Lattice",
       .infra = "vsphere",
       .version = "v3.1.0"},
      {.name = "management with cluster name",
       .stack = kWorkload,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "Management")}},
       .err = "management cluster attached as a workload cluster"},
      {.name = "standalone type",
       .stack = kWorkload,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "standalone")}},
       .type = "unsupported",
       .provider = "Corvid Lattice",
       .infra = "vsphere",
       .version = "v3.1.0"},
      {.name = "provider with trailing blank",
       .stack = kWorkload,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice ", "workload")}},
       .type = "unsupported"},
      {.name = "edition LUMO",
       .stack = kWorkload,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "workload", "LUMO")}},
       .type = "workload",
       .provider = "Corvid Lattice Community",
       .infra = "vsphere",
       .version = "v3.1.0"},
      {.name = "edition xlumo",
       .stack = kWorkload,
       .kesh = Data{{"metadata.yaml", KeshDoc("Corvid Lattice", "workload", "xlumo")}},
       .type = "workload",
       .provider = "Corvid Lattice",
       .infra = "vsphere",
       .version = "v3.1.0"},
      {.name = "guest",
       .stack = kWorkload,
       .auth_namespace = true,
       .crd = true,
       .type = "guest",
       .provider = "Corvid Lattice Service",
       .infra = "strata"},
      {.name = "guest registered as management",
       .stack = kManagement,
       .auth_namespace = true,
       .err = "guest cluster registered as a management cluster"},
      {.name = "forbidden namespace counts as absent",
       .stack = kManagement,
       .auth_namespace_forbidden = true,
       .crd = true,
       .type = "supervisor",
       .provider = "Corvid Lattice Service",
       .infra = "strata"},
      {.name = "supervisor attached as workload",
       .stack = kWorkload,
       .crd = true,
       .err = "supervisor cluster attached as a workload cluster"},
      {.name = "forbidden CRD counts as absent", .stack = kWorkload, .crd_forbidden = true, .type = "other"},
      {.name = "nothing recognised on a management cluster",
       .stack = kManagement,
       .crd_forbidden = true,
       .err = "unknown management cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row keeps objects, injected failures and call counts from leaking into
    // the next.
    auto k = std::make_shared<MemoryKubeClient>();
    if (c.stack) AddConfigMap(*k, "zorn-ns", "stack-config", *c.stack);
    if (c.kesh) AddConfigMap(*k, "kesh-system-public", "kesh-metadata", *c.kesh);
    if (c.kesh_forbidden) {
      // The target limits the failure to this one map. The read of stack-config uses the same
      // method and has to succeed first.
      k->Fail("GetConfigMap", "kesh-system-public/kesh-metadata", Forbidden("configmaps", "kesh-metadata"));
    }
    if (c.auth_namespace) k->Put(MemoryKubeClient::Object("v1", "Namespace", "", "corvid-system-auth"));
    // No target is given here, so the failure does not depend on which namespace is asked for.
    if (c.auth_namespace_forbidden) k->Fail("GetNamespace", Forbidden("namespaces", "x"));
    // The name is spelled out where a later test calls MarkerCRDName(). A lookup under another
    // name would miss this object and fail the supervisor rows.
    if (c.crd) k->Put(CRD("kuberneteslicenses.licensing.zorn.io"));
    if (c.crd_forbidden) k->Fail("GetCustomResourceDefinition", Forbidden("crds", "x"));

    auto md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), Cfg(), {});
    if (!c.err.empty()) {
      // The assertions on ok() come before error() or the metadata is touched, and a failed one
      // ends the whole test, not just the row.
      ASSERT_FALSE(md.ok());
      EXPECT_EQ(md.error().Text(), c.err);
    } else {
      ASSERT_TRUE(md.ok()) << md.error().Text();
      EXPECT_EQ(md->cluster_type, c.type);
      EXPECT_EQ(md->kubernetes_provider, c.provider);
      EXPECT_EQ(md->infrastructure_provider, c.infra);
      EXPECT_EQ(md->kesh_version, c.version);
      // Expected in every successful row, the shortcuts included, so the version is fetched even
      // when no probe runs.
      ASSERT_TRUE(md->kube_server_version);
      EXPECT_EQ(md->kube_server_version->git_version, "v1.29.3");
      EXPECT_TRUE(md->default_storage_classes.empty());
      // The stack can be dereferenced because the one row without it expects an error. The
      // upper-case row yields "wc1" through the second branch, and the aws-hosted row, which has
      // neither key, yields "".
      EXPECT_EQ(md->agent.cluster_name, c.stack->count("cluster_name")   ? c.stack->at("cluster_name")
                                        : c.stack->count("CLUSTER_NAME") ? c.stack->at("CLUSTER_NAME")
                                                                         : "");
    }
    int kesh_reads = 0;
    // Each comparison adds 0 or 1. Reads that fail or find nothing count as well: a row without
    // the map still expects one read.
    for (const auto& call : k->Calls()) kesh_reads += call.target == "kesh-system-public/kesh-metadata";
    EXPECT_EQ(kesh_reads, c.probes ? 1 : 0);
    // The shortcuts must cost no further API calls; the aws-hosted row stores a document and the
    // namespace to show that both are ignored.
    if (!c.probes) {
      EXPECT_EQ(k->Count("GetNamespace"), 0);
      EXPECT_EQ(k->Count("GetCustomResourceDefinition"), 0);
    }
    // An existing or refused kesh-metadata ends the search. The forbidden row also has the auth
    // namespace, so carrying on after the refusal would wrongly report a guest.
    if (c.kesh_forbidden || c.kesh) {
      EXPECT_EQ(k->Count("GetNamespace"), 0);
    }
    // The empty option list above leaves storage classes out, so they must not be requested.
    EXPECT_EQ(k->Count("ListStorageClasses"), 0);
  }
}

TEST(DiscoverClusterMetadataTest, InvalidMetadataDocumentFails) {
  // The first text is broken YAML. The others parse but have the wrong shape: a scalar or a list
  // where a mapping or a string is needed.
  for (const std::string doc :
       {"cluster: [a", "cluster: text", "cluster:\n  type: [workload]\n", "cluster:\n  infrastructure: vsphere\n"}) {
    SCOPED_TRACE(doc);
    auto k = std::make_shared<MemoryKubeClient>();
    AddConfigMap(*k, "zorn-ns", "stack-config", kWorkload);
    AddConfigMap(*k, "kesh-system-public", "kesh-metadata", {{"metadata.yaml", doc}});
    auto md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), Cfg());
    ASSERT_FALSE(md.ok());
    // rfind with position 0 tests for a prefix. The remainder is left open, since it differs from
    // one bad document to the next.
    EXPECT_EQ(md.error().Text().rfind("parsing KESH Metadata: ", 0), 0u) << md.error().Text();
  }
}

TEST(DiscoverClusterMetadataTest, LenientDocumentDecoding) {
  // Missing and null members leave fields empty; numbers are taken as text.
  kube::ConfigMap cm;
  // The version is an unquoted YAML number and must come back as "3.1", "~" is YAML's null, and
  // infrastructure is missing altogether.
  cm.data = Data{{"metadata.yaml",
                  "cluster:\n  kubernetesProvider: Corvid Lattice\n  type: workload\n"
                  "  keshVersion: 3.1\n  edition: ~\n"}};
  // Calls the decoder directly, so no client, stack-config or server version is involved.
  auto md = ReadKeshMetadata(cm, ClusterMetadata{}, true);
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ(md->cluster_type, "workload");
  EXPECT_EQ(md->kesh_version, "3.1");
  EXPECT_EQ(md->infrastructure_provider, "");

  // An empty document under the right key is not an error and gives an unsupported cluster. A map
  // that lacks the key fails instead, as the table above shows.
  cm.data = Data{{"metadata.yaml", ""}};
  md = ReadKeshMetadata(cm, ClusterMetadata{}, true);
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ(md->cluster_type, "unsupported");
  EXPECT_EQ(md->kubernetes_provider, "");
}

// Each step breaks one thing discovery needs before it can classify and checks the context put in
// front of the cause.
TEST(DiscoverClusterMetadataTest, StartUpFailures) {
  auto k = std::make_shared<MemoryKubeClient>();
  AddConfigMap(*k, "zorn-ns", "stack-config", kWorkload);

  auto md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), nullptr);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "config passed cannot be nil");

  auto deps = FakeDeps(k);
  deps.pod_namespace = []() -> base::Result<std::string> { return base::Error("no namespace"); };
  md = DiscoverClusterMetadata(deps, base::Context::Background(), Cfg());
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "getting pod namespace: no namespace");

  // Starts again from working dependencies, so the namespace failure set before cannot hide the
  // discovery one.
  deps = FakeDeps(k);
  deps.new_discovery =
      [](const std::shared_ptr<const kube::RESTConfig>&) -> base::Result<std::shared_ptr<ServerVersionInterface>> {
    return base::Error("bad host");
  };
  md = DiscoverClusterMetadata(deps, base::Context::Background(), Cfg());
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "get kubernetes server version: create discovery client for the config: bad host");

  // This failure sits in the shared client and not in a copy of the dependencies, so it comes
  // last, where no later step can meet it.
  k->Fail("ServerVersion", base::Error("connection refused"));
  md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), Cfg());
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "get kubernetes server version: discover server version: connection refused");
}

TEST(GetAgentDetailsTest, MatchesKeysExactlyThenWithoutCase) {
  MemoryKubeClient k;
  // In the map's byte order CLUSTER_NAME comes before cluster_name, so taking the first
  // case-insensitive match would return "upper"; the exact key has to win. Org_Id has no exact
  // rival and is accepted. In the last key the bytes C5 BF are UTF-8 for U+017F, the long s, which
  // Unicode case folding equates with "s", so lowering ASCII letters alone would not find
  // image_registry_url.
  AddConfigMap(k, "ns", "stack-config",
               {{"CLUSTER_NAME", "upper"},
                {"cluster_name", "exact"},
                {"Org_Id", "o1"},
                {"unknown", "x"},
                {"resource_uid", "u1"},
                {"zorn_host", "h"},
                {"management_cluster_name", "m"},
                {"provisioner_name", "p"},
                {"IMAGE_REGI\xC5\xBFTRY_URL", "reg.example:5000"}});
  auto a = GetAgentDetails(base::Context::Background(), k, "ns");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->cluster_name, "exact");
  EXPECT_EQ(a->org_id, "o1");
  EXPECT_EQ(a->uid, "u1");
  EXPECT_EQ(a->zorn_host, "h");
  EXPECT_EQ(a->management_cluster_name, "m");
  EXPECT_EQ(a->provisioner_name, "p");
  EXPECT_EQ(a->image_registry_url, "reg.example:5000");

  // Same name and namespace as before, so this replaces the full map. A map without data is valid
  // and leaves every field at its default.
  kube::ConfigMap empty;
  empty.metadata.name = "stack-config";
  empty.metadata.namespace_ = "ns";
  k.PutConfigMap(empty);
  a = GetAgentDetails(base::Context::Background(), k, "ns");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, AgentConfig{});
  // Pins the serialised form: uid is written as resource_uid, empty fields are kept as "", yet an
  // empty image_registry_url does not appear. The keys are in alphabetical order, as
  // nlohmann::json sorts them by default.
  EXPECT_EQ(
      a->ToJSON().dump(),
      R"({"cluster_name":"","management_cluster_name":"","org_id":"","provisioner_name":"","resource_uid":"","zorn_host":""})");
}

TEST(GetDefaultStorageClassTest, ReadsThreePagesOfTen) {
  auto k = std::make_shared<MemoryKubeClient>();
  // 25 classes at 10 per page make pages of 10, 10 and 5, with a default class on the first and
  // the third.
  for (int i = 0; i < 25; ++i) {
    // Zero-padded, so that the API server's name order is the order of creation.
    nlohmann::json sc =
        MemoryKubeClient::Object("storage.k8s.io/v1", "StorageClass", "", (i < 10 ? "sc0" : "sc") + std::to_string(i));
    if (i == 3) sc["metadata"]["annotations"]["storageclass.kubernetes.io/is-default-class"] = "true";
    // Must not count: the value has to be exactly "true".
    if (i == 12) sc["metadata"]["annotations"]["storageclass.kubernetes.io/is-default-class"] = "True";
    if (i == 21) sc["metadata"]["annotations"]["storageclass.beta.kubernetes.io/is-default-class"] = "true";
    // Either annotation is enough: the beta one marks sc22 as default although the newer one says
    // "false".
    if (i == 22) {
      sc["metadata"]["annotations"]["storageclass.kubernetes.io/is-default-class"] = "false";
      sc["metadata"]["annotations"]["storageclass.beta.kubernetes.io/is-default-class"] = "true";
    }
    k->Put(sc);
  }
  // There is no kesh-metadata here, so the cluster is classified as "other", and the classes are
  // listed all the same.
  AddConfigMap(*k, "zorn-ns", "stack-config", kWorkload);
  auto md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), Cfg(), {WithDefaultStorageClassesName()});
  ASSERT_TRUE(md.ok()) << md.error().Text();
  // sc21 and sc22 are on the last page, so stopping early would lose them.
  EXPECT_EQ(md->default_storage_classes, (std::vector<std::string>{"sc03", "sc21", "sc22"}));
  std::vector<std::pair<std::string, int64_t>> lists;
  for (const auto& c : k->Calls()) {
    if (c.method == "ListStorageClasses") lists.emplace_back(c.target, c.limit);
  }
  // For list calls the recorded target is the continue token: empty for the first page, then the
  // token handed out with the page before. There is no fourth call after the short page.
  EXPECT_EQ(lists, (std::vector<std::pair<std::string, int64_t>>{{"", 10}, {"page-10", 10}, {"page-20", 10}}));

  // Only the second page fails. The default already found on the first must not be returned as a
  // partial answer.
  k->Fail("ListStorageClasses", "page-10", base::Error("boom"));
  md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), Cfg(), {WithDefaultStorageClassesName()});
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "get default storage classes: boom");

  // A management cluster never lists them.
  AddConfigMap(*k, "zorn-ns", "stack-config", kManagement);
  // With the marker the management registration is recognised as a supervisor; without it
  // discovery would end in "unknown management cluster" before the point of this check.
  k->Put(CRD(MarkerCRDName()));
  md = DiscoverClusterMetadata(FakeDeps(k), base::Context::Background(), Cfg(), {WithDefaultStorageClassesName()});
  ASSERT_TRUE(md.ok()) << md.error().Text();
  // The 25 classes are still stored, so an empty list shows that the option was ignored, not that
  // there was nothing to find.
  EXPECT_TRUE(md->default_storage_classes.empty());
}

}  // namespace
}  // namespace zorn::framework::clustermetadata
