// The checks of the image registry the stack-config names: the artifact list the service hands
// out, and each image's manifest fetched the way the attach checks it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "diagnose/check.h"

namespace zorn::diagnose {

// "registry.artifacts": the images of the core extensions, as the service listed them.
Check CheckArtifacts(const base::Result<std::vector<std::string>>& images);

// What the registry answered for one image.
enum class ImageOutcome { kFound, kMissing, kUnauthorized, kError };

// Reads the outcome from the code of the registry check's answer for one image: kNotFound missing,
// kUnauthenticated or kPermissionDenied unauthorized, any other an error.
ImageOutcome OutcomeOf(const base::Status& status);

// The registry check's answer for one image of the artifact list.
struct ImageResult {
  std::string image;        // as the service listed it
  base::Status status;      // the check of this image alone
  std::string reference{};  // what was fetched, "registry/repository:tag"; "" when the image cannot be named
  std::string digest{};     // the registry's digest of it; "" when not found or not given
};

// "registry.images": each image found or missing below `registry`, and any authentication
// failure. Its details hold, for the n-th image (from 1), images.<n>.artifact (as listed),
// images.<n>.reference, images.<n>.digest and images.<n>.present ("true", "false", or "unknown"
// when the registry did not tell).
Check CheckImages(const std::string& registry, const std::vector<ImageResult>& results);

// The references the attach checks, from the report of a run: one per image, with "@<digest>"
// appended where the registry gave a digest for a tag. An error says why there is no such list.
base::Result<std::vector<std::string>> ImageList(const std::vector<Check>& checks);

}  // namespace zorn::diagnose
