// The checks behind the well-known validation rules of our own: names, labels and annotations.
// Each returns the failure text, or nothing when the value is valid.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorn::api::names {

using Text = std::optional<std::string>;

// A cluster name, or empty: at most 195 bytes; Unicode lower-case letters and decimal digits,
// with '-' and '.' allowed inside.
Text CheckClusterNameOptional(std::string_view name);

// A resource name, or empty: at most 63 bytes; Unicode lower-case letters and decimal digits,
// with '-' allowed inside.
Text CheckNameOptional(std::string_view name);

// Labels: at most 128 pairs; each key an optional DNS-subdomain prefix and '/' and a name part;
// each value a non-empty name part. Pairs are checked in key order until the first failure.
Text CheckLabels(const std::map<std::string, std::string>& labels);

// Annotations: at most 128 pairs; keys as for labels; values are free.
Text CheckAnnotations(const std::map<std::string, std::string>& annotations);

}  // namespace zorn::api::names
