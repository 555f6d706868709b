/*
 * Turns typed and generic Kubernetes calls into HTTP requests and decodes the JSON that comes
 * back. Fixed resources such as secrets, nodes and events have their paths written out, while
 * calls given an API version and kind first ask the mapper for the resource and its scope. Both
 * routes fill a Target, which Call turns into a URL, sends through the transport and answers with
 * parsed JSON or, outside the 2xx range, an API error. Collection reads pass through List, which
 * adds paging. Discovery shares the transport with ordinary requests.
 */
#include "kube/rest_client.h"

#include "base/base64.h"
#include "base/status_macros.h"
#include "kube/api_errors.h"
#include "kube/json_error.h"
#include "kube/json_fields.h"
#include "logconfig/json_text.h"

namespace zorn::kube {

namespace {

// Values that are not strings are skipped, and a field that is not an object gives an empty map. A
// single bad Base64 value fails the whole map. The error names the field and key but leaves the
// value out, which matters because Secrets are read here too.
Result<std::map<std::string, std::string>> DecodeBytesMap(const nlohmann::json& j, const char* field) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) continue;
    auto bytes = base::Base64Decode(it.value().get<std::string>());
    if (!bytes.ok()) return base::Errorf("decoding %s[\"%s\"]: illegal base64 data", field, it.key().c_str());
    out[it.key()] = std::move(bytes).value();
  }
  return out;
}

}  // namespace

// `data` holds plain text and is taken as it is, while `binaryData` is Base64. Members are tested
// with contains first because nlohmann's operator[] on a const object requires the key to exist.
Result<ConfigMap> DecodeConfigMap(const nlohmann::json& o) {
  if (!o.is_object()) return base::Error("decoding ConfigMap: not an object");
  ConfigMap cm;
  if (o.contains("metadata")) cm.metadata = DecodeObjectMeta(o["metadata"]);
  if (o.contains("data") && o["data"].is_object()) cm.data = StringMap(o["data"]);
  if (o.contains("binaryData")) {
    ZORN_ASSIGN_OR_RETURN(cm.binary_data, DecodeBytesMap(o["binaryData"], "binaryData"));
  }
  return cm;
}

Result<Secret> DecodeSecret(const nlohmann::json& o) {
  if (!o.is_object()) return base::Error("decoding Secret: not an object");
  Secret s;
  if (o.contains("metadata")) s.metadata = DecodeObjectMeta(o["metadata"]);
  s.type = StringField(o, "type");
  if (o.contains("data") && o["data"].is_object()) {
    ZORN_ASSIGN_OR_RETURN(s.data, DecodeBytesMap(o["data"], "data"));
  }
  return s;
}

// Members are initialised in the order the class declares them, so discovery_ can use transport_
// and mapper_ can use discovery_. The member is passed on, not the parameter, which has been moved
// from by then.
RESTClient::RESTClient(std::shared_ptr<http::Transport> transport, std::shared_ptr<Scheme> scheme)
    : transport_(std::move(transport)),
      scheme_(std::move(scheme)),
      discovery_(std::make_shared<DiscoveryClient>(transport_)),
      mapper_(discovery_) {
  if (!scheme_) {
    scheme_ = std::make_shared<Scheme>();
    (void)AddBuiltinsToScheme(*scheme_);
  }
}

base::Status RESTClient::Init(const Context& ctx) { return mapper_.Load(ctx); }

namespace {

// A name or namespace becomes one path segment: it may not climb out of its collection.
std::optional<base::Error> CheckSegment(const char* what, const std::string& v) {
  // Stays null when the value is acceptable. An empty value passes too, because Call leaves an
  // empty namespace or name out of the path.
  const char* problem = nullptr;
  if (v == ".")
    problem = "may not be '.'";
  else if (v == "..")
    problem = "may not be '..'";
  else if (v.find('/') != std::string::npos)
    problem = "may not contain '/'";
  else if (v.find('%') != std::string::npos)
    problem = "may not contain '%'";
  if (!problem) return std::nullopt;
  return base::Errorf("invalid %s \"%s\": [%s]", what, v.c_str(), problem);
}

}  // namespace

Result<nlohmann::json> RESTClient::Call(const Context& ctx, const std::string& method, const Target& t,
                                        const std::string& body, std::vector<std::string>* warnings) {
  // Without this test a GET with an empty name would address the collection and bring back a list
  // where one object was expected. A create has no name in its path, and List sets `list`, so both
  // are let through.
  if (method != "POST" && !t.list && t.name.empty()) return base::Error("resource name may not be empty");
  if (auto e = CheckSegment("namespace", t.ns)) return *e;
  if (auto e = CheckSegment("resource name", t.name)) return *e;
  http::Request req;
  req.method = method;
  req.url = t.base_path;
  // For base_path "/apis/apps/v1", namespace "prod", resource "deployments" and name "web" the
  // result is "/apis/apps/v1/namespaces/prod/deployments/web"; with no namespace the resource
  // follows the base directly.
  if (!t.ns.empty()) req.url += "/namespaces/" + EscapePathSegment(t.ns);
  req.url += "/" + t.resource;
  if (!t.name.empty()) req.url += "/" + EscapePathSegment(t.name);
  if (!t.query.empty()) req.url += "?" + t.query;
  req.body = body;
  ZORN_ASSIGN_OR_RETURN(auto resp, transport_->Do(ctx, req));
  // Filled before the status test, so a refused request still hands its warnings to the caller. If
  // the transport itself fails, `warnings` is left untouched.
  if (warnings != nullptr) *warnings = Warnings(resp);
  // Messages use "deployments.apps" for a grouped resource and the bare "configmaps" for the core
  // group, whose name is empty.
  std::string qualified = t.group.empty() ? t.resource : t.resource + "." + t.group;
  if (resp.status < 200 || resp.status > 299) {
    return ErrorFromResponse(static_cast<int>(resp.status), resp.body, {method, qualified, t.name});
  }
  auto parsed = ParseJSON(resp.body);
  if (!parsed.ok()) return parsed.error().Wrapped("decoding the answer for " + qualified);
  return parsed;
}

// The path is fixed, so no mapper lookup is needed; TargetOf serves kinds known only at run time.
Result<ConfigMap> RESTClient::GetConfigMap(const Context& ctx, const std::string& ns, const std::string& name) {
  ZORN_ASSIGN_OR_RETURN(auto j,
                        Call(ctx, "GET", {.base_path = "/api/v1", .ns = ns, .resource = "configmaps", .name = name}));
  return DecodeConfigMap(j);
}

Result<Secret> RESTClient::GetSecret(const Context& ctx, const std::string& ns, const std::string& name) {
  ZORN_ASSIGN_OR_RETURN(auto j,
                        Call(ctx, "GET", {.base_path = "/api/v1", .ns = ns, .resource = "secrets", .name = name}));
  return DecodeSecret(j);
}

Result<nlohmann::json> RESTClient::GetNamespace(const Context& ctx, const std::string& name) {
  return Call(ctx, "GET", {.base_path = "/api/v1", .resource = "namespaces", .name = name});
}

Result<nlohmann::json> RESTClient::GetCustomResourceDefinition(const Context& ctx, const std::string& name) {
  return Call(ctx, "GET",
              {.base_path = "/apis/apiextensions.k8s.io/v1",
               .resource = "customresourcedefinitions",
               .group = "apiextensions.k8s.io",
               .name = name});
}

// Works on its own copy of the target and replaces its query. A limit of 50 with token "abc" gives
// "limit=50&continue=abc"; a limit of zero or less is not sent. One call reads one page, and the
// returned continue_token asks for the next.
Result<ListPage> RESTClient::List(const Context& ctx, Target t, const ListOptions& opts) {
  std::string q;
  if (opts.limit > 0) q += "limit=" + std::to_string(opts.limit);
  if (!opts.continue_token.empty())
    q += std::string(q.empty() ? "" : "&") + "continue=" + EscapeQueryValue(opts.continue_token);
  t.query = q;
  t.list = true;
  ZORN_ASSIGN_OR_RETURN(auto j, Call(ctx, "GET", t));
  ListPage page;
  if (j.contains("items") && j["items"].is_array()) {
    for (auto& item : j["items"]) page.items.push_back(std::move(item));
  }
  if (j.contains("metadata")) {
    page.continue_token = StringField(j["metadata"], "continue");
    page.resource_version = StringField(j["metadata"], "resourceVersion");
  }
  return page;
}

Result<ListPage> RESTClient::ListNodes(const Context& ctx, const ListOptions& opts) {
  return List(ctx, {.base_path = "/api/v1", .resource = "nodes"}, opts);
}

Result<ListPage> RESTClient::ListStorageClasses(const Context& ctx, const ListOptions& opts) {
  return List(ctx, {.base_path = "/apis/storage.k8s.io/v1", .resource = "storageclasses", .group = "storage.k8s.io"},
              opts);
}

Result<VersionInfo> RESTClient::ServerVersion(const Context& ctx) { return discovery_->ServerVersion(ctx); }

// Leaves the name, query and list flag unset: GetObject fills in the name and List the other two.
Result<RESTClient::Target> RESTClient::TargetOf(const Context& ctx, const std::string& api_version,
                                                const std::string& kind, const std::string& ns) {
  GroupVersion gv = ParseGroupVersion(api_version);
  ZORN_ASSIGN_OR_RETURN(auto mapping, mapper_.Mapping(ctx, {gv.group, gv.version, kind}));
  return Target{.base_path = mapping.BasePath(),
                .ns = mapping.namespaced ? ns : std::string(),
                .resource = mapping.resource,
                .group = gv.group};
}

Result<nlohmann::json> RESTClient::GetObject(const Context& ctx, const std::string& api_version,
                                             const std::string& kind, const std::string& ns, const std::string& name) {
  ZORN_ASSIGN_OR_RETURN(Target t, TargetOf(ctx, api_version, kind, ns));
  t.name = name;
  return Call(ctx, "GET", t);
}

Result<ListPage> RESTClient::ListObjects(const Context& ctx, const std::string& api_version, const std::string& kind,
                                         const std::string& ns, const ListOptions& opts) {
  ZORN_ASSIGN_OR_RETURN(Target t, TargetOf(ctx, api_version, kind, ns));
  return List(ctx, std::move(t), opts);
}

Result<nlohmann::json> RESTClient::Create(const Context& ctx, const nlohmann::json& object) {
  return CreateWithOptions(ctx, object, {}).object;
}

// Failures are reported through answer.object. Group, resource and scope are filled in once the
// mapping is known, so they are present even when the server refuses the object, but not when the
// input or the mapping fails.
CreateAnswer RESTClient::CreateWithOptions(const Context& ctx, const nlohmann::json& object,
                                           const CreateOptions& options) {
  CreateAnswer answer;
  if (!object.is_object()) {
    answer.object = base::Error("Object 'Kind' is missing in 'null'");
    return answer;
  }
  std::string api_version = StringField(object, "apiVersion");
  std::string kind = StringField(object, "kind");
  if (kind.empty()) {
    answer.object = base::Errorf("Object 'Kind' is missing in '%s'", logconfig::DumpJSON(object).c_str());
    return answer;
  }
  if (api_version.empty()) {
    answer.object = base::Errorf("Object 'apiVersion' is missing in '%s'", logconfig::DumpJSON(object).c_str());
    return answer;
  }
  GroupVersion gv = ParseGroupVersion(api_version);
  auto mapping = mapper_.Mapping(ctx, {gv.group, gv.version, kind});
  if (!mapping.ok()) {
    answer.object = mapping.error();
    return answer;
  }
  answer.group = gv.group;
  answer.resource = mapping->resource;
  answer.namespaced = mapping->namespaced;
  // A namespace written on a cluster-scoped object is ignored, since its path has no namespace
  // part.
  std::string ns;
  if (mapping->namespaced && object.contains("metadata")) ns = StringField(object["metadata"], "namespace");
  // A create is posted to the collection of the object's namespace (cluster-wide for cluster-scoped kinds).
  const std::string query = options.dry_run ? "dryRun=All" : "";
  answer.object = Call(
      ctx, "POST",
      {.base_path = mapping->BasePath(), .ns = ns, .resource = mapping->resource, .group = gv.group, .query = query},
      logconfig::DumpJSON(object), &answer.warnings);
  return answer;
}

Result<nlohmann::json> RESTClient::GetEvent(const Context& ctx, const std::string& ns, const std::string& name) {
  return Call(ctx, "GET", {.base_path = "/api/v1", .ns = ns, .resource = "events", .name = name});
}

Result<nlohmann::json> RESTClient::CreateEvent(const Context& ctx, const std::string& ns, const nlohmann::json& event) {
  return Call(ctx, "POST", {.base_path = "/api/v1", .ns = ns, .resource = "events"}, logconfig::DumpJSON(event));
}

// The name comes from the event's metadata, while the namespace comes from the argument; the
// event's own namespace is not compared with it.
Result<nlohmann::json> RESTClient::UpdateEvent(const Context& ctx, const std::string& ns, const nlohmann::json& event) {
  std::string name = event.contains("metadata") ? StringField(event["metadata"], "name") : std::string();
  if (name.empty()) return base::Error("resource name may not be empty");
  return Call(ctx, "PUT", {.base_path = "/api/v1", .ns = ns, .resource = "events", .name = name},
              logconfig::DumpJSON(event));
}

// Skips Init, so discovery is not loaded here and a failure in it cannot stop construction. The
// null scheme makes the constructor create one with the built-in types.
Result<std::shared_ptr<Interface>> NewLazyClient(std::shared_ptr<const RESTConfig> config) {
  ZORN_ASSIGN_OR_RETURN(auto transport, NewAPIServerTransport(std::move(config)));
  return std::shared_ptr<Interface>(std::make_shared<RESTClient>(transport, nullptr));
}

Result<std::shared_ptr<Interface>> NewClient(std::shared_ptr<const RESTConfig> config, std::shared_ptr<Scheme> scheme) {
  return NewClient(Context::Background(), std::move(config), std::move(scheme));
}

Result<std::shared_ptr<Interface>> NewClient(const Context& ctx, std::shared_ptr<const RESTConfig> config,
                                             std::shared_ptr<Scheme> scheme) {
  ZORN_ASSIGN_OR_RETURN(auto transport, NewAPIServerTransport(std::move(config)));
  auto client = std::make_shared<RESTClient>(transport, std::move(scheme));
  // A failed discovery read discards the client, so callers get either one with its mapper loaded
  // or an error.
  ZORN_RETURN_IF_ERROR(client->Init(ctx));
  return std::shared_ptr<Interface>(client);
}

}  // namespace zorn::kube
