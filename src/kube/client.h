// The Kubernetes API client as the rest of the program sees it.
//
// Objects travel as JSON trees (nlohmann::json) shaped exactly as the API server sends them,
// except for the few kinds the program reads field by field (ConfigMap, Secret), which have
// small typed views. Every call takes the cancellable context; cancelling it interrupts the
// request in progress. Failures are base::Error values whose text is the server's message
// (e.g. `configmaps "stack-config" not found`) and whose KubeReason()/HTTPCode() come from the
// Status object the server returned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace zorn::kube {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Status reasons of the Kubernetes API.
inline constexpr const char* kReasonNotFound = "NotFound";
inline constexpr const char* kReasonAlreadyExists = "AlreadyExists";
inline constexpr const char* kReasonConflict = "Conflict";
inline constexpr const char* kReasonForbidden = "Forbidden";
inline constexpr const char* kReasonUnauthorized = "Unauthorized";

inline bool IsNotFound(const Error& e) { return e.Code() == base::ErrorCode::kNotFound; }
inline bool IsAlreadyExists(const Error& e) { return e.Code() == base::ErrorCode::kAlreadyExists; }
inline bool IsConflict(const Error& e) { return e.Code() == base::ErrorCode::kAborted; }
inline bool IsForbidden(const Error& e) { return e.Code() == base::ErrorCode::kPermissionDenied; }
// The server serves no resource of the object's kind (a custom resource whose definition is
// missing, or not yet established).
inline bool IsNoKindMatch(const Error& e) { return e.Code() == base::ErrorCode::kNoKindMatch; }

struct OwnerReference {
  std::string api_version, kind, name, uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;
  bool operator==(const OwnerReference&) const = default;
};

// Standard object metadata. Times are RFC 3339 texts; empty means unset.
struct ObjectMeta {
  std::string name;
  std::string namespace_;
  std::string resource_version;
  std::string uid;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::string generate_name;
  std::string self_link;
  int64_t generation = 0;
  std::string creation_timestamp;
  std::string deletion_timestamp;
  std::optional<int64_t> deletion_grace_period_seconds;
  std::vector<OwnerReference> owner_references;
  std::vector<std::string> finalizers;
  std::vector<nlohmann::json> managed_fields;
  bool operator==(const ObjectMeta&) const = default;
};

// Standard list metadata.
struct ListMeta {
  std::string self_link;
  std::string resource_version;
  std::string continue_;
  std::optional<int64_t> remaining_item_count;
  bool operator==(const ListMeta&) const = default;
};

struct ConfigMap {
  ObjectMeta metadata;
  // Absent when the object has no "data" member at all.
  std::optional<std::map<std::string, std::string>> data;
  // Raw bytes (Base64 already decoded).
  std::map<std::string, std::string> binary_data;
};

struct Secret {
  ObjectMeta metadata;
  std::string type;
  // Raw bytes (Base64 already decoded); absent when the object has no "data" member.
  std::optional<std::map<std::string, std::string>> data;
};

// The server's version record (GET /version).
struct VersionInfo {
  std::string major, minor, git_version, git_commit, git_tree_state, build_date, go_version, compiler, platform;
  // The answer's Date header as the server sent it (an HTTP date); empty when it sent none.
  std::string date{};
};

struct ListOptions {
  int64_t limit = 0;           // 0: no limit
  std::string continue_token;  // empty: first page
};

// One page of a list.
struct ListPage {
  std::vector<nlohmann::json> items;
  std::string continue_token;  // empty on the last page
  std::string resource_version;
};

// Options of a generic create.
struct CreateOptions {
  // Sent as dryRun=All: the server decides the create as it would decide a real one (validation,
  // admission, quota) and stores nothing.
  bool dry_run = false;
};

// What a generic create answered.
struct CreateAnswer {
  // The object the server stored (for a dry run: would have stored), or the failure.
  Result<nlohmann::json> object = Error("no request sent");
  // The resource discovery maps the object's kind to ("deployments" in group "apps"); empty when
  // the kind maps to none.
  std::string group;
  std::string resource;
  bool namespaced = false;
  // The texts of the answer's Warning headers (see WarningText), also of a refusal.
  std::vector<std::string> warnings;
};

// What callers need from the API server. Implemented by the REST client; tests may replace it.
class Interface {
 public:
  virtual ~Interface() = default;

  virtual Result<ConfigMap> GetConfigMap(const Context& ctx, const std::string& ns, const std::string& name) = 0;
  virtual Result<Secret> GetSecret(const Context& ctx, const std::string& ns, const std::string& name) = 0;
  virtual Result<nlohmann::json> GetNamespace(const Context& ctx, const std::string& name) = 0;
  virtual Result<nlohmann::json> GetCustomResourceDefinition(const Context& ctx, const std::string& name) = 0;

  virtual Result<ListPage> ListNodes(const Context& ctx, const ListOptions& opts) = 0;
  virtual Result<ListPage> ListStorageClasses(const Context& ctx, const ListOptions& opts) = 0;

  virtual Result<VersionInfo> ServerVersion(const Context& ctx) = 0;

  // A generic object of the resource that discovery maps `api_version` and `kind` to, by namespace
  // ("" for a cluster-scoped kind) and name.
  virtual Result<nlohmann::json> GetObject(const Context& ctx, const std::string& api_version, const std::string& kind,
                                           const std::string& ns, const std::string& name) = 0;
  // One page of the objects of that resource in namespace `ns` ("" for all namespaces or a
  // cluster-scoped kind).
  virtual Result<ListPage> ListObjects(const Context& ctx, const std::string& api_version, const std::string& kind,
                                       const std::string& ns, const ListOptions& opts) = 0;

  // Creates a generic object at the resource that discovery maps its apiVersion/kind to, in the
  // namespace of its own metadata (nothing defaulted). Returns the object the server stored.
  virtual Result<nlohmann::json> Create(const Context& ctx, const nlohmann::json& object) = 0;
  // The same create with options; the answer also names the resource and the server's warnings.
  // Without options the request is the one Create sends.
  virtual CreateAnswer CreateWithOptions(const Context& ctx, const nlohmann::json& object,
                                         const CreateOptions& options) = 0;

  // Events of the core group, version v1.
  virtual Result<nlohmann::json> GetEvent(const Context& ctx, const std::string& ns, const std::string& name) = 0;
  virtual Result<nlohmann::json> CreateEvent(const Context& ctx, const std::string& ns,
                                             const nlohmann::json& event) = 0;
  virtual Result<nlohmann::json> UpdateEvent(const Context& ctx, const std::string& ns,
                                             const nlohmann::json& event) = 0;
};

class Scheme;
struct RESTConfig;

// A client of the API server the configuration names. Reads the server's discovery information
// before returning, so an unreachable or refusing server fails here. `scheme` names the kinds
// the caller works with; nullptr means the built-in kinds only.
Result<std::shared_ptr<Interface>> NewClient(std::shared_ptr<const RESTConfig> config, std::shared_ptr<Scheme> scheme);
Result<std::shared_ptr<Interface>> NewClient(const Context& ctx, std::shared_ptr<const RESTConfig> config,
                                             std::shared_ptr<Scheme> scheme);

// A client for the fixed core paths (ConfigMaps, Secrets, Namespaces, Events, Nodes, ...) that
// sends nothing until first used: no discovery is read, so Create of generic objects reads it
// on first use.
Result<std::shared_ptr<Interface>> NewLazyClient(std::shared_ptr<const RESTConfig> config);

// Typed views of decoded objects, and the JSON form of metadata as the API server writes it.
ObjectMeta DecodeObjectMeta(const nlohmann::json& metadata);
nlohmann::ordered_json EncodeObjectMeta(const ObjectMeta& meta);
ListMeta DecodeListMeta(const nlohmann::json& metadata);
nlohmann::ordered_json EncodeListMeta(const ListMeta& meta);
Result<ConfigMap> DecodeConfigMap(const nlohmann::json& object);
Result<Secret> DecodeSecret(const nlohmann::json& object);

}  // namespace zorn::kube
