// YAML documents to JSON, with the YAML 1.1 scalar rules Kubernetes manifests are written for.
//
// Plain scalars resolve as: "", "~", "null" (also "Null", "NULL") to null; y/yes/true/on and
// n/no/false/off in their lower, capitalised and upper forms to booleans; decimal, 0x, 0o, 0b and
// leading-zero octal integers (underscores ignored) to integers; decimal floats to numbers (a
// whole-valued float becomes an integer, as a JSON round trip gives); everything else, and every
// quoted or block scalar, to a string. ".inf" and ".nan" have no JSON form and fail. Map keys
// are written as text; "<<" merges the mappings it names.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorn::bootstrapper::cluster {

// Converts the first YAML document of `yaml` to JSON (null for an empty document).
base::Result<nlohmann::json> YAMLToJSON(std::string_view yaml);

// Checks that `doc` is a generic Kubernetes object (a JSON object with a non-empty "kind") and
// returns it.
base::Result<nlohmann::json> DecodeUnstructured(const nlohmann::json& doc);

}  // namespace zorn::bootstrapper::cluster
