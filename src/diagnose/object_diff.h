// How an object the cluster holds already differs from the object the attach manifest would have
// created: the attach skips an object that exists, so the diagnosis names where what it finds
// differs from what the manifest sets.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorn::diagnose {

// The field paths at which `held` (the object as the cluster holds it, as read from the API server)
// differs from what `wanted` (the manifest's object) sets: a subset comparison of wanted's leaves.
//
// Only what `wanted` sets is compared: what only the cluster holds (defaults, status, the metadata
// the server adds, list items past the end of wanted's list) never differs. Not compared either:
// wanted's top-level apiVersion, kind (the object was found by them) and status, and its
// metadata.resourceVersion, uid, creationTimestamp, generation, managedFields and selfLink.
//
// Values are compared by meaning, as the API server normalises them:
//  - numbers by value (1 and 1.0 are equal);
//  - below a key resources, limits, requests, hard, capacity, allocatable, storage or overhead
//    (anywhere above the value in its path), strings and numbers that both read as quantities are
//    equal when their values are ("500m" and "0.5", "1Gi" and "1073741824", 2 and "2"); strings
//    elsewhere compare exactly;
//  - a wanted value that sets nothing (null, "", 0, false, [], or an object of such values)
//    matches a field the cluster does not hold: the server leaves empty fields out; a held null
//    is a field not held;
//  - lists item by item, wanted[i] against held[i];
//  - for a Secret, stringData.<key> against the decoded data.<key> (the server moves stringData
//    into data, and a key in both takes stringData's value); a Secret's data and a ConfigMap's
//    binaryData by their decoded bytes.
//
// A path names a field with its keys joined by dots and list indexes in brackets
// ("spec.template.spec.containers[0].image"); a key of other characters than letters, digits, '_'
// and '-' is quoted in brackets ("metadata.labels[\"app.kubernetes.io/name\"]"); the object as a
// whole (a `held` that is no object at all) is ".". A field the cluster does not hold is one path,
// however much wanted sets below it; a value of another type than wanted's is a difference at its
// path; a value nested more than 256 deep is not compared but is a difference at its path. The
// paths come in wanted's key order, which is nlohmann::json's: sorted by key.
std::vector<std::string> DifferingFields(const nlohmann::json& wanted, const nlohmann::json& held);

// The paths for a report line: "the same" when there are none, else "differs in: a, b, c" with
// at most five paths named ("differs in: a, b, c, d, e and 2 more").
std::string DescribeDifference(const std::vector<std::string>& paths);

}  // namespace zorn::diagnose
