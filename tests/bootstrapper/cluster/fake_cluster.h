// An in-memory Kubernetes API for the manifest tests: Secrets to read, and a store of created
// objects that answers AlreadyExists for known names and Forbidden for chosen ones.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kube/client.h"

namespace zorn::bootstrapper::cluster::testing {

// The members are public because tests fill them before the code under test runs and read them
// afterwards. Nothing is locked, so calls must come from one thread at a time.
class FakeCluster : public kube::Interface {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;  // kind, namespace, name

  // Missing parts become empty strings, so a Namespace object named "a" gets the key ("Namespace",
  // "", "a"). The apiVersion is not part of the key, which means that equal kinds from different
  // API groups share one.
  static Key KeyOf(const nlohmann::json& obj) {
    // The conditional yields a temporary in either case, and binding it to a const reference keeps
    // it alive to the end of the function.
    const auto& meta = obj.contains("metadata") ? obj.at("metadata") : nlohmann::json::object();
    return {obj.value("kind", std::string()), meta.value("namespace", std::string()), meta.value("name", std::string())};
  }

  std::map<std::pair<std::string, std::string>, kube::Secret> secrets;
  // When set, this error is returned for every Secret read, even for a Secret that is in the map.
  std::optional<base::Error> secretError;
  std::map<Key, nlohmann::json> objects;
  std::set<Key> forbidden;
  // Holds each attempt in call order, including refused ones, so it can be longer than the object
  // store.
  std::vector<nlohmann::json> createCalls;
  int secretGets = 0;

  base::Result<kube::Secret> GetSecret(const base::Context&, const std::string& ns, const std::string& name) override {
    // Counted before the outcome is known, so failed reads are included.
    ++secretGets;
    if (secretError) return *secretError;
    auto it = secrets.find({ns, name});
    if (it == secrets.end()) {
      // The reason and the code 404 let a caller tell a missing Secret from other failures.
      return base::Error("secrets \"" + name + "\" not found").WithKubeReason(kube::kReasonNotFound, 404);
    }
    return it->second;
  }

  base::Result<nlohmann::json> Create(const base::Context&, const nlohmann::json& object) override {
    createCalls.push_back(object);
    const Key key = KeyOf(object);
    // Checked before existence, so a key that is both forbidden and stored answers 403, not 409.
    if (forbidden.count(key)) {
      return base::Error("forbidden: cannot create " + std::get<2>(key)).WithKubeReason(kube::kReasonForbidden, 403);
    }
    if (objects.count(key)) {
      return base::Error("\"" + std::get<2>(key) + "\" already exists").WithKubeReason(kube::kReasonAlreadyExists, 409);
    }
    objects[key] = object;
    return object;
  }

  // The calls from here on play no part in the manifest tests. They return an error, so that a
  // stray call shows up instead of getting made-up data.
  base::Result<kube::ConfigMap> GetConfigMap(const base::Context&, const std::string&, const std::string&) override {
    return Unexpected();
  }
  base::Result<nlohmann::json> GetNamespace(const base::Context&, const std::string&) override { return Unexpected(); }
  base::Result<nlohmann::json> GetCustomResourceDefinition(const base::Context&, const std::string&) override {
    return Unexpected();
  }
  base::Result<kube::ListPage> ListNodes(const base::Context&, const kube::ListOptions&) override { return Unexpected(); }
  base::Result<kube::ListPage> ListStorageClasses(const base::Context&, const kube::ListOptions&) override {
    return Unexpected();
  }
  base::Result<kube::VersionInfo> ServerVersion(const base::Context&) override { return Unexpected(); }
  base::Result<nlohmann::json> GetEvent(const base::Context&, const std::string&, const std::string&) override {
    return Unexpected();
  }
  base::Result<nlohmann::json> CreateEvent(const base::Context&, const std::string&, const nlohmann::json&) override {
    return Unexpected();
  }
  base::Result<nlohmann::json> UpdateEvent(const base::Context&, const std::string&, const nlohmann::json&) override {
    return Unexpected();
  }

 private:
  static base::Error Unexpected() { return base::Error("unexpected call in the manifest test"); }
};

}  // namespace zorn::bootstrapper::cluster::testing
