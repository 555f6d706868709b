/*
 * Provides two in-process replacements for a Kubernetes API client. UnexpectedKubeClient answers
 * its calls with an error naming the method, while MemoryKubeClient serves JSON objects keyed by
 * apiVersion, kind, namespace and name. In the latter, an API call first goes through Enter, which
 * logs it and may return a planted failure or block, and only then reaches the objects through
 * Get, Store or List. One non-recursive mutex guards objects, failures, blocked methods, warnings
 * and the call log, so a method that locks it must not be called by code already holding it.
 */
#include "fakes/kube/fake_client.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "kube/api_errors.h"

namespace zorn::testfakes {

namespace {

const char* const kCRDVersion = "apiextensions.k8s.io/v1";
const char* const kStorageVersion = "storage.k8s.io/v1";

// Gives an empty string when the value isn't an object, the key is absent or its value isn't a
// string, so callers can build keys and targets from incomplete objects without checking first.
std::string StringAt(const nlohmann::json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}
std::string MetaAt(const nlohmann::json& o, const char* key) {
  return o.is_object() && o.contains("metadata") ? StringAt(o["metadata"], key) : std::string();
}

// The resource as the API server names it in messages: "configmaps", "deployments.apps".
std::string Resource(const std::string& api_version, const std::string& kind) {
  // Forms the plural by spelling: "ConfigMap" gives "configmaps", "Ingress" gives "ingresses" and
  // "NetworkPolicy" gives "networkpolicies".
  std::string plural = kind;
  // Taking unsigned char matters, because tolower is undefined for negative char values.
  std::transform(plural.begin(), plural.end(), plural.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!plural.empty() && plural.back() == 's') {
    plural += "es";
  } else if (!plural.empty() && plural.back() == 'y') {
    plural = plural.substr(0, plural.size() - 1) + "ies";
  } else {
    plural += "s";
  }
  // The group is the part before the slash: "apps/v1" with "Deployment" gives "deployments.apps",
  // while the core "v1" has no slash and adds nothing.
  auto slash = api_version.find('/');
  return slash == std::string::npos ? plural : plural + "." + api_version.substr(0, slash);
}

// This text is what Enter looks failures up by, so tests must plant "ns/name" for a namespaced
// object and the bare name for a cluster-scoped one.
std::string Target(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "/" + name; }

base::Error AlreadyExists(const std::string& resource, const std::string& name) {
  return base::Error(resource + " \"" + name + "\" already exists").WithKubeReason(kube::kReasonAlreadyExists, 409);
}

// Kubernetes JSON carries binary values as base64 text, so raw bytes are encoded before they are
// stored.
nlohmann::json Base64Map(const std::map<std::string, std::string>& raw) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : raw) out[k] = base::Base64Encode(v);
  return out;
}

}  // namespace

// ---- UnexpectedKubeClient ----

base::Error UnexpectedKubeClient::Unexpected(const std::string& method) {
  return base::Error("unexpected call: " + method);
}

base::Result<kube::ConfigMap> UnexpectedKubeClient::GetConfigMap(const base::Context&, const std::string&,
                                                                 const std::string&) {
  return Unexpected("GetConfigMap");
}
base::Result<kube::Secret> UnexpectedKubeClient::GetSecret(const base::Context&, const std::string&,
                                                           const std::string&) {
  return Unexpected("GetSecret");
}
base::Result<nlohmann::json> UnexpectedKubeClient::GetNamespace(const base::Context&, const std::string&) {
  return Unexpected("GetNamespace");
}
base::Result<nlohmann::json> UnexpectedKubeClient::GetCustomResourceDefinition(const base::Context&,
                                                                               const std::string&) {
  return Unexpected("GetCustomResourceDefinition");
}
base::Result<kube::ListPage> UnexpectedKubeClient::ListNodes(const base::Context&, const kube::ListOptions&) {
  return Unexpected("ListNodes");
}
base::Result<kube::ListPage> UnexpectedKubeClient::ListStorageClasses(const base::Context&, const kube::ListOptions&) {
  return Unexpected("ListStorageClasses");
}
base::Result<kube::VersionInfo> UnexpectedKubeClient::ServerVersion(const base::Context&) {
  return Unexpected("ServerVersion");
}
base::Result<nlohmann::json> UnexpectedKubeClient::GetObject(const base::Context&, const std::string&,
                                                             const std::string&, const std::string&,
                                                             const std::string&) {
  return Unexpected("GetObject");
}
base::Result<kube::ListPage> UnexpectedKubeClient::ListObjects(const base::Context&, const std::string&,
                                                               const std::string&, const std::string&,
                                                               const kube::ListOptions&) {
  return Unexpected("ListObjects");
}
base::Result<nlohmann::json> UnexpectedKubeClient::Create(const base::Context&, const nlohmann::json&) {
  return Unexpected("Create");
}
kube::CreateAnswer UnexpectedKubeClient::CreateWithOptions(const base::Context&, const nlohmann::json&,
                                                           const kube::CreateOptions&) {
  // This method returns a plain struct and not a Result, so the error travels in its object field.
  kube::CreateAnswer answer;
  answer.object = Unexpected("CreateWithOptions");
  return answer;
}
base::Result<nlohmann::json> UnexpectedKubeClient::GetEvent(const base::Context&, const std::string&,
                                                            const std::string&) {
  return Unexpected("GetEvent");
}
base::Result<nlohmann::json> UnexpectedKubeClient::CreateEvent(const base::Context&, const std::string&,
                                                               const nlohmann::json&) {
  return Unexpected("CreateEvent");
}
base::Result<nlohmann::json> UnexpectedKubeClient::UpdateEvent(const base::Context&, const std::string&,
                                                               const nlohmann::json&) {
  return Unexpected("UpdateEvent");
}

// ---- MemoryKubeClient: the store ----

nlohmann::json MemoryKubeClient::Object(const std::string& api_version, const std::string& kind, const std::string& ns,
                                        const std::string& name) {
  // The namespace key is left out when empty; Put then reads it back as "", the same key part the
  // cluster-scoped getters use.
  nlohmann::json o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

// Takes the key from the object's own fields and replaces what was stored under it. It bypasses
// Enter, so test setup neither shows up in the call log nor meets planted failures.
void MemoryKubeClient::Put(const nlohmann::json& object) {
  std::lock_guard<std::mutex> l(mu_);
  objects_[{StringAt(object, "apiVersion"), StringAt(object, "kind"), MetaAt(object, "namespace"),
            MetaAt(object, "name")}] = object;
}

// Holds no lock itself because Put takes it. Text data goes in as it is, binary data as base64.
void MemoryKubeClient::PutConfigMap(const kube::ConfigMap& cm) {
  nlohmann::json o = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", kube::EncodeObjectMeta(cm.metadata)}};
  if (cm.data) o["data"] = *cm.data;
  if (!cm.binary_data.empty()) o["binaryData"] = Base64Map(cm.binary_data);
  Put(o);
}

void MemoryKubeClient::PutSecret(const kube::Secret& secret) {
  nlohmann::json o = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", kube::EncodeObjectMeta(secret.metadata)}};
  if (!secret.type.empty()) o["type"] = secret.type;
  // An absent data map leaves the field out, whereas an empty one is stored as an empty JSON
  // object.
  if (secret.data) o["data"] = Base64Map(*secret.data);
  Put(o);
}

// Removing an object that isn't there does nothing.
void MemoryKubeClient::Remove(const std::string& api_version, const std::string& kind, const std::string& ns,
                              const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  objects_.erase({api_version, kind, ns, name});
}

// Returns a copy, which stays valid after the lock is released even if another thread replaces or
// removes the object.
std::optional<nlohmann::json> MemoryKubeClient::Find(const std::string& api_version, const std::string& kind,
                                                     const std::string& ns, const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = objects_.find({api_version, kind, ns, name});
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

// ---- MemoryKubeClient: failures, blocking and the call log ----

void MemoryKubeClient::Fail(const std::string& method, base::Error error) { Fail(method, "", std::move(error)); }

// An empty target stands for any target of the method. A failure isn't used up by a call: it stays
// until ClearFailures, and planting another for the same pair replaces it.
void MemoryKubeClient::Fail(const std::string& method, const std::string& target, base::Error error) {
  std::lock_guard<std::mutex> l(mu_);
  failures_.insert_or_assign({method, target}, std::move(error));
}

void MemoryKubeClient::ClearFailures() {
  std::lock_guard<std::mutex> l(mu_);
  failures_.clear();
}

// Applies to the method whatever its target. ClearFailures doesn't lift it.
void MemoryKubeClient::Block(const std::string& method) {
  std::lock_guard<std::mutex> l(mu_);
  blocked_.insert(method);
}

// Returns a snapshot, so a test can walk through it while other threads go on making calls.
std::vector<MemoryKubeClient::Call> MemoryKubeClient::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

int MemoryKubeClient::Count(const std::string& method) const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.method == method; }));
}

// Returns true as soon as n calls of the method are logged, or false when the timeout passes
// first. Calls are logged before they block, so a test can wait here until a call has arrived and
// then cancel its context.
bool MemoryKubeClient::WaitForCalls(const std::string& method, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return called_.wait_for(l, timeout, [&] {
    return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.method == method; }) >= n;
  });
}

// Gate for the API methods: an empty result means go on, an error means return it to the caller.
// The call is logged in either case, so failed and blocked calls count too.
std::optional<base::Error> MemoryKubeClient::Enter(const base::Context& ctx, std::string method, std::string target,
                                                   int64_t limit, nlohmann::json body) {
  Call call{std::move(method), std::move(target), limit, std::move(body)};
  bool block = false;
  std::optional<base::Error> failure;
  {
    std::lock_guard<std::mutex> l(mu_);
    // An exact target wins over the catch-all. With one failure planted for "GetSecret" on
    // "prod/db" and another for "GetSecret" alone, reading prod/db gets the first and any other
    // secret the second.
    auto it = failures_.find({call.method, call.target});
    if (it == failures_.end()) it = failures_.find({call.method, ""});
    // Copied while the lock is held, since ClearFailures could otherwise destroy it before it is
    // returned.
    if (it != failures_.end()) failure = it->second;
    block = blocked_.count(call.method) > 0;
    // Must come after the lookups, because the move empties call.method and call.target.
    calls_.push_back(std::move(call));
  }
  // Notifying after the lock is released lets a woken WaitForCalls take the mutex without first
  // waiting for this thread.
  called_.notify_all();
  // A planted failure is checked before blocking, so a method with both returns at once.
  if (failure) return failure;
  if (!block) return std::nullopt;
  // The mutex isn't held during the wait, so other calls and the test itself can proceed. The
  // 30-second limit turns a context that never ends into the error below and not a hung test.
  ctx.WaitFor(std::chrono::seconds(30));
  return ctx.Err().value_or(base::Error("the blocked call's context did not end"));
}

// ---- MemoryKubeClient: the API ----

base::Result<nlohmann::json> MemoryKubeClient::Get(const Key& key) {
  const auto& [apiVersion, kind, ns, name] = key;
  // Find takes the lock, so callers must not hold it.
  auto found = Find(apiVersion, kind, ns, name);
  if (!found) return kube::NewNotFound(Resource(apiVersion, kind), name);
  return *found;
}

base::Result<nlohmann::json> MemoryKubeClient::Store(const Key& key, const nlohmann::json& object, bool replace,
                                                     bool dry_run) {
  const auto& [apiVersion, kind, ns, name] = key;
  // One lock covers both the presence check and the write, so of two concurrent creates for the
  // same key only one succeeds.
  std::lock_guard<std::mutex> l(mu_);
  const bool present = objects_.count(key) > 0;
  // With replace false this acts as a create and refuses an existing key; with replace true it
  // acts as an update and needs one.
  if (!replace && present) return AlreadyExists(Resource(apiVersion, kind), name);
  if (replace && !present) return kube::NewNotFound(Resource(apiVersion, kind), name);
  // A dry run goes through the same checks, so a duplicate still fails with 409, but the stored
  // objects stay as they were.
  if (!dry_run) objects_[key] = object;
  return object;
}

// Pages of `opts.limit` objects in the order of their names; the continue token names the
// offset of the next page ("page-10").
base::Result<kube::ListPage> MemoryKubeClient::List(const std::string& api_version, const std::string& kind,
                                                    const kube::ListOptions& opts,
                                                    const std::optional<std::string>& ns) {
  std::vector<nlohmann::json> all;
  {
    // Matching objects are copied under the lock, and the paging below works on the copy.
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [key, object] : objects_) {
      if (std::get<0>(key) != api_version || std::get<1>(key) != kind) continue;
      // A missing or empty namespace lists across all namespaces.
      if (!ns || ns->empty() || std::get<2>(key) == *ns) all.push_back(object);
    }
  }
  size_t start = 0;
  if (!opts.continue_token.empty()) {
    if (opts.continue_token.rfind("page-", 0) != 0) return base::Error("invalid continue token");
    // Skips the five characters of "page-" to read the offset. An offset past the end is cut to
    // the list's size and gives an empty page.
    start = std::min(all.size(), static_cast<size_t>(std::stoul(opts.continue_token.substr(5))));
  }
  // A limit of zero or less returns everything from start on. With 25 objects and a limit of 10,
  // the pages cover 0 to 9, 10 to 19 and 20 to 24, with the tokens "page-10", "page-20" and none.
  size_t end = opts.limit > 0 ? std::min(all.size(), start + static_cast<size_t>(opts.limit)) : all.size();
  kube::ListPage page;
  page.items.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
  if (end < all.size()) page.continue_token = "page-" + std::to_string(end);
  return page;
}

base::Result<kube::ConfigMap> MemoryKubeClient::GetConfigMap(const base::Context& ctx, const std::string& ns,
                                                             const std::string& name) {
  // Enter runs before the lookup, so a planted failure is returned even when the object doesn't
  // exist.
  if (auto e = Enter(ctx, "GetConfigMap", Target(ns, name))) return *e;
  auto o = Get({"v1", "ConfigMap", ns, name});
  if (!o.ok()) return o.error();
  return kube::DecodeConfigMap(*o);
}

base::Result<kube::Secret> MemoryKubeClient::GetSecret(const base::Context& ctx, const std::string& ns,
                                                       const std::string& name) {
  if (auto e = Enter(ctx, "GetSecret", Target(ns, name))) return *e;
  auto o = Get({"v1", "Secret", ns, name});
  if (!o.ok()) return o.error();
  return kube::DecodeSecret(*o);
}

base::Result<nlohmann::json> MemoryKubeClient::GetNamespace(const base::Context& ctx, const std::string& name) {
  if (auto e = Enter(ctx, "GetNamespace", name)) return *e;
  // Namespaces are cluster-scoped, hence the empty namespace in the key; an object stored with one
  // wouldn't be found here.
  return Get({"v1", "Namespace", "", name});
}

base::Result<nlohmann::json> MemoryKubeClient::GetCustomResourceDefinition(const base::Context& ctx,
                                                                           const std::string& name) {
  if (auto e = Enter(ctx, "GetCustomResourceDefinition", name)) return *e;
  return Get({kCRDVersion, "CustomResourceDefinition", "", name});
}

base::Result<kube::ListPage> MemoryKubeClient::ListNodes(const base::Context& ctx, const kube::ListOptions& opts) {
  // The continue token serves as the target, so a failure planted for "page-10" hits only the
  // request for that page and lets the first one through.
  if (auto e = Enter(ctx, "ListNodes", opts.continue_token, opts.limit)) return *e;
  return List("v1", "Node", opts);
}

base::Result<kube::ListPage> MemoryKubeClient::ListStorageClasses(const base::Context& ctx,
                                                                  const kube::ListOptions& opts) {
  if (auto e = Enter(ctx, "ListStorageClasses", opts.continue_token, opts.limit)) return *e;
  return List(kStorageVersion, "StorageClass", opts);
}

base::Result<kube::VersionInfo> MemoryKubeClient::ServerVersion(const base::Context& ctx) {
  if (auto e = Enter(ctx, "ServerVersion", "")) return *e;
  return version;
}

base::Result<nlohmann::json> MemoryKubeClient::GetObject(const base::Context& ctx, const std::string& api_version,
                                                         const std::string& kind, const std::string& ns,
                                                         const std::string& name) {
  // The kind is part of the target here, as in "Deployment prod/web", because one method serves
  // many kinds.
  if (auto e = Enter(ctx, "GetObject", kind + " " + Target(ns, name))) return *e;
  return Get({api_version, kind, ns, name});
}

base::Result<kube::ListPage> MemoryKubeClient::ListObjects(const base::Context& ctx, const std::string& api_version,
                                                           const std::string& kind, const std::string& ns,
                                                           const kube::ListOptions& opts) {
  // The target is "Pod prod", or just "Pod" without a namespace. It leaves out the continue token,
  // so a failure planted for it meets every page.
  if (auto e = Enter(ctx, "ListObjects", ns.empty() ? kind : kind + " " + ns, opts.limit)) return *e;
  return List(api_version, kind, opts, ns);
}

base::Result<nlohmann::json> MemoryKubeClient::Create(const base::Context& ctx, const nlohmann::json& object) {
  const std::string kind = StringAt(object, "kind");
  const std::string ns = MetaAt(object, "namespace");
  const std::string name = MetaAt(object, "name");
  // The object is logged as the call's body before Store decides, so tests can inspect even a
  // rejected create.
  if (auto e = Enter(ctx, "Create", kind + " " + Target(ns, name), 0, object)) return *e;
  return Store({StringAt(object, "apiVersion"), kind, ns, name}, object, false);
}

kube::CreateAnswer MemoryKubeClient::CreateWithOptions(const base::Context& ctx, const nlohmann::json& object,
                                                       const kube::CreateOptions& options) {
  const std::string api_version = StringAt(object, "apiVersion");
  const std::string kind = StringAt(object, "kind");
  const std::string ns = MetaAt(object, "namespace");
  const std::string name = MetaAt(object, "name");
  const std::string target = kind + " " + Target(ns, name);
  kube::CreateAnswer answer;
  const std::string qualified = Resource(api_version, kind);
  // Cuts the group off again: "deployments.apps" becomes "deployments", and a core resource
  // without a dot is kept whole.
  answer.resource = qualified.substr(0, qualified.find('.'));
  if (auto slash = api_version.find('/'); slash != std::string::npos) answer.group = api_version.substr(0, slash);
  answer.namespaced = !ns.empty();
  {
    // The lock needs its own block because Enter locks the same mutex. Reading the warnings before
    // Enter means a failed create carries them as well, and they are copied, so a repeated create
    // gets them again.
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = warnings_.find(target); it != warnings_.end()) answer.warnings = it->second;
  }
  // Dry runs have their own method name, so Count("Create") leaves them out and a failure planted
  // for "Create" doesn't touch them. Real creates share the name with Create above.
  if (auto e = Enter(ctx, options.dry_run ? "CreateDryRun" : "Create", target, 0, object)) {
    answer.object = *e;
    return answer;
  }
  answer.object = Store({api_version, kind, ns, name}, object, false, options.dry_run);
  return answer;
}

// The target has the form CreateWithOptions builds, such as "ConfigMap prod/app". Repeated
// warnings for one target add up in order.
void MemoryKubeClient::Warn(const std::string& target, std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  warnings_[target].push_back(std::move(text));
}

base::Result<nlohmann::json> MemoryKubeClient::GetEvent(const base::Context& ctx, const std::string& ns,
                                                        const std::string& name) {
  if (auto e = Enter(ctx, "GetEvent", Target(ns, name))) return *e;
  return Get({"v1", "Event", ns, name});
}

base::Result<nlohmann::json> MemoryKubeClient::CreateEvent(const base::Context& ctx, const std::string& ns,
                                                           const nlohmann::json& event) {
  const std::string name = MetaAt(event, "name");
  if (auto e = Enter(ctx, "CreateEvent", Target(ns, name), 0, event)) return *e;
  // The key uses the namespace argument and not the one in the event's metadata, so GetEvent finds
  // the event under the namespace it was sent to.
  return Store({"v1", "Event", ns, name}, event, false);
}

base::Result<nlohmann::json> MemoryKubeClient::UpdateEvent(const base::Context& ctx, const std::string& ns,
                                                           const nlohmann::json& event) {
  const std::string name = MetaAt(event, "name");
  if (auto e = Enter(ctx, "UpdateEvent", Target(ns, name), 0, event)) return *e;
  // Replaces the whole stored event without merging fields, and gives a not-found error if it was
  // never created.
  return Store({"v1", "Event", ns, name}, event, true);
}

}  // namespace zorn::testfakes
