/*
 * Turns the API server's answers to dry-run creates of the attach manifest's objects into one
 * check with a finding, fixes and per-object details. DryRunObject sends a create, asks an access
 * review only after a Forbidden answer, and hands both to DecideDryRun, which makes no requests
 * itself. CheckManifestDryRun then folds the results, worded by DescribeDryRun, into a fail, a
 * warning or a pass. Since a dry run stores nothing, objects that depend on earlier ones in the
 * manifest cannot be judged yet, so the caller has to say what earlier objects define or create.
 */
#include "diagnose/manifest_checks.h"

#include <map>

#include "base/strings.h"
#include "diagnose/json_members.h"
#include "diagnose/text.h"
#include "kube/scheme.h"

namespace zorn::diagnose {

namespace {

using nlohmann::json;

// The create of `object` as an authorizer sees it, at the resource the answer names.
kube::ResourceAttributes CreateRight(const json& object, const kube::CreateAnswer& answer) {
  // Group and resource come from the answer because the object itself names only its kind. For a
  // cluster-scoped kind the namespace stays empty even if the metadata carries one, so the review
  // asks about the same scope as the create.
  return {"create", answer.group, answer.resource, "", answer.namespaced ? MetaMember(object, "namespace") : "", ""};
}

// Counts of the outcomes, in the order the finding names them.
struct Tally {
  DryRunOutcome outcome;
  const char* one;
  const char* many;
};

// The row order is the order of the counts in the finding. An outcome without a row would still be
// counted, but its number would be missing from the text.
constexpr Tally kTallies[] = {
    {DryRunOutcome::kCreated, "would be created", "would be created"},
    {DryRunOutcome::kExists, "already exists", "already exist"},
    {DryRunOutcome::kKindDefinedEarlier, "waits for its definition", "wait for their definitions"},
    {DryRunOutcome::kNamespaceCreatedEarlier, "waits for its namespace", "wait for their namespaces"},
    {DryRunOutcome::kForbidden, "forbidden", "forbidden"},
    {DryRunOutcome::kRefused, "refused", "refused"},
    {DryRunOutcome::kKindNotServed, "of a kind not served", "of kinds not served"},
    {DryRunOutcome::kUndecided, "not decided", "not decided"},
};

}  // namespace

std::string ObjectTitle(const json& object) {
  const std::string ns = MetaMember(object, "namespace");
  return StringMember(object, "kind") + " " + (ns.empty() ? "" : ns + "/") + MetaMember(object, "name");
}

std::string CreatedNamespace(const json& object) {
  // The apiVersion is compared too, because a custom resource in another group may also be of kind
  // Namespace without creating one.
  if (StringMember(object, "apiVersion") != "v1" || StringMember(object, "kind") != "Namespace") return "";
  return MetaMember(object, "name");
}

// The tests run from the most specific error to the most general: the generic branch near the end
// accepts any error with a reason or an HTTP code, so it would swallow the earlier cases if it
// came first.
DryRunResult DecideDryRun(const bootstrapper::cluster::ManifestObject& prepared, const kube::CreateAnswer& answer,
                          const base::Result<kube::AccessReview>* review, bool namespace_earlier) {
  const json& object = prepared.object;
  DryRunResult result;
  result.object = ObjectTitle(object);
  // The version is dropped: a Deployment of "apps/v1" becomes "apps/Deployment".
  result.kind = kube::ParseGroupVersion(StringMember(object, "apiVersion")).group + "/" + StringMember(object, "kind");
  result.warnings = answer.warnings;
  result.group = answer.group;
  result.resource = answer.resource;
  result.namespaced = answer.namespaced;
  if (answer.namespaced) result.ns = MetaMember(object, "namespace");
  // Success keeps the default outcome, kCreated. The fields above are set before this return so
  // that both successes and failures carry the warnings and the resource.
  if (answer.object.ok()) return result;
  const base::Error& error = answer.object.error();
  result.message = error.Text();
  if (kube::IsAlreadyExists(error)) {
    result.outcome = DryRunOutcome::kExists;
  } else if (kube::IsNoKindMatch(error)) {
    // A definition that was itself only dry-run is not served afterwards, so a missing kind is
    // expected when the manifest defines it earlier.
    result.outcome = prepared.defined_earlier ? DryRunOutcome::kKindDefinedEarlier : DryRunOutcome::kKindNotServed;
  } else if (kube::IsForbidden(error)) {
    result.right.resource = CreateRight(object, answer);
    result.right.purpose = "the attach manifest's " + result.object;
    // Without a usable review the Forbidden answer cannot be put down to RBAC or to admission, and
    // these two lead to different advice, so the object stays undecided.
    if (review == nullptr || !review->ok()) {
      result.outcome = DryRunOutcome::kUndecided;
      result.message += "; whether RBAC or admission refused it is unknown: the access review failed";
      if (review != nullptr) result.message += ": " + review->error().Text();
    } else {
      result.outcome = (*review)->allowed ? DryRunOutcome::kRefused : DryRunOutcome::kForbidden;
    }
  } else if (kube::IsNotFound(error) && namespace_earlier) {
    // Not found counts as waiting only with this flag; otherwise it falls through to the branches
    // below.
    result.outcome = DryRunOutcome::kNamespaceCreatedEarlier;
  } else if (!error.KubeReason().empty() || error.HTTPCode() != 0) {
    // A reason or a non-zero HTTP code shows that the server answered, for instance 422 for an
    // invalid object. An error with neither is left undecided.
    result.outcome = DryRunOutcome::kRefused;
  } else {
    result.outcome = DryRunOutcome::kUndecided;
  }
  return result;
}

DryRunResult DryRunObject(const base::Context& ctx, kube::Interface& client,
                          const bootstrapper::cluster::ManifestObject& object,
                          const std::set<std::string>& namespaces_earlier) {
  kube::CreateOptions options;
  options.dry_run = true;
  const kube::CreateAnswer answer = client.CreateWithOptions(ctx, object.object, options);
  // An object without a namespace looks up "" here, so the set must not hold the "" that
  // CreatedNamespace returns for other objects; otherwise a not-found answer would be reported as
  // waiting for a namespace.
  const bool namespace_earlier = namespaces_earlier.count(MetaMember(object.object, "namespace")) > 0;
  if (answer.object.ok() || !kube::IsForbidden(answer.object.error())) {
    return DecideDryRun(object, answer, nullptr, namespace_earlier);
  }
  const auto review = kube::ReviewAccess(ctx, client, CreateRight(object.object, answer));
  return DecideDryRun(object, answer, &review, namespace_earlier);
}

std::string DescribeDryRun(const DryRunResult& result) {
  std::string text;
  // There is no default case, so a new outcome needs its own wording here or its text stays empty.
  switch (result.outcome) {
    case DryRunOutcome::kCreated:
      text = "would be created";
      break;
    case DryRunOutcome::kExists:
      text = "already exists: left as it is by the attach";
      // DecideDryRun never fills the comparison; it appears only if the caller has set it on the
      // result.
      if (!result.comparison.empty()) text += ", " + result.comparison;
      break;
    case DryRunOutcome::kForbidden:
      text = "forbidden: no right to " + DescribeRight(result.right);
      break;
    case DryRunOutcome::kRefused:
      text = "refused: " + result.message;
      break;
    case DryRunOutcome::kKindNotServed:
      text = "kind not served: " + result.message;
      break;
    case DryRunOutcome::kKindDefinedEarlier:
      text = "its kind is defined by an earlier object of the manifest: checked when the definition exists";
      break;
    case DryRunOutcome::kNamespaceCreatedEarlier:
      text = "its namespace is created by an earlier object of the manifest: checked when the namespace exists";
      break;
    case DryRunOutcome::kUndecided:
      text = "not decided: " + result.message;
      break;
  }
  for (const std::string& warning : result.warnings) text += "; server warning: " + warning;
  return text;
}

Check CheckManifestMissing(const base::Error& error, const std::string& phase) {
  return Check::Warn(kManifestDryRunID, kManifestDryRunTitle,
                     "the service has no attach manifest for this agent" +
                         (phase.empty() ? std::string() : " in phase " + phase) + ": " + error.Text(),
                     "nothing to change if the service prepares the manifest later in the attach; to check it "
                     "first, run the diagnosis again once the service holds it");
}

Check CheckManifestUnprepared(const base::Error& error) {
  return Check::Fail(kManifestDryRunID, kManifestDryRunTitle,
                     "the manifest cannot be prepared as the attach prepares it: " + error.Text(),
                     "have the service hand out a manifest the attach can render and decode");
}

Check CheckManifestDryRun(const std::vector<DryRunResult>& results) {
  std::map<DryRunOutcome, size_t> counts;
  std::vector<std::string> noted, rules, kinds;
  bool warned = false;
  // Serves first only to collect the details; the verdict is built at the end.
  Check check;
  for (size_t i = 0; i < results.size(); ++i) {
    const DryRunResult& r = results[i];
    ++counts[r.outcome];
    const std::string line = r.object + ": " + DescribeDryRun(r);
    // Numbering starts at 1, so results[0] becomes "object.1".
    check.With("object." + std::to_string(i + 1), line);
    // Quiet outcomes appear in the finding only as counts, unless the server warned about the
    // object; their full lines are still in the details. An existing object is noted but adds no
    // fix, so it alone still lets the check pass.
    const bool quiet = r.outcome == DryRunOutcome::kCreated || r.outcome == DryRunOutcome::kKindDefinedEarlier ||
                       r.outcome == DryRunOutcome::kNamespaceCreatedEarlier;
    if (!quiet || !r.warnings.empty()) noted.push_back(line);
    if (!r.warnings.empty()) warned = true;
    if (r.outcome == DryRunOutcome::kForbidden) rules.push_back(GrantingRule(r.right));
    if (r.outcome == DryRunOutcome::kKindNotServed) kinds.push_back(r.kind);
  }
  std::vector<std::string> tallies;
  for (const Tally& t : kTallies) {
    if (const size_t n = counts[t.outcome]; n > 0)
      tallies.push_back(base::Sprintf("%zu %s", n, n == 1 ? t.one : t.many));
  }
  // Two created objects and one existing give "3 objects: 2 would be created, 1 already exists; "
  // followed by the existing object's line. An empty list gives "0 objects" and passes.
  std::string finding = base::Sprintf("%zu objects", results.size());
  if (!tallies.empty()) finding += ": " + JoinText(tallies, ", ");
  if (!noted.empty()) finding += "; " + JoinText(noted, "; ");

  std::vector<std::string> fixes;
  // Each of these three outcomes also adds a fix below, so a failure always comes with advice.
  const bool fails =
      counts[DryRunOutcome::kRefused] + counts[DryRunOutcome::kKindNotServed] + counts[DryRunOutcome::kUndecided] > 0;
  if (counts[DryRunOutcome::kRefused] > 0) {
    fixes.push_back(
        "the attach would fail on the refused objects: change what refuses them (the namespace's Pod "
        "Security level, the admission webhook, the ResourceQuota) or have the service change them");
  }
  if (!kinds.empty()) {
    fixes.push_back("install the CustomResourceDefinitions of " + JoinText(kinds, ", ") + " before the attach");
  }
  if (counts[DryRunOutcome::kUndecided] > 0) fixes.push_back("run the diagnosis again once the API server answers");
  if (!rules.empty()) {
    fixes.push_back(
        "the diagnosis may not create these objects, so the server did not judge them: give it the "
        "attach's rights with the component manifest-access of deploy/diagnose/ (uncomment it in "
        "deploy/diagnose/kustomization.yaml), or grant in a ClusterRole: " +
        JoinText(rules, " "));
  }
  if (warned) {
    fixes.push_back(
        "the server accepts the objects it warned about, but may refuse what they make (a Deployment's "
        "Pods under Pod Security): change those objects or the namespace's policy");
  }
  // Fail, Warn and Pass return a new Check that replaces this one, so the collected details are
  // saved first and put back afterwards.
  const auto details = check.details;
  if (fails) {
    check = Check::Fail(kManifestDryRunID, kManifestDryRunTitle, finding, JoinText(fixes, "; "));
  } else if (!fixes.empty()) {
    // With no failing outcome, only forbidden creates or server warnings can have added a fix, so
    // a non-empty list means a warning.
    check = Check::Warn(kManifestDryRunID, kManifestDryRunTitle, finding, JoinText(fixes, "; "));
  } else {
    check = Check::Pass(kManifestDryRunID, kManifestDryRunTitle, finding);
  }
  check.details = details;
  return check;
}

}  // namespace zorn::diagnose
