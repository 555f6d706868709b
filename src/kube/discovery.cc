#include "kube/discovery.h"

#include <cctype>
#include <cstring>

#include "kube/api_errors.h"
#include "kube/json_error.h"

namespace zorn::kube {

namespace {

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

std::string StrOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string EscapePathSegment(const std::string& s) { return Escape(s, "-._~:@!$&'()*+,;="); }
std::string EscapeQueryValue(const std::string& s) { return Escape(s, "-._~"); }

std::string RESTMapping::BasePath() const {
  if (gvk.group.empty()) return "/api/" + gvk.version;
  return "/apis/" + gvk.group + "/" + gvk.version;
}

DiscoveryClient::DiscoveryClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

base::Result<nlohmann::json> DiscoveryClient::GetJSON(const base::Context& ctx, const std::string& path) {
  HttpRequest req;
  req.path = path;
  auto resp = transport_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) return ErrorFromResponse(resp->status, resp->body, {"GET", "", ""});
  auto parsed = ParseJSON(resp->body);
  if (!parsed.ok()) return parsed.error().Wrapped("decoding the answer of " + path);
  return parsed;
}

base::Result<VersionInfo> DiscoveryClient::ServerVersion(const base::Context& ctx) {
  auto j = GetJSON(ctx, "/version");
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("unable to parse the server version: not an object");
  VersionInfo v;
  v.major = StrOf(*j, "major");
  v.minor = StrOf(*j, "minor");
  v.gitVersion = StrOf(*j, "gitVersion");
  v.gitCommit = StrOf(*j, "gitCommit");
  v.gitTreeState = StrOf(*j, "gitTreeState");
  v.buildDate = StrOf(*j, "buildDate");
  v.goVersion = StrOf(*j, "goVersion");
  v.compiler = StrOf(*j, "compiler");
  v.platform = StrOf(*j, "platform");
  return v;
}

base::Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const base::Context& ctx) {
  std::vector<APIGroup> groups;
  auto core = GetJSON(ctx, "/api");
  if (!core.ok()) return core.error();
  APIGroup coreGroup;
  if (core->contains("versions") && (*core)["versions"].is_array()) {
    for (const auto& v : (*core)["versions"]) {
      if (v.is_string()) coreGroup.versions.push_back(v.get<std::string>());
    }
  }
  if (!coreGroup.versions.empty()) {
    coreGroup.preferredVersion = coreGroup.versions.front();
    groups.push_back(coreGroup);
  }
  auto apis = GetJSON(ctx, "/apis");
  if (!apis.ok()) {
    // A server without API groups answers 404 or 403 here; the core group is still usable.
    if (apis.error().HttpCode() == 404 || apis.error().HttpCode() == 403) return groups;
    return apis.error();
  }
  if (apis->contains("groups") && (*apis)["groups"].is_array()) {
    for (const auto& g : (*apis)["groups"]) {
      APIGroup group;
      group.name = StrOf(g, "name");
      if (g.contains("preferredVersion")) group.preferredVersion = StrOf(g["preferredVersion"], "groupVersion");
      if (!group.preferredVersion.empty()) group.versions.push_back(group.preferredVersion);
      if (g.contains("versions") && g["versions"].is_array()) {
        for (const auto& v : g["versions"]) {
          std::string gv = StrOf(v, "groupVersion");
          if (!gv.empty() && gv != group.preferredVersion) group.versions.push_back(gv);
        }
      }
      groups.push_back(std::move(group));
    }
  }
  return groups;
}

base::Result<std::vector<APIResource>> DiscoveryClient::ServerResourcesForGroupVersion(const base::Context& ctx,
                                                                                      const std::string& gv) {
  std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
  auto j = GetJSON(ctx, path);
  if (!j.ok()) return j.error();
  std::vector<APIResource> out;
  if (j->contains("resources") && (*j)["resources"].is_array()) {
    for (const auto& r : (*j)["resources"]) {
      APIResource res;
      res.name = StrOf(r, "name");
      if (res.name.empty() || res.name.find('/') != std::string::npos) continue;
      res.singularName = StrOf(r, "singularName");
      res.kind = StrOf(r, "kind");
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

base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClient(std::shared_ptr<const RestConfig> config) {
  auto t = CurlTransport::New(std::move(config));
  if (!t.ok()) return t.error();
  return std::make_shared<DiscoveryClient>(t.value());
}

RESTMapper::RESTMapper(std::shared_ptr<DiscoveryClient> discovery) : discovery_(std::move(discovery)) {}

base::Status RESTMapper::Load(const base::Context& ctx) {
  auto groups = discovery_->ServerGroups(ctx);
  if (!groups.ok()) return groups.error();
  std::map<GroupVersionKind, RESTMapping> fresh;
  for (const auto& g : groups.value()) {
    for (const auto& gvText : g.versions) {
      auto resources = discovery_->ServerResourcesForGroupVersion(ctx, gvText);
      if (!resources.ok()) {
        if (resources.error().IsContextError()) return resources.error();
        // One unavailable group version (an aggregated API that is down) does not stop the rest.
        continue;
      }
      GroupVersion gv = ParseGroupVersion(gvText);
      for (const auto& r : resources.value()) {
        if (r.kind.empty()) continue;
        GroupVersionKind gvk{gv.group, gv.version, r.kind};
        fresh.emplace(gvk, RESTMapping{gvk, r.name, r.namespaced});
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  mappings_ = std::move(fresh);
  return base::Ok();
}

base::Result<RESTMapping> RESTMapper::Mapping(const base::Context& ctx, const GroupVersionKind& gvk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mappings_.find(gvk);
    if (it != mappings_.end()) return it->second;
  }
  // Unknown kind: perhaps defined since the last read (a CustomResourceDefinition created just
  // before). Read discovery again, once.
  auto st = Load(ctx);
  if (!st.ok()) return st.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mappings_.find(gvk);
    if (it != mappings_.end()) return it->second;
  }
  return base::Errorf("no matches for kind \"%s\" in version \"%s\"", gvk.kind.c_str(), gvk.GV().String().c_str());
}

}  // namespace zorn::kube
