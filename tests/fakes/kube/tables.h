// Server-side printing: the meta.k8s.io Table form of objects, which kubectl asks for when it
// prints a human-readable listing ("Accept: application/json;as=Table;v=v1;g=meta.k8s.io").
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/kube/resource_types.h"

namespace zorn::testfakes {

enum class IncludeObject { kNone, kMetadata, kObject };

// A short age as kubectl shows it ("45s", "3m20s", "5h", "12d").
std::string HumanDuration(std::chrono::seconds d);

// Seconds since the epoch of an RFC 3339 time ("2026-01-02T03:04:05Z", fractions allowed);
// false when `text` is not one.
bool ParseTime(const std::string& text, std::chrono::system_clock::time_point* out);

// The Table of `objects` of `type`; `list_metadata` becomes the Table's metadata.
nlohmann::json ToTable(const ResourceType& type, const std::vector<nlohmann::json>& objects,
                       const nlohmann::json& list_metadata, const std::string& table_api_version, IncludeObject include,
                       std::chrono::system_clock::time_point now);

}  // namespace zorn::testfakes
