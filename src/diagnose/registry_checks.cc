/*
 * Turns what is known about the agent's images into report entries, and a run's entries back into
 * a plain list of image references. CheckArtifacts reports the names the service listed;
 * CheckImages reports how the lookup of each image ended, as sorted by OutcomeOf. CheckImages
 * stores its results under numbered detail keys and ImageList reads the same keys, so their format
 * must stay the same in both. When there is no such result to read, ImageList searches the other
 * checks for the reason and returns it as the error.
 */
#include "diagnose/registry_checks.h"

#include <set>

#include "base/strings.h"
#include "base/url.h"
#include "diagnose/text.h"

namespace zorn::diagnose {

namespace {

// CheckImages files its result under this id and ImageList finds it by the same id.
constexpr const char* kImagesID = "registry.images";
constexpr const char* kImagesTitle = "Images in the registry";

}  // namespace

Check CheckArtifacts(const base::Result<std::vector<std::string>>& images) {
  constexpr const char* kID = "registry.artifacts";
  constexpr const char* kTitle = "Agent artifacts";
  if (!images.ok()) {
    return Check::Fail(kID, kTitle, "the service listed no artifacts: " + images.error().Text(),
                       "check that the service publishes the agent artifacts of this cluster's version");
  }
  Check check = Check::Pass(kID, kTitle, base::Sprintf("%zu images: ", images->size()) + JoinText(*images, ", "));
  check.With("images", JoinText(*images, ","));
  return check;
}

// The two authentication codes become one outcome because they call for the same fix, better
// credentials. Only kNotFound says that an image is absent; any other error leaves the question
// open.
ImageOutcome OutcomeOf(const base::Status& status) {
  if (status.ok()) return ImageOutcome::kFound;
  switch (status.error().Code()) {
    case base::ErrorCode::kUnauthenticated:
    case base::ErrorCode::kPermissionDenied:
      return ImageOutcome::kUnauthorized;
    case base::ErrorCode::kNotFound:
      return ImageOutcome::kMissing;
    default:
      return ImageOutcome::kError;
  }
}

Check CheckImages(const std::string& registry_url, const std::vector<ImageResult>& results) {
  // The texts below use this redacted form and never `registry_url` itself.
  const std::string registry = base::RedactURL(registry_url);
  std::vector<std::string> found, missing, unauthorized, failed;
  Check check;
  for (size_t i = 0; i < results.size(); ++i) {
    // The binding goes by position, so these names must follow the field order of ImageResult.
    const auto& [image, status, reference, digest] = results[i];
    const ImageOutcome outcome = OutcomeOf(status);
    // Numbers start at 1, so the first image has "images.1.reference". ImageList counts up until a
    // number is missing, so a gap would cut its list short.
    const std::string key = base::Sprintf("images.%zu.", i + 1);
    check.With(key + "artifact", image).With(key + "reference", reference).With(key + "digest", digest);
    // Failed authentication and other errors give "unknown", since neither shows whether the image
    // is there.
    check.With(key + "present", outcome == ImageOutcome::kFound     ? "true"
                                : outcome == ImageOutcome::kMissing ? "false"
                                                                    : "unknown");
    switch (outcome) {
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
  // Copied out because Pass and Fail below replace the whole Check, details included.
  const auto details = check.details;
  std::string finding = base::Sprintf("%zu of %zu images found in ", found.size(), results.size()) + registry;
  if (!missing.empty()) finding += "; missing: " + JoinText(missing, ", ");
  if (!unauthorized.empty()) finding += "; authentication failed: " + JoinText(unauthorized, ", ");
  if (!failed.empty()) finding += "; not checked: " + JoinText(failed, ", ");
  if (missing.empty() && unauthorized.empty() && failed.empty()) {
    check = Check::Pass(kImagesID, kImagesTitle, finding);
  } else {
    // One run can meet several kinds of failure, so each kind adds its own advice.
    std::vector<std::string> fixes;
    if (!missing.empty()) fixes.push_back("mirror the missing images into " + registry);
    if (!unauthorized.empty()) {
      fixes.push_back("give the image-pull Secret (--imagepull-secret-name) credentials for " + registry);
    }
    if (!failed.empty()) fixes.push_back("check that " + registry + " is reachable from the Pod and serves HTTPS");
    // The attach only warns about images; the Pods that pull them would fail.
    check = Check::Fail(kImagesID, kImagesTitle, finding, JoinText(fixes, "; "));
  }
  check.details = details;
  return check;
}

base::Result<std::vector<std::string>> ImageList(const std::vector<Check>& checks) {
  auto detail = [](const Check& check, const std::string& key) {
    const auto it = check.details.find(key);
    return it == check.details.end() ? std::string() : it->second;
  };
  const Check* images = nullptr;
  bool registry_checked = false, stack_config_read = false;
  for (const Check& c : checks) {
    if (c.id == kImagesID) images = &c;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (c.id.rfind("registry.", 0) == 0) registry_checked = true;
    if (c.id == "settings.stack-config") {
      stack_config_read = c.status == CheckStatus::kPass || c.status == CheckStatus::kWarn;
    }
  }
  // A failed images check still gives a list, since images missing from the registry are among
  // those to be named.
  if (images != nullptr && images->status != CheckStatus::kSkip) {
    std::vector<std::string> list;
    for (size_t n = 1; images->details.count(base::Sprintf("images.%zu.reference", n)); ++n) {
      const std::string key = base::Sprintf("images.%zu.", n);
      std::string reference = detail(*images, key + "reference");
      // An image the check could not name (a registry URL or reference it cannot parse) leaves the
      // list incomplete.
      if (reference.empty()) return base::Error(images->title + ": " + ShownFinding(*images));
      const std::string digest = detail(*images, key + "digest");
      // The digest pins the reference: "host/app:1" with digest "sha256:ab" becomes
      // "host/app:1@sha256:ab". A reference that already has an '@' stays as it is.
      if (!digest.empty() && reference.find('@') == std::string::npos) reference += "@" + digest;
      list.push_back(std::move(reference));
    }
    return list;
  }
  // Having no registry check at all is different from having skipped ones: with the stack-config
  // read, it means that there was no registry to check.
  if (!registry_checked && stack_config_read) {
    return base::Error("the stack-config names no image registry (image_registry_url), so the attach checks no images");
  }
  // The check the list waited for that failed, nearest the start of the run; else why the
  // registry checks were skipped.
  static const std::set<std::string> kNeeded = {
      "cluster.config", "cluster.api", "settings.stack-config", "settings.access-secret", "settings.proxy",
      "service.reach",  "service.tls", "service.agent",         "registry.artifacts",     kImagesID};
  // The order of `checks` decides which failure is returned; the set only tells which ids count.
  for (const Check& c : checks) {
    if (kNeeded.count(c.id) && c.status == CheckStatus::kFail) return base::Error(c.title + ": " + ShownFinding(c));
  }
  // Reached when none of the needed checks failed, so the finding of a skipped registry check is
  // the best reason left.
  for (const Check& c : checks) {
    if (c.id.rfind("registry.", 0) == 0 && c.status == CheckStatus::kSkip) {
      return base::Error(c.title + ": " + ShownFinding(c));
    }
  }
  return base::Error("the registry checks did not run");
}

}  // namespace zorn::diagnose
