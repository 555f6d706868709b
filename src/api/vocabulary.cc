/*
 * Serves fixed word lists from function-local statics, built on first use and returned by
 * reference, so callers share one copy. AllMethods is derived from the other two lists and follows
 * changes to them.
 */
#include "api/vocabulary.h"

namespace zorn::api {

const std::set<std::string>& KnownVersions() {
  static const std::set<std::string> kVersions{"v1alpha1"};
  return kVersions;
}

const std::vector<std::string>& ReadMethods() {
  static const std::vector<std::string> kRead{"get", "list", "watch", "enumerate"};
  return kRead;
}

const std::vector<std::string>& WriteMethods() {
  static const std::vector<std::string> kWrite{"create", "update", "patch", "delete"};
  return kWrite;
}

const std::vector<std::string>& AllMethods() {
  static const std::vector<std::string> kAll = [] {
    // A copy, so appending leaves the list behind ReadMethods unchanged.
    std::vector<std::string> all = ReadMethods();
    all.insert(all.end(), WriteMethods().begin(), WriteMethods().end());
    return all;
  }();
  return kAll;
}

}  // namespace zorn::api
