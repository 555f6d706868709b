// The server-side dry run of the attach manifest: the manifest the service hands out, prepared as
// the attach prepares it, and the create of each object sent with dryRun=All, so that the API
// server decides it as it would decide the attach's create (validation, RBAC, admission, quota)
// and stores nothing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bootstrapper/cluster/agent_manifest.h"
#include "diagnose/check.h"
#include "diagnose/rights.h"
#include "kube/access_review.h"
#include "kube/client.h"

namespace zorn::diagnose {

inline constexpr const char* kManifestDryRunID = "manifest.dry-run";
inline constexpr const char* kManifestDryRunTitle = "Attach manifest (server-side dry run)";

// How the server decided the create of one object.
enum class DryRunOutcome {
  kCreated,                  // it would be created
  kExists,                   // it exists already; the attach skips it
  kForbidden,                // the diagnosis's identity may not create it (RBAC)
  kRefused,                  // admission or validation refused it (Pod Security, a webhook, a quota)
  kKindNotServed,            // the server serves no resource of its kind
  kKindDefinedEarlier,       // its kind is not served yet; an earlier object of the manifest defines it
  kNamespaceCreatedEarlier,  // its namespace does not exist yet; an earlier object of the manifest creates it
  kUndecided,                // the request got no decision (connection, time-out)
};

struct DryRunResult {
  std::string object;  // "Deployment zorn-system/zorn-agent", "ClusterRole agent-reader"
  DryRunOutcome outcome = DryRunOutcome::kCreated;
  // The server's message: what refused it, which kind is not served, why nothing was decided.
  std::string message;
  // kForbidden: the create that is refused.
  Right right;
  // "group/Kind" of the object (for a kind not served).
  std::string kind;
  // The server's warnings about the object.
  std::vector<std::string> warnings;
  // Where the create goes: discovery's resource and group, and the namespace of a namespaced kind.
  std::string group;
  std::string resource;
  bool namespaced = false;
  std::string ns;
  // kExists: what the cluster holds against the manifest ("the same", "differs in: data.mode",
  // "not compared: <why>"); empty when not compared.
  std::string comparison;
};

// "<Kind> <namespace>/<name>" of a generic object ("<Kind> <name>" without a namespace).
std::string ObjectTitle(const nlohmann::json& object);

// The Namespace an object of the manifest creates ("" for any other object).
std::string CreatedNamespace(const nlohmann::json& object);

// Decides the outcome from the dry-run create's answer. `review` is the access review of the
// create, asked only when the server answered Forbidden: not allowed means RBAC refused it, allowed
// means admission did (a quota, Pod Security, a webhook answer Forbidden too). `namespace_earlier`:
// an earlier object of the manifest creates the object's namespace.
DryRunResult DecideDryRun(const bootstrapper::cluster::ManifestObject& object, const kube::CreateAnswer& answer,
                          const base::Result<kube::AccessReview>* review, bool namespace_earlier);

// Sends the dry-run create of `object` through the client, asks the access review when the answer
// is Forbidden, and decides. `namespaces_earlier`: the Namespaces earlier objects of the manifest create.
DryRunResult DryRunObject(const base::Context& ctx, kube::Interface& client,
                          const bootstrapper::cluster::ManifestObject& object,
                          const std::set<std::string>& namespaces_earlier);

// The outcome in words: "would be created", "refused: <message>", ...
std::string DescribeDryRun(const DryRunResult& result);

// "manifest.dry-run" when the service handed out no manifest (`phase`: the agent's, may be
// empty): a warning, since the service may prepare it only later in the attach.
Check CheckManifestMissing(const base::Error& error, const std::string& phase);

// "manifest.dry-run" when the manifest cannot be prepared as the attach prepares it: a failure,
// the attach fails the same way.
Check CheckManifestUnprepared(const base::Error& error);

// "manifest.dry-run" from the decision of every object, in manifest order. Fails when the attach
// would fail (refused, a kind not served and not defined earlier, no decision); warns for the
// server's warnings and for creates the diagnosis may not make (naming the rights and how to
// grant them); passes otherwise. Details: object.<n> = "<object>: <outcome>".
Check CheckManifestDryRun(const std::vector<DryRunResult>& results);

}  // namespace zorn::diagnose
