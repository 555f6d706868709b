#include "diagnose/registry_checks.h"

#include "base/strings.h"
#include "base/url.h"
#include "diagnose/text.h"

namespace zorn::diagnose {

Check CheckArtifacts(const base::Result<std::vector<std::string>>& images) {
  constexpr const char* kId = "registry.artifacts";
  constexpr const char* kTitle = "Agent artifacts";
  if (!images.ok()) {
    return Check::Fail(kId, kTitle, "the service listed no artifacts: " + images.error().Text(),
                       "check that the service publishes the agent artifacts of this cluster's version");
  }
  Check check = Check::Pass(kId, kTitle, base::Sprintf("%zu images: ", images->size()) + JoinText(*images, ", "));
  check.With("images", JoinText(*images, ","));
  return check;
}

ImageOutcome OutcomeOf(const base::Status& status) {
  if (status.ok()) return ImageOutcome::kFound;
  const std::string text = status.error().Text();
  auto has = [&text](const char* s) { return text.find(s) != std::string::npos; };
  if (has("UNAUTHORIZED") || has("DENIED") || has("status code 401") || has("status code 403") ||
      has("registry not found in the docker config")) {
    return ImageOutcome::kUnauthorized;
  }
  if (has("MANIFEST_UNKNOWN") || has("NAME_UNKNOWN") || has("status code 404")) return ImageOutcome::kMissing;
  return ImageOutcome::kError;
}

Check CheckImages(const std::string& registry_url, const std::vector<std::pair<std::string, base::Status>>& results) {
  const std::string registry = base::RedactURL(registry_url);
  constexpr const char* kId = "registry.images";
  constexpr const char* kTitle = "Images in the registry";
  std::vector<std::string> found, missing, unauthorized, failed;
  Check check;
  for (const auto& [image, status] : results) {
    switch (OutcomeOf(status)) {
      case ImageOutcome::kFound:
        found.push_back(image);
        check.With("image." + image, "found");
        break;
      case ImageOutcome::kMissing:
        missing.push_back(image);
        check.With("image." + image, "missing");
        break;
      case ImageOutcome::kUnauthorized:
        unauthorized.push_back(image + " (" + status.error().Text() + ")");
        check.With("image." + image, "unauthorized");
        break;
      case ImageOutcome::kError:
        failed.push_back(image + " (" + status.error().Text() + ")");
        check.With("image." + image, "error");
        break;
    }
  }
  const auto details = check.details;
  std::string finding = base::Sprintf("%zu of %zu images found in ", found.size(), results.size()) + registry;
  if (!missing.empty()) finding += "; missing: " + JoinText(missing, ", ");
  if (!unauthorized.empty()) finding += "; authentication failed: " + JoinText(unauthorized, ", ");
  if (!failed.empty()) finding += "; not checked: " + JoinText(failed, ", ");
  if (missing.empty() && unauthorized.empty() && failed.empty()) {
    check = Check::Pass(kId, kTitle, finding);
  } else {
    std::vector<std::string> fixes;
    if (!missing.empty()) fixes.push_back("mirror the missing images into " + registry);
    if (!unauthorized.empty()) {
      fixes.push_back("give the image-pull Secret (--imagepull-secret-name) credentials for " + registry);
    }
    if (!failed.empty()) fixes.push_back("check that " + registry + " is reachable from the Pod and serves HTTPS");
    // The attach only warns about images; the Pods that pull them would fail.
    check = Check::Fail(kId, kTitle, finding, JoinText(fixes, "; "));
  }
  check.details = details;
  return check;
}

}  // namespace zorn::diagnose
