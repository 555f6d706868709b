// Access reviews through the REST client, decided by the fake API server's RBAC rules.
#include "kube/access_review.h"

#include <gtest/gtest.h>

#include "fakes/kube/fake_kube_api_server.h"
#include "kube/rest_config.h"

namespace zorn::kube {
namespace {

using nlohmann::json;
using testfakes::FakeKubeAPIServer;
using testfakes::RBACRules;

constexpr const char* kRules = R"(
- apiVersion: rbac.authorization.k8s.io/v1
  kind: Role
  metadata: {name: zorn-bootstrapper, namespace: zorn}
  rules:
  - {verbs: [get], apiGroups: [""], resources: [secrets], resourceNames: [zorn-access]}
  - {verbs: [create, get, update], apiGroups: [""], resources: [events]}
- apiVersion: rbac.authorization.k8s.io/v1
  kind: ClusterRole
  metadata: {name: zorn-reader}
  rules:
  - {verbs: [get, list], apiGroups: [""], resources: [nodes, namespaces]}
  - {verbs: [get], nonResourceURLs: ["/version", "/apis/*"]}
)";

std::shared_ptr<RESTConfig> ConfigFor(const FakeKubeAPIServer& server) {
  auto cfg = std::make_shared<RESTConfig>();
  cfg->host = server.URL();
  cfg->ca_data = server.CAData();
  cfg->bearer_token = server.options().token;
  cfg->qps = kDefaultQPS;
  cfg->burst = kDefaultBurst;
  return cfg;
}

struct ResourceCase {
  std::string name;
  ResourceAttributes attributes;
  bool allowed;
  std::string reason;
};

const std::vector<ResourceCase>& ResourceCases() {
  static const std::vector<ResourceCase> kCases = {
      {"named secret in its namespace",
       {"get", "", "secrets", "", "zorn", "zorn-access"},
       true,
       "RBAC: allowed by Role \"zorn/zorn-bootstrapper\""},
      {"another secret", {"get", "", "secrets", "", "zorn", "other"}, false, ""},
      {"any secret", {"get", "", "secrets", "", "zorn", ""}, false, ""},
      {"events in the role's namespace",
       {"create", "", "events", "", "zorn", ""},
       true,
       "RBAC: allowed by Role \"zorn/zorn-bootstrapper\""},
      {"events elsewhere", {"create", "", "events", "", "default", ""}, false, ""},
      {"verb not granted", {"delete", "", "events", "", "zorn", ""}, false, ""},
      {"cluster-wide read", {"list", "", "nodes", "", "", ""}, true, "RBAC: allowed by ClusterRole \"zorn-reader\""},
      {"cluster rule in a namespace",
       {"get", "", "namespaces", "", "zorn", "zorn"},
       true,
       "RBAC: allowed by ClusterRole \"zorn-reader\""},
      {"another group", {"list", "apps", "nodes", "", "", ""}, false, ""},
      {"a subresource", {"get", "", "nodes", "status", "", ""}, false, ""},
  };
  return kCases;
}

class AccessReviewTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FakeKubeAPIServer::Options options;
    options.aggregated_discovery = GetParam();
    auto rules = RBACRules::Parse(kRules);
    ASSERT_TRUE(rules.ok()) << rules.error().Text();
    options.rbac_rules = rules.value();
    server_ = std::make_unique<FakeKubeAPIServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    auto client = NewClient(ConfigFor(*server_), nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = client.value();
  }

  std::unique_ptr<FakeKubeAPIServer> server_;
  std::shared_ptr<Interface> client_;
};

TEST_P(AccessReviewTest, ResourceRequestsDecidedByTheRules) {
  for (const ResourceCase& c : ResourceCases()) {
    SCOPED_TRACE(c.name);
    auto r = ReviewAccess(base::Context::Background(), *client_, c.attributes);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->allowed, c.allowed);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_FALSE(r->denied);
    EXPECT_EQ(r->evaluation_error, "");
  }
}

TEST_P(AccessReviewTest, NonResourceRequests) {
  struct Case {
    NonResourceAttributes attributes;
    bool allowed = false;
  };
  const Case cases[] = {
      {{"/version", "get"}, true},
      {{"/apis/apps/v1", "get"}, true},
      // Discovery and health are everyone's under the default policy, beside the rules.
      {{"/apis", "get"}, true},
      {{"/healthz", "get"}, true},
      {{"/metrics", "get"}, false},
      {{"/logs/", "get"}, false},
      {{"/version", "post"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.path + " " + c.attributes.verb);
    auto r = ReviewAccess(base::Context::Background(), *client_, c.attributes);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->allowed, c.allowed);
  }
}

TEST_P(AccessReviewTest, OnePostOfTheSetFieldsAndNothingStored) {
  server_->ClearRequests();
  auto r = ReviewAccess(base::Context::Background(), *client_,
                        ResourceAttributes{"get", "", "secrets", "", "zorn", "zorn-access"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<testfakes::RecordedRequest> posts;
  for (const auto& req : server_->Requests()) {
    if (req.method != "GET") posts.push_back(req);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  EXPECT_EQ(posts[0].status, 201);
  EXPECT_EQ(json::parse(posts[0].body),
            json::parse(R"({"apiVersion": "authorization.k8s.io/v1", "kind": "SelfSubjectAccessReview",
                            "metadata": {}, "spec": {"resourceAttributes":
                            {"namespace": "zorn", "verb": "get", "resource": "secrets", "name": "zorn-access"}}})"));
  EXPECT_TRUE(server_->Objects({"authorization.k8s.io", "v1", "selfsubjectaccessreviews"}).empty());
  EXPECT_EQ(server_->Dump()["items"].size(), 4u);  // the four namespaces of a fresh cluster
}

TEST_P(AccessReviewTest, ARefusedReviewIsAnError) {
  server_->InjectFailure("POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", 1, 403, "Forbidden",
                         "selfsubjectaccessreviews.authorization.k8s.io is forbidden: User \"x\" cannot create "
                         "resource \"selfsubjectaccessreviews\"");
  auto r = ReviewAccess(base::Context::Background(), *client_, NonResourceAttributes{"/version", "get"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "selfsubjectaccessreviews.authorization.k8s.io is forbidden: User \"x\" cannot create resource "
            "\"selfsubjectaccessreviews\"");
  EXPECT_TRUE(IsForbidden(r.error()));
}

TEST_P(AccessReviewTest, EverythingAllowedWithoutRules) {
  server_->SetRBACRules(nullptr);
  for (const ResourceCase& c : ResourceCases()) {
    auto r = ReviewAccess(base::Context::Background(), *client_, c.attributes);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->allowed) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Discovery, AccessReviewTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Aggregated" : "Legacy"; });

TEST(DecodeAccessReview, Answers) {
  struct Case {
    std::string answer;
    std::string error;  // "" when it decodes
    AccessReview want;
  };
  const Case cases[] = {
      {R"({"status": {"allowed": true, "reason": "ok"}})", "", {true, false, "ok", ""}},
      {R"({"status": {"allowed": false, "denied": true, "evaluationError": "webhook down"}})",
       "",
       {false, true, "", "webhook down"}},
      {R"({"status": {}})", "the access review answer has no status.allowed", {}},
      {R"({"status": {"allowed": "yes"}})", "the access review answer has no status.allowed", {}},
      {R"({"kind": "SelfSubjectAccessReview"})", "the access review answer has no status", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = DecodeAccessReview(json::parse(c.answer));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->allowed, c.want.allowed);
    EXPECT_EQ(r->denied, c.want.denied);
    EXPECT_EQ(r->reason, c.want.reason);
    EXPECT_EQ(r->evaluation_error, c.want.evaluation_error);
  }
}

TEST(SelfSubjectAccessReviewObject, OnlySetFields) {
  EXPECT_EQ(SelfSubjectAccessReviewObject(NonResourceAttributes{"/version", "get"}),
            json::parse(R"({"apiVersion": "authorization.k8s.io/v1", "kind": "SelfSubjectAccessReview",
                            "metadata": {}, "spec": {"nonResourceAttributes": {"path": "/version", "verb": "get"}}})"));
  EXPECT_EQ(SelfSubjectAccessReviewObject(ResourceAttributes{"create", "apps", "deployments", "scale", "", ""})["spec"],
            json::parse(R"({"resourceAttributes": {"verb": "create", "group": "apps", "resource": "deployments",
                            "subresource": "scale"}})"));
}

}  // namespace
}  // namespace zorn::kube
