// The dry run of the attach manifest: each object's outcome from what the server answered, and the
// check from the outcomes.
#include "diagnose/manifest_checks.h"

#include <gtest/gtest.h>

#include "fakes/kube/fake_client.h"

namespace zorn::diagnose {
namespace {

using bootstrapper::cluster::ManifestObject;
using nlohmann::json;

// A namespaced object, called "Deployment agents/agent" in results. kGadget has no namespace and
// is called "Gadget g", without a slash.
const json kDeployment = {
    {"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "agent"}, {"namespace", "agents"}}}};
const json kGadget = {{"apiVersion", "gadgets.zorn.test/v1"}, {"kind", "Gadget"}, {"metadata", {{"name", "g"}}}};

// A refusal by admission, which the API server sends as Forbidden with code 403, just as it does
// for a missing right. The reason alone cannot tell the two apart; the access review does.
const char* const kQuota =
    "deployments.apps \"agent\" is forbidden: exceeded quota: q, requested: count/deployments.apps=1, used: "
    "count/deployments.apps=0, limited: count/deployments.apps=0";
// Used as a warning, not as an error: the server accepts the Deployment and objects to the Pods it
// would make.
const char* const kPodSecurity =
    "would violate PodSecurity \"restricted:latest\": runAsNonRoot != true (pod or container \"agent\" must set "
    "securityContext.runAsNonRoot=true)";

base::Error KubeError(const std::string& text, const char* reason, int code) {
  return base::Error(text).WithKubeReason(reason, code);
}

// The server's answer to a create: the object, or an error in its place. Group and resource are
// filled in beside an error too, since the words for a missing right name them, as
// "deployments.apps".
kube::CreateAnswer Answer(base::Result<json> object, std::vector<std::string> warnings = {}) {
  kube::CreateAnswer answer;
  answer.object = std::move(object);
  answer.group = "apps";
  answer.resource = "deployments";
  answer.namespaced = true;
  answer.warnings = std::move(warnings);
  return answer;
}

kube::AccessReview Review(bool allowed) {
  kube::AccessReview review;
  review.allowed = allowed;
  return review;
}

TEST(DecideDryRunTest, EachAnswerHasItsOutcomeInWords) {
  // The same kind of answer, Forbidden, meets three reviews. If the review denies the right, RBAC
  // refused and the outcome is kForbidden. If it grants the right, admission refused and the
  // outcome is kRefused with the server's text. If the review itself failed, the outcome is
  // kUndecided and the words carry both errors.
  const base::Result<kube::AccessReview> allowed = Review(true), refused = Review(false);
  const base::Result<kube::AccessReview> no_review = base::Error("connection reset by peer");
  const base::Error forbidden =
      KubeError("deployments.apps \"agent\" is forbidden: User \"u\" cannot create", "Forbidden", 403);
  struct Case {
    std::string name;
    json object;
    kube::CreateAnswer answer;
    // Null in the cases whose answer is not Forbidden, as there is nothing for a review to settle.
    // Otherwise it points to one of the locals above, which must outlive the table.
    const base::Result<kube::AccessReview>* review = nullptr;
    // Turns a kind without a match from kKindNotServed into kKindDefinedEarlier; the server's
    // error is the same in both cases.
    bool defined_earlier = false;
    // Turns "namespaces not found" from kRefused into kNamespaceCreatedEarlier, again with the
    // same error.
    bool namespace_earlier = false;
    DryRunOutcome outcome;
    std::string words;
  };
  // NoAnswer has neither a reason nor a code of the API server, so nothing was judged and it is
  // undecided, while Invalid with 422 is a refusal. A warning does not change the outcome
  // kCreated; it is added to the words.
  const Case cases[] = {
      {"Created", kDeployment, Answer(kDeployment), nullptr, false, false, DryRunOutcome::kCreated, "would be created"},
      {"CreatedWithWarning", kDeployment, Answer(kDeployment, {kPodSecurity}), nullptr, false, false,
       DryRunOutcome::kCreated, std::string("would be created; server warning: ") + kPodSecurity},
      {"Exists", kDeployment, Answer(KubeError("deployments.apps \"agent\" already exists", "AlreadyExists", 409)),
       nullptr, false, false, DryRunOutcome::kExists, "already exists: left as it is by the attach"},
      {"ForbiddenByRBAC", kDeployment, Answer(forbidden), &refused, false, false, DryRunOutcome::kForbidden,
       "forbidden: no right to create deployments.apps in namespace agents"},
      {"ForbiddenByAQuota", kDeployment, Answer(KubeError(kQuota, "Forbidden", 403)), &allowed, false, false,
       DryRunOutcome::kRefused, std::string("refused: ") + kQuota},
      {"ForbiddenWithoutReview", kDeployment, Answer(forbidden), &no_review, false, false, DryRunOutcome::kUndecided,
       "not decided: deployments.apps \"agent\" is forbidden: User \"u\" cannot create; whether RBAC or admission "
       "refused it is unknown: the access review failed: connection reset by peer"},
      {"Invalid", kDeployment,
       Answer(KubeError("Deployment.apps \"agent\" is invalid: spec.template.metadata.labels: Invalid value", "Invalid",
                        422)),
       nullptr, false, false, DryRunOutcome::kRefused,
       "refused: Deployment.apps \"agent\" is invalid: spec.template.metadata.labels: Invalid value"},
      {"KindNotServed", kGadget,
       Answer(base::Error("no matches for kind \"Gadget\" in version \"gadgets.zorn.test/v1\"")
                  .WithCode(base::ErrorCode::kNoKindMatch)),
       nullptr, false, false, DryRunOutcome::kKindNotServed,
       "kind not served: no matches for kind \"Gadget\" in version \"gadgets.zorn.test/v1\""},
      {"KindDefinedEarlier", kGadget,
       Answer(base::Error("no matches for kind \"Gadget\" in version \"gadgets.zorn.test/v1\"")
                  .WithCode(base::ErrorCode::kNoKindMatch)),
       nullptr, true, false, DryRunOutcome::kKindDefinedEarlier,
       "its kind is defined by an earlier object of the manifest: checked when the definition exists"},
      {"NamespaceCreatedEarlier", kDeployment, Answer(KubeError("namespaces \"agents\" not found", "NotFound", 404)),
       nullptr, false, true, DryRunOutcome::kNamespaceCreatedEarlier,
       "its namespace is created by an earlier object of the manifest: checked when the namespace exists"},
      {"NamespaceMissing", kDeployment, Answer(KubeError("namespaces \"agents\" not found", "NotFound", 404)), nullptr,
       false, false, DryRunOutcome::kRefused, "refused: namespaces \"agents\" not found"},
      {"NoAnswer", kDeployment, Answer(base::Error("context deadline exceeded")), nullptr, false, false,
       DryRunOutcome::kUndecided, "not decided: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DryRunResult r = DecideDryRun(ManifestObject{c.object, c.defined_earlier}, c.answer, c.review, c.namespace_earlier);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(DescribeDryRun(r), c.words);
    EXPECT_EQ(r.object, c.object == kGadget ? "Gadget g" : "Deployment agents/agent");
  }
}

// Makes a result directly, without DecideDryRun, so that the check is tested on outcomes and not
// on server errors.
DryRunResult Result(const std::string& object, DryRunOutcome outcome, const std::string& message = "",
                    std::vector<std::string> warnings = {}, const std::string& comparison = "") {
  DryRunResult r;
  r.object = object;
  r.outcome = outcome;
  r.message = message;
  r.comparison = comparison;
  r.warnings = std::move(warnings);
  // The missing right by position: verb, group and resource first, the namespace fifth, the rest
  // empty. The finding's "deployments.apps in namespace agents" and the ClusterRole rule in the
  // fix both need it.
  if (outcome == DryRunOutcome::kForbidden) r.right.resource = {"create", "apps", "deployments", "", "agents", ""};
  // The fix names this kind as the definition to install before the attach; the finding quotes the
  // message instead.
  if (outcome == DryRunOutcome::kKindNotServed) r.kind = "gadgets.zorn.test/Gadget";
  return r;
}

TEST(CheckManifestDryRunTest, StatusFindingAndFixFollowTheOutcomes) {
  const std::string deployment = "Deployment agents/agent";
  const std::string fix_forbidden =
      "the diagnosis may not create these objects, so the server did not judge them: give it the attach's rights "
      "with the component manifest-access of deploy/diagnose/ (uncomment it in deploy/diagnose/kustomization.yaml), "
      "or grant in a ClusterRole: - apiGroups: [\"apps\"] resources: [\"deployments\"] verbs: [\"create\"]";
  const std::string fix_warned =
      "the server accepts the objects it warned about, but may refuse what they make (a Deployment's Pods under Pod "
      "Security): change those objects or the namespace's policy";
  struct Case {
    std::string name;
    std::vector<DryRunResult> results;
    CheckStatus status;
    std::string finding;
    std::string fix;
  };
  // The finding first counts the objects by outcome, in a fixed order and without zeros: Forbidden
  // counts the existing ConfigMap before the Deployment that precedes it in the list. Then it
  // describes objects in list order, leaving out those created without a warning or waiting for a
  // definition. An existing object is described with its comparison but does not by itself spoil a
  // pass. Forbidden objects warn and do not fail the check, because the server did not judge them.
  // The last fix joins one part for each kind of trouble.
  const Case cases[] = {
      {"Empty", {}, CheckStatus::kPass, "0 objects", ""},
      {"Clean",
       {Result("CustomResourceDefinition gadgets.zorn.test", DryRunOutcome::kCreated),
        Result("Gadget agents/g", DryRunOutcome::kKindDefinedEarlier),
        Result("ServiceAccount agents/agent", DryRunOutcome::kExists, "", {}, "the same")},
       CheckStatus::kPass,
       "3 objects: 1 would be created, 1 already exists, 1 waits for its definition; ServiceAccount agents/agent: "
       "already exists: left as it is by the attach, the same",
       ""},
      {"Warned",
       {Result(deployment, DryRunOutcome::kCreated, "", {kPodSecurity}),
        Result("Namespace agents", DryRunOutcome::kCreated)},
       CheckStatus::kWarn,
       std::string("2 objects: 2 would be created; Deployment agents/agent: would be created; server warning: ") +
           kPodSecurity,
       fix_warned},
      {"Forbidden",
       {Result(deployment, DryRunOutcome::kForbidden),
        Result("ConfigMap agents/c", DryRunOutcome::kExists, "", {}, "differs in: data.mode")},
       CheckStatus::kWarn,
       "2 objects: 1 already exists, 1 forbidden; Deployment agents/agent: forbidden: no right to create "
       "deployments.apps in namespace agents; ConfigMap agents/c: already exists: left as it is by the attach, "
       "differs in: data.mode",
       fix_forbidden},
      {"RefusedAndNotServed",
       {Result(deployment, DryRunOutcome::kRefused, kQuota),
        Result("Gadget agents/g", DryRunOutcome::kKindNotServed, "no matches for kind \"Gadget\""),
        Result("Widget agents/w", DryRunOutcome::kUndecided, "context deadline exceeded")},
       CheckStatus::kFail,
       std::string("3 objects: 1 refused, 1 of a kind not served, 1 not decided; Deployment agents/agent: refused: ") +
           kQuota +
           "; Gadget agents/g: kind not served: no matches for kind \"Gadget\"; Widget agents/w: not decided: "
           "context deadline exceeded",
       "the attach would fail on the refused objects: change what refuses them (the namespace's Pod Security level, "
       "the admission webhook, the ResourceQuota) or have the service change them; install the "
       "CustomResourceDefinitions of gadgets.zorn.test/Gadget before the attach; run the diagnosis again once the "
       "API server answers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check check = CheckManifestDryRun(c.results);
    EXPECT_EQ(check.id, "manifest.dry-run");
    EXPECT_EQ(check.title, "Attach manifest (server-side dry run)");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.finding, c.finding);
    EXPECT_EQ(check.fix, c.fix);
    // An ASSERT, so that a wrong size ends the test here and the lookups below do not throw on a
    // missing key. The details hold the objects that the finding merely counts as well.
    ASSERT_EQ(check.details.size(), c.results.size());
    for (size_t i = 0; i < c.results.size(); ++i) {
      // The keys count from 1: the first result is object.1.
      EXPECT_EQ(check.details.at("object." + std::to_string(i + 1)),
                c.results[i].object + ": " + DescribeDryRun(c.results[i]));
    }
  }
}

TEST(CheckManifestDryRunTest, NoManifestWarnsAndAnUnpreparedOneFails) {
  // A missing manifest warns, since the service may still prepare it later in the attach; the
  // phase in the finding helps to judge that. One that is there but cannot be converted fails, as
  // the attach would meet the same error.
  Check missing = CheckManifestMissing(base::Error("received empty manifest"), "PENDING");
  EXPECT_EQ(missing.status, CheckStatus::kWarn);
  EXPECT_EQ(missing.finding,
            "the service has no attach manifest for this agent in phase PENDING: received empty manifest");
  EXPECT_EQ(missing.fix,
            "nothing to change if the service prepares the manifest later in the attach; to check it first, run the "
            "diagnosis again once the service holds it");
  Check unprepared = CheckManifestUnprepared(base::Error("convert manifest to unstructured objects: template parse"));
  EXPECT_EQ(unprepared.status, CheckStatus::kFail);
  EXPECT_EQ(unprepared.finding,
            "the manifest cannot be prepared as the attach prepares it: convert manifest to unstructured objects: "
            "template parse");
}

// A server that refuses the dry-run create as Forbidden and answers the access review with `allowed`.
class RefusingClient : public testfakes::UnexpectedKubeClient {
 public:
  explicit RefusingClient(bool allowed) : allowed_(allowed) {}
  kube::CreateAnswer CreateWithOptions(const base::Context&, const json&, const kube::CreateOptions& options) override {
    // Kept for the test to check, since a create without this option would really make the object.
    dry_run = options.dry_run;
    // The text speaks of a quota even when the review then denies the right, so the two expected
    // outcomes can differ by the review alone.
    return Answer(KubeError(kQuota, "Forbidden", 403));
  }
  // An access review is itself sent as a create, so it arrives here. The answer is the review sent
  // back with its status filled in, as the API server does it.
  base::Result<json> Create(const base::Context&, const json& review) override {
    reviewed = review["spec"]["resourceAttributes"];
    json answer = review;
    answer["status"] = {{"allowed", allowed_}};
    return answer;
  }
  bool dry_run = false;
  // Stays null if no review is asked for, and the comparison in the test then fails.
  json reviewed;

 private:
  bool allowed_;
};

TEST(DryRunObjectTest, AForbiddenAnswerIsToldApartByTheAccessReviewOfTheCreate) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    RefusingClient client(allowed);
    DryRunResult r = DryRunObject(base::Context::Background(), client, ManifestObject{kDeployment, false}, {});
    EXPECT_TRUE(client.dry_run);
    // The review has to ask about the very create that was refused. The whole object is compared,
    // so a further key, even with an empty value, would fail the test.
    EXPECT_EQ(client.reviewed, json::parse(R"({"verb":"create","group":"apps","resource":"deployments",
                                               "namespace":"agents"})"));
    EXPECT_EQ(r.outcome, allowed ? DryRunOutcome::kRefused : DryRunOutcome::kForbidden);
  }
}

TEST(DryRunObjectTest, NamespaceOfAnEarlierObjectIsWaitedFor) {
  testfakes::MemoryKubeClient client;
  client.Fail("CreateDryRun", KubeError("namespaces \"agents\" not found", "NotFound", 404));
  const json ns = testfakes::MemoryKubeClient::Object("v1", "Namespace", "", "agents");
  // Gives the name for a Namespace object and an empty string for any other kind tried here, even
  // for the Deployment, which lies in that same namespace.
  EXPECT_EQ(CreatedNamespace(ns), "agents");
  EXPECT_EQ(CreatedNamespace(kDeployment), "");
  const ManifestObject object{kDeployment, false};
  // Both calls get the same NotFound from the same client; they differ in the set of namespaces
  // that earlier objects create. With "agents" in it the object waits, with "other" it is refused,
  // so the name must match and a set that is merely not empty is not enough.
  EXPECT_EQ(DryRunObject(base::Context::Background(), client, object, {"agents"}).outcome,
            DryRunOutcome::kNamespaceCreatedEarlier);
  EXPECT_EQ(DryRunObject(base::Context::Background(), client, object, {"other"}).outcome, DryRunOutcome::kRefused);
}

}  // namespace
}  // namespace zorn::diagnose
