/*
 * Reads what the API server offers over HTTP and turns the JSON answers into groups, resources and
 * kind-to-resource mappings. Requests go through DiscoveryClient::Get, which makes an error of any
 * status outside 2xx and notes which form the answer has. The parsers skip malformed entries
 * instead of failing, so one bad entry does not hide the rest. RESTMapper keeps the results in
 * three tables guarded by one mutex, which is not held during a request. Load fills the tables;
 * Mapping calls it by itself when a kind is not found, so an earlier Load is optional.
 */
#include "kube/discovery.h"

#include <cctype>
#include <cstring>

#include "base/status_macros.h"
#include "kube/api_errors.h"
#include "kube/json_error.h"
#include "kube/json_fields.h"

namespace zorn::kube {

namespace {

// Copies letters, digits and the characters in `keep`, and writes other bytes as % and two hex
// digits: '/' is 0x2F, so it becomes "%2F". The loop variable must be unsigned, since a negative
// char would index outside kHex. UTF-8 text is encoded byte by byte.
std::string Escape(const std::string& s, const char* keep) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr(keep, c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// '/' and '%' are not in the kept set, so a name cannot split into two segments or be taken for
// text already encoded. Encoding twice therefore changes the text again.
std::string EscapePathSegment(const std::string& s) { return Escape(s, "-._~:@!$&'()*+,;="); }
// '&', '=' and '+' have a meaning inside a query, so unlike in a path segment they are encoded
// here.
std::string EscapeQueryValue(const std::string& s) { return Escape(s, "-._~"); }

std::string RESTMapping::BasePath() const {
  if (gvk.group.empty()) return "/api/" + gvk.version;
  return "/apis/" + gvk.group + "/" + gvk.version;
}

DiscoveryClient::DiscoveryClient(std::shared_ptr<http::Transport> transport) : transport_(std::move(transport)) {}

base::Result<DiscoveryClient::Answer> DiscoveryClient::Get(const base::Context& ctx, const std::string& path,
                                                           const char* accept) {
  http::Request req;
  req.url = path;
  // A null `accept` adds no header here; GetJSON and ServerVersion use that to read plain
  // documents.
  if (accept != nullptr) req.headers.emplace_back("Accept", accept);
  ZORN_ASSIGN_OR_RETURN(auto resp, transport_->Do(ctx, req));
  if (resp.status < 200 || resp.status > 299) {
    return ErrorFromResponse(static_cast<int>(resp.status), resp.body, {"GET", "", ""});
  }
  ZORN_ASSIGN_OR_RETURN(auto parsed, ParseJSON(resp.body), "decoding the answer of " + path);
  Answer a;
  a.body = std::move(parsed);
  // The form is taken from the answer, not from what was asked: the Accept header also allows the
  // legacy documents, and both forms arrive with a 2xx status.
  a.aggregated = resp.Header("Content-Type").find("as=APIGroupDiscoveryList") != std::string::npos;
  a.date = resp.Header("Date");
  return a;
}

base::Result<nlohmann::json> DiscoveryClient::GetJSON(const base::Context& ctx, const std::string& path) {
  ZORN_ASSIGN_OR_RETURN(auto a, Get(ctx, path, nullptr));
  return std::move(a.body);
}

base::Result<VersionInfo> DiscoveryClient::ServerVersion(const base::Context& ctx) {
  // Calls Get and not GetJSON because the Date header is wanted too, and GetJSON passes on only
  // the body.
  ZORN_ASSIGN_OR_RETURN(auto answer, Get(ctx, "/version", nullptr));
  const nlohmann::json& j = answer.body;
  if (!j.is_object()) return base::Error("unable to parse the server version: not an object");
  VersionInfo v;
  v.date = answer.date;
  v.major = StringField(j, "major");
  v.minor = StringField(j, "minor");
  v.git_version = StringField(j, "gitVersion");
  v.git_commit = StringField(j, "gitCommit");
  v.git_tree_state = StringField(j, "gitTreeState");
  v.build_date = StringField(j, "buildDate");
  v.go_version = StringField(j, "goVersion");
  v.compiler = StringField(j, "compiler");
  v.platform = StringField(j, "platform");
  return v;
}

namespace {

// The core group of a legacy /api answer (an APIVersions object).
void AddLegacyCoreGroup(const nlohmann::json& core, std::vector<APIGroup>& groups) {
  APIGroup core_group;
  if (core.is_object() && core.contains("versions") && core["versions"].is_array()) {
    for (const auto& v : core["versions"]) {
      if (v.is_string()) core_group.versions.push_back(v.get<std::string>());
    }
  }
  // The group's name stays empty, which marks the core group. Without a version there is nothing
  // to prefer, so no group is added.
  if (!core_group.versions.empty()) {
    core_group.preferred_version = core_group.versions.front();
    groups.push_back(core_group);
  }
}

// The groups of a legacy /apis answer (an APIGroupList).
void AddLegacyGroups(const nlohmann::json& apis, std::vector<APIGroup>& groups) {
  if (!apis.is_object() || !apis.contains("groups") || !apis["groups"].is_array()) return;
  for (const auto& g : apis["groups"]) {
    APIGroup group;
    group.name = StringField(g, "name");
    if (g.contains("preferredVersion")) group.preferred_version = StringField(g["preferredVersion"], "groupVersion");
    // The preferred version goes in first and is skipped in the loop below, so it is listed once.
    // With preferred "autoscaling/v2" and versions v1, v2 the result is v2, v1. If the server
    // names no preferred version, the listed order stays and preferred_version is empty.
    if (!group.preferred_version.empty()) group.versions.push_back(group.preferred_version);
    if (g.contains("versions") && g["versions"].is_array()) {
      for (const auto& v : g["versions"]) {
        std::string gv = StringField(v, "groupVersion");
        if (!gv.empty() && gv != group.preferred_version) group.versions.push_back(gv);
      }
    }
    groups.push_back(std::move(group));
  }
}

// Non-string elements are dropped; a missing key or a value that is not an array gives an empty
// list.
std::vector<std::string> StringsOf(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Appends to `out` without clearing it, so ServerDiscovery can pass the same document for /api and
// then /apis and get the core group first.
base::Status ParseAggregatedDiscovery(const nlohmann::json& list, DiscoveryDocument& out) {
  if (!list.is_object()) return base::Error("unable to parse the discovery answer: not an object");
  auto items = list.find("items");
  // A missing or null list counts as an empty answer, not as an error.
  if (items == list.end() || items->is_null()) return base::Ok();
  if (!items->is_array()) return base::Error("unable to parse the discovery answer: items is not a list");
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    APIGroup group;
    if (item.contains("metadata") && item["metadata"].is_object()) group.name = StringField(item["metadata"], "name");
    auto versions = item.find("versions");
    if (versions == item.end() || !versions->is_array()) continue;
    // Versions come in preference order.
    for (const auto& v : *versions) {
      if (!v.is_object()) continue;
      std::string version = StringField(v, "version");
      if (version.empty()) continue;
      // Builds the key used throughout: "v1" for the core group, "apps/v1" for a named one.
      std::string gv = group.name.empty() ? version : group.name + "/" + version;
      group.versions.push_back(gv);
      // The entry is created even if no resources follow. Load takes its presence to mean the
      // group version is already read, so an empty one causes no further request.
      auto& resources = out.resources[gv];
      auto rs = v.find("resources");
      if (rs == v.end() || !rs->is_array()) continue;
      for (const auto& r : *rs) {
        if (!r.is_object()) continue;
        APIResource res;
        res.name = StringField(r, "resource");
        // A '/' in the name marks a subresource such as "pods/log", which has no mapping of its
        // own.
        if (res.name.empty() || res.name.find('/') != std::string::npos) continue;
        res.singular_name = StringField(r, "singularResource");
        if (r.contains("responseKind") && r["responseKind"].is_object())
          res.kind = StringField(r["responseKind"], "kind");
        res.namespaced = StringField(r, "scope") == "Namespaced";
        res.verbs = StringsOf(r, "verbs");
        resources.push_back(std::move(res));
      }
    }
    // A group with no usable version is left out, which also keeps front() below from being called
    // on an empty list.
    if (group.versions.empty()) continue;
    group.preferred_version = group.versions.front();
    out.groups.push_back(std::move(group));
  }
  return base::Ok();
}

base::Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const base::Context& ctx) {
  std::vector<APIGroup> groups;
  // A failure of /api ends the call whatever its status; only /apis below may be refused.
  ZORN_ASSIGN_OR_RETURN(auto core, GetJSON(ctx, "/api"));
  AddLegacyCoreGroup(core, groups);
  auto apis = GetJSON(ctx, "/apis");
  if (!apis.ok()) {
    // A server without API groups answers 404 or 403 here; the core group is still usable.
    if (apis.error().HTTPCode() == 404 || apis.error().HTTPCode() == 403) return groups;
    return apis.error();
  }
  AddLegacyGroups(*apis, groups);
  return groups;
}

base::Result<DiscoveryDocument> DiscoveryClient::ServerDiscovery(const base::Context& ctx) {
  DiscoveryDocument doc;
  ZORN_ASSIGN_OR_RETURN(auto core, Get(ctx, "/api", kDiscoveryAccept));
  // Each answer is parsed in the form it came in, so a server may send one aggregated and the
  // other legacy. In that case the flag ends up false, yet the resources that did arrive are kept
  // in the document.
  bool core_aggregated = core.aggregated;
  if (core_aggregated) {
    ZORN_RETURN_IF_ERROR(ParseAggregatedDiscovery(core.body, doc), "decoding the answer of /api");
  } else {
    AddLegacyCoreGroup(core.body, doc.groups);
  }
  auto apis = Get(ctx, "/apis", kDiscoveryAccept);
  if (!apis.ok()) {
    // A server without API groups answers 404 or 403 here; the core group is still usable.
    if (apis.error().HTTPCode() == 404 || apis.error().HTTPCode() == 403) {
      doc.aggregated = core_aggregated;
      return doc;
    }
    return apis.error();
  }
  if (apis->aggregated) {
    ZORN_RETURN_IF_ERROR(ParseAggregatedDiscovery(apis->body, doc), "decoding the answer of /apis");
  } else {
    AddLegacyGroups(apis->body, doc.groups);
  }
  doc.aggregated = core_aggregated && apis->aggregated;
  return doc;
}

base::Result<std::vector<APIResource>> DiscoveryClient::ServerResourcesForGroupVersion(const base::Context& ctx,
                                                                                       const std::string& gv) {
  // Only the core group's text has no '/': "v1" is read from /api/v1, "apps/v1" from
  // /apis/apps/v1.
  std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
  ZORN_ASSIGN_OR_RETURN(auto j, GetJSON(ctx, path));
  std::vector<APIResource> out;
  if (j.contains("resources") && j["resources"].is_array()) {
    for (const auto& r : j["resources"]) {
      APIResource res;
      res.name = StringField(r, "name");
      if (res.name.empty() || res.name.find('/') != std::string::npos) continue;
      res.singular_name = StringField(r, "singularName");
      res.kind = StringField(r, "kind");
      // Anything but a boolean true reads as cluster-scoped.
      res.namespaced = r.contains("namespaced") && r["namespaced"].is_boolean() && r["namespaced"].get<bool>();
      if (r.contains("verbs") && r["verbs"].is_array()) {
        for (const auto& v : r["verbs"]) {
          if (v.is_string()) res.verbs.push_back(v.get<std::string>());
        }
      }
      out.push_back(std::move(res));
    }
  }
  return out;
}

base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(std::shared_ptr<const RESTConfig> config) {
  ZORN_ASSIGN_OR_RETURN(auto t, NewAPIServerTransport(std::move(config)));
  return std::make_shared<DiscoveryClient>(t);
}

RESTMapper::RESTMapper(std::shared_ptr<DiscoveryClient> discovery) : discovery_(std::move(discovery)) {}

// The caller must hold mu_. Locking here would deadlock, because std::mutex is not recursive and
// both callers already own it.
void RESTMapper::AddResources(const GroupVersion& gv, const std::vector<APIResource>& resources) {
  for (const auto& r : resources) {
    if (r.kind.empty()) continue;
    GroupVersionKind gvk{gv.group, gv.version, r.kind};
    // emplace does not overwrite: when two resources share a kind, the one listed first keeps the
    // mapping.
    mappings_.emplace(gvk, RESTMapping{gvk, r.name, r.namespaced});
  }
}

base::Status RESTMapper::Load(const base::Context& ctx) {
  // The request comes before the lock, so other lookups go on meanwhile, and a failed read leaves
  // the old tables in place.
  ZORN_ASSIGN_OR_RETURN(auto doc, discovery_->ServerDiscovery(ctx));
  std::lock_guard<std::mutex> lock(mu_);
  mappings_.clear();
  served_.clear();
  loaded_.clear();
  for (const auto& g : doc.groups) {
    for (const auto& gv_text : g.versions) {
      served_.insert(gv_text);
      // Resources that came with the answer (the aggregated form) need no read of their own.
      auto it = doc.resources.find(gv_text);
      if (it == doc.resources.end()) continue;
      AddResources(ParseGroupVersion(gv_text), it->second);
      loaded_.insert(gv_text);
    }
  }
  return base::Ok();
}

// Returns a copy, since Load may clear the table as soon as the lock is released.
std::optional<RESTMapping> RESTMapper::Find(const GroupVersionKind& gvk) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = mappings_.find(gvk);
  if (it != mappings_.end()) return it->second;
  return std::nullopt;
}

base::Status RESTMapper::LoadGroupVersion(const base::Context& ctx, const GroupVersion& gv) {
  const std::string gv_text = gv.String();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Before the first Load served_ is empty, so this returns without a request and Mapping moves
    // on to Load.
    if (!served_.count(gv_text) || loaded_.count(gv_text)) return base::Ok();
  }
  // The lock is not held here, so two threads may read the same group version. That costs a
  // request but does no harm: the second insert of the same mappings changes nothing.
  auto resources = discovery_->ServerResourcesForGroupVersion(ctx, gv_text);
  if (!resources.ok()) {
    // Cancellation or a deadline concerns the caller and must not look like an unknown kind. Other
    // failures leave loaded_ unmarked, so the next lookup tries again.
    if (resources.error().IsContextError()) return resources.error();
    // An unavailable group version (an aggregated API that is down) maps no kinds.
    return base::Ok();
  }
  std::lock_guard<std::mutex> lock(mu_);
  AddResources(gv, resources.value());
  loaded_.insert(gv_text);
  return base::Ok();
}

// Goes from cheap to costly: the table, then the one group version, then a full reload. On a first
// call for a Deployment in apps/v1 against a legacy server, the first two steps find nothing, Load
// reads /api and /apis, and LoadGroupVersion reads /apis/apps/v1. A kind that does not exist
// repeats the reload on each call.
base::Result<RESTMapping> RESTMapper::Mapping(const base::Context& ctx, const GroupVersionKind& gvk) {
  if (auto m = Find(gvk)) return *m;
  ZORN_RETURN_IF_ERROR(LoadGroupVersion(ctx, gvk.GV()));
  if (auto m = Find(gvk)) return *m;
  // Unknown kind: perhaps defined since the last read (a CustomResourceDefinition created just
  // before). Read discovery again, once.
  ZORN_RETURN_IF_ERROR(Load(ctx));
  // Load has emptied loaded_, so resources that did not come with its answer must be read again.
  ZORN_RETURN_IF_ERROR(LoadGroupVersion(ctx, gvk.GV()));
  if (auto m = Find(gvk)) return *m;
  return base::Errorf("no matches for kind \"%s\" in version \"%s\"", gvk.kind.c_str(), gvk.GV().String().c_str())
      .WithCode(base::ErrorCode::kNoKindMatch);
}

}  // namespace zorn::kube
