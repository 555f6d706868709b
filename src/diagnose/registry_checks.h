// The checks of the image registry the stack-config names: the artifact list the service hands
// out, and each image's manifest fetched the way the attach checks it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "diagnose/check.h"

namespace zorn::diagnose {

// "registry.artifacts": the images of the core extensions, as the service listed them.
Check CheckArtifacts(const base::Result<std::vector<std::string>>& images);

// What the registry answered for one image.
enum class ImageOutcome { kFound, kMissing, kUnauthorized, kError };

// Reads the outcome from the registry check's answer for one image.
ImageOutcome OutcomeOf(const base::Status& status);

// "registry.images": each image found or missing below `registry`, and any authentication
// failure. `results` pairs each image with the registry check's answer for it alone.
Check CheckImages(const std::string& registry, const std::vector<std::pair<std::string, base::Status>>& results);

}  // namespace zorn::diagnose
