// API vocabulary: the versions this API knows and the names of its read and write methods.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace zorn::api {

// {"v1alpha1"}.
const std::set<std::string>& KnownVersions();
// "get", "list", "watch", "enumerate".
const std::vector<std::string>& ReadMethods();
// "create", "update", "patch", "delete".
const std::vector<std::string>& WriteMethods();
// The read methods followed by the write methods.
const std::vector<std::string>& AllMethods();

}  // namespace zorn::api
