#include "fakes/kube/fake_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace zorn::testfakes {
namespace {

using nlohmann::json;
// Used where cancellation plays no part; the test of blocked calls makes its own cancelable
// context.
const base::Context kBg = base::Context::Background();

// Each table entry pairs a method with the name its error must carry, so an override that reports
// another method's name is caught. CreateWithOptions returns an answer struct, so its error is
// read from the `object` member.
TEST(UnexpectedKubeClientTest, EveryCallFailsNamingItsMethod) {
  UnexpectedKubeClient k;
  const struct {
    std::string method;
    std::function<base::Status()> call;
  } cases[] = {
      {"GetConfigMap", [&]() -> base::Status { return k.GetConfigMap(kBg, "ns", "n").error(); }},
      {"GetSecret", [&]() -> base::Status { return k.GetSecret(kBg, "ns", "n").error(); }},
      {"GetNamespace", [&]() -> base::Status { return k.GetNamespace(kBg, "n").error(); }},
      {"GetCustomResourceDefinition",
       [&]() -> base::Status { return k.GetCustomResourceDefinition(kBg, "n").error(); }},
      {"ListNodes", [&]() -> base::Status { return k.ListNodes(kBg, {}).error(); }},
      {"ListStorageClasses", [&]() -> base::Status { return k.ListStorageClasses(kBg, {}).error(); }},
      {"ServerVersion", [&]() -> base::Status { return k.ServerVersion(kBg).error(); }},
      {"Create", [&]() -> base::Status { return k.Create(kBg, json::object()).error(); }},
      {"CreateWithOptions",
       [&]() -> base::Status { return k.CreateWithOptions(kBg, json::object(), {}).object.error(); }},
      {"GetEvent", [&]() -> base::Status { return k.GetEvent(kBg, "ns", "n").error(); }},
      {"CreateEvent", [&]() -> base::Status { return k.CreateEvent(kBg, "ns", json::object()).error(); }},
      {"UpdateEvent", [&]() -> base::Status { return k.UpdateEvent(kBg, "ns", json::object()).error(); }},
  };
  for (const auto& c : cases) {
    base::Status st = c.call();
    // ASSERT leaves the test here, so error() is not read from a status that holds none.
    ASSERT_FALSE(st.ok()) << c.method;
    EXPECT_EQ(st.error().Text(), "unexpected call: " + c.method);
  }
}

TEST(MemoryKubeClientTest, TypedObjectsReadBackAsStored) {
  MemoryKubeClient k;
  kube::ConfigMap cm;
  cm.metadata.name = "stack-config";
  cm.metadata.namespace_ = "zorn";
  cm.data = std::map<std::string, std::string>{{"k", "v"}};
  // The explicit length keeps both bytes; built from the literal alone, the string would end at
  // the leading NUL and be empty. The 0xff byte is not valid UTF-8, so the value survives only if
  // it is stored encoded.
  cm.binary_data["b"] = std::string("\x00\xff", 2);
  k.PutConfigMap(cm);
  kube::Secret s;
  s.metadata.name = "pull";
  s.metadata.namespace_ = "zorn";
  s.type = "kubernetes.io/dockerconfigjson";
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", "{}"}};
  k.PutSecret(s);

  auto got_cm = k.GetConfigMap(kBg, "zorn", "stack-config");
  ASSERT_TRUE(got_cm.ok()) << got_cm.error().Text();
  EXPECT_EQ(got_cm->metadata.name, "stack-config");
  EXPECT_EQ(got_cm->data, cm.data);
  EXPECT_EQ(got_cm->binary_data, cm.binary_data);
  // Find shows the stored form, not the typed view: the two bytes of "{}" (0x7b 0x7d) become
  // "e30=" in Base64. GetSecret below has to undo that encoding to match the original data.
  EXPECT_EQ(k.Find("v1", "Secret", "zorn", "pull")->at("data").at(".dockerconfigjson"), "e30=");
  auto got_secret = k.GetSecret(kBg, "zorn", "pull");
  ASSERT_TRUE(got_secret.ok()) << got_secret.error().Text();
  EXPECT_EQ(got_secret->type, s.type);
  EXPECT_EQ(got_secret->data, s.data);

  // A ConfigMap without a data member reads back without one.
  kube::ConfigMap bare;
  // The same name and namespace as before, so this replaces the first ConfigMap. If Put merged the
  // two, the old "k" entry would still be there and has_value() would be true.
  bare.metadata.name = "stack-config";
  bare.metadata.namespace_ = "zorn";
  k.PutConfigMap(bare);
  got_cm = k.GetConfigMap(kBg, "zorn", "stack-config");
  ASSERT_TRUE(got_cm.ok());
  EXPECT_FALSE(got_cm->data.has_value());
}

// Error texts name the resource, not the kind: lower-case plural, followed by the API group when
// there is one. Callers may tell these cases apart by text, by predicate or by HTTP code, so all
// three are checked.
TEST(MemoryKubeClientTest, MissingAndPresentObjectsFailAsTheServerDoes) {
  MemoryKubeClient k;
  const struct {
    std::string name;
    std::function<base::Status()> call;
    std::string error;
  } missing[] = {
      {"configmap", [&]() -> base::Status { return k.GetConfigMap(kBg, "ns", "a").error(); },
       "configmaps \"a\" not found"},
      {"secret", [&]() -> base::Status { return k.GetSecret(kBg, "ns", "a").error(); }, "secrets \"a\" not found"},
      {"namespace", [&]() -> base::Status { return k.GetNamespace(kBg, "a").error(); }, "namespaces \"a\" not found"},
      {"crd", [&]() -> base::Status { return k.GetCustomResourceDefinition(kBg, "a").error(); },
       "customresourcedefinitions.apiextensions.k8s.io \"a\" not found"},
      {"event", [&]() -> base::Status { return k.GetEvent(kBg, "ns", "a").error(); }, "events \"a\" not found"},
      {"update",
       [&]() -> base::Status {
         // Updating an absent event must fail instead of creating it. The body needs only a name,
         // as the namespace is a separate argument.
         return k.UpdateEvent(kBg, "ns", {{"metadata", {{"name", "a"}}}}).error();
       },
       "events \"a\" not found"},
  };
  for (const auto& c : missing) {
    base::Status st = c.call();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
    EXPECT_TRUE(kube::IsNotFound(st.error())) << c.name;
    EXPECT_EQ(st.error().HTTPCode(), 404) << c.name;
  }

  const json deployment = MemoryKubeClient::Object("apps/v1", "Deployment", "ns", "agent");
  auto created = k.Create(kBg, deployment);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, deployment);
  EXPECT_EQ(k.Find("apps/v1", "Deployment", "ns", "agent"), deployment);
  // The second create finds the same apiVersion, kind, namespace and name, so it conflicts.
  // "apps/v1" contributes the group in "deployments.apps".
  auto again = k.Create(kBg, deployment);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "deployments.apps \"agent\" already exists");
  EXPECT_TRUE(kube::IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().HTTPCode(), 409);
  // "v1" has no group, so the resource stands without a suffix, and the final "y" of the kind
  // turns into "ies". The empty namespace makes the object cluster-scoped.
  auto policy = k.Create(kBg, MemoryKubeClient::Object("v1", "Policy", "", "p"));
  auto policy_again = k.Create(kBg, MemoryKubeClient::Object("v1", "Policy", "", "p"));
  ASSERT_TRUE(policy.ok());
  ASSERT_FALSE(policy_again.ok());
  EXPECT_EQ(policy_again.error().Text(), "policies \"p\" already exists");

  // An event is created once, then updated.
  json event = {{"metadata", {{"name", "e1"}}}, {"count", 1}};
  // The event has no namespace in its metadata; the one passed as an argument places it. Comparing
  // with the local object at the end also shows that the fake adds no fields.
  ASSERT_TRUE(k.CreateEvent(kBg, "ns", event).ok());
  EXPECT_EQ(k.CreateEvent(kBg, "ns", event).error().Text(), "events \"e1\" already exists");
  event["count"] = 2;
  ASSERT_TRUE(k.UpdateEvent(kBg, "ns", event).ok());
  EXPECT_EQ(*k.GetEvent(kBg, "ns", "e1"), event);
}

TEST(MemoryKubeClientTest, DryRunCreateAnswersAsTheCreateAndStoresNothing) {
  MemoryKubeClient k;
  const json cm = MemoryKubeClient::Object("v1", "ConfigMap", "ns", "a");
  const json deploy = MemoryKubeClient::Object("apps/v1", "Deployment", "ns", "d");
  // The warning is keyed by the Create target, kind included, and must reach a dry run as well.
  k.Warn("Deployment ns/d", "would violate PodSecurity");
  kube::CreateOptions dry_run;
  dry_run.dry_run = true;
  kube::CreateAnswer answer = k.CreateWithOptions(kBg, deploy, dry_run);
  ASSERT_TRUE(answer.object.ok());
  EXPECT_EQ(*answer.object, deploy);
  EXPECT_EQ(answer.group, "apps");
  EXPECT_EQ(answer.resource, "deployments");
  EXPECT_EQ(answer.warnings, std::vector<std::string>{"would violate PodSecurity"});
  // The answer looked like a successful create, so only a lookup can show that nothing was kept.
  EXPECT_FALSE(k.Find("apps/v1", "Deployment", "ns", "d").has_value());
  // With the object already present, a dry run must report the same conflict as a real create.
  k.Put(cm);
  answer = k.CreateWithOptions(kBg, cm, dry_run);
  ASSERT_FALSE(answer.object.ok());
  EXPECT_TRUE(kube::IsAlreadyExists(answer.object.error()));
  // Both dry runs count, including the one that failed. The real create below is logged under
  // "Create", which is why that count is 1 and not 3.
  EXPECT_EQ(k.Count("CreateDryRun"), 2);
  EXPECT_TRUE(k.CreateWithOptions(kBg, deploy, {}).object.ok());
  EXPECT_TRUE(k.Find("apps/v1", "Deployment", "ns", "d").has_value());
  EXPECT_EQ(k.Count("Create"), 1);
}

TEST(MemoryKubeClientTest, ListsPageInNameOrder) {
  MemoryKubeClient k;
  // Stored out of order on purpose, so that a list in insertion order would fail the checks below.
  for (const char* name : {"n3", "n1", "n2"}) k.Put(MemoryKubeClient::Object("v1", "Node", "", name));
  k.Put(MemoryKubeClient::Object("storage.k8s.io/v1", "StorageClass", "", "sc"));
  // Three nodes with a limit of 2 give a page of two and a page of one. The token from the first
  // page is passed back for the second, whose empty token marks the end.
  auto first = k.ListNodes(kBg, {2, ""});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0]["metadata"]["name"], "n1");
  EXPECT_EQ(first->items[1]["metadata"]["name"], "n2");
  EXPECT_EQ(first->continue_token, "page-2");
  auto second = k.ListNodes(kBg, {2, first->continue_token});
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0]["metadata"]["name"], "n3");
  EXPECT_EQ(second->continue_token, "");
  // The default options return the one StorageClass, without the nodes stored beside it.
  auto classes = k.ListStorageClasses(kBg, {});
  ASSERT_TRUE(classes.ok());
  ASSERT_EQ(classes->items.size(), 1u);
  EXPECT_EQ(classes->items[0]["metadata"]["name"], "sc");

  // Put is not logged, so the three entries are the two node lists and the class list. Index 1 is
  // the second page, whose target is the continue token it was given.
  const auto calls = k.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "ListNodes");
  EXPECT_EQ(calls[1].target, "page-2");
  EXPECT_EQ(calls[1].limit, 2);
}

TEST(MemoryKubeClientTest, FailuresByTargetWinOverFailuresByMethod) {
  MemoryKubeClient k;
  k.Put(MemoryKubeClient::Object("v1", "Namespace", "", "a"));
  // The general failure is set first and the one for "b" second; "a" must still get the general
  // one.
  k.Fail("GetNamespace", base::Error("all"));
  k.Fail("GetNamespace", "b", base::Error("only b"));
  EXPECT_EQ(k.GetNamespace(kBg, "a").error().Text(), "all");
  EXPECT_EQ(k.GetNamespace(kBg, "b").error().Text(), "only b");
  // Calls that fail on request are logged like others.
  EXPECT_EQ(k.Count("GetNamespace"), 2);
  k.ClearFailures();
  // Clearing the failures leaves stored objects alone, so the namespace put at the start is found
  // again.
  EXPECT_TRUE(k.GetNamespace(kBg, "a").ok());
  const auto created = MemoryKubeClient::Object("v1", "ConfigMap", "ns", "c");
  // Create targets start with the kind, unlike the plain name used for GetNamespace above.
  k.Fail("Create", "ConfigMap ns/c", base::Error("refused"));
  EXPECT_EQ(k.Create(kBg, created).error().Text(), "refused");
  // A chosen failure takes effect before the object is stored, yet the log still keeps the body
  // that was sent.
  EXPECT_FALSE(k.Find("v1", "ConfigMap", "ns", "c").has_value());
  EXPECT_EQ(k.Calls().back().body, created);
}

TEST(MemoryKubeClientTest, ABlockedCallEndsWithItsContext) {
  MemoryKubeClient k;
  k.Block("GetSecret");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture copies ctx into the lambda, since C++17 does not allow a structured binding
  // to be captured directly.
  std::thread caller([&, ctx = ctx] {
    auto r = k.GetSecret(ctx, "ns", "s");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsCanceled());
    EXPECT_EQ(r.error().Text(), "context canceled");
  });
  // The call is logged before it starts to wait, so once this returns the caller has entered
  // GetSecret. Canceling earlier could end the context before the call was even made.
  ASSERT_TRUE(k.WaitForCalls("GetSecret", 1, std::chrono::seconds(10)));
  cancel();
  // Joining makes sure the thread's checks have run and that it no longer uses `k`.
  caller.join();
  // Only one call was made, so waiting for a second runs into the 1 ms limit and returns false.
  EXPECT_FALSE(k.WaitForCalls("GetSecret", 2, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace zorn::testfakes
