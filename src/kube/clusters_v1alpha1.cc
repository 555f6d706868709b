/*
 * Translates the Agent, Extension and ExtensionResourceOwner kinds and their lists between typed
 * structs and JSON, and registers them with a Scheme. Encoding goes from a ToJSON overload through
 * small Encode helpers, which append members to an ordered tree, so the order of the statements is
 * the order of the output. Decoding goes from a FromJSON function through Decode, which wraps the
 * tree in a Reader and turns anything the nested decoders throw into a base::Error. Member names
 * are spelled once on each side, so a renamed key has to change in both.
 */
#include "kube/clusters_v1alpha1.h"

#include <stdexcept>

#include "base/status_macros.h"

namespace zorn::kube::clustersv1alpha1 {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

GroupVersion SchemeGroupVersion() { return {kGroupName, kVersion}; }

// ---- enum names ----------------------------------------------------------------------------

namespace {

// The position in the table is the enum's number, so names must stay in numeric order without
// gaps. Decoded numbers are not matched against these tables, so one without a name prints as
// digits: for ResourceStatus, 5 gives "ResourceStatus_READY" and 12 gives "12".
template <size_t N>
std::string EnumString(int32_t v, const char* const (&names)[N]) {
  if (v >= 0 && static_cast<size_t>(v) < N) return names[v];
  return std::to_string(v);
}

}  // namespace

std::string String(ResourceStatus v) {
  static const char* const kNames[] = {
      "ResourceStatus_UNKNOWN",  "ResourceStatus_PENDING",  "ResourceStatus_PROCESSING",
      "ResourceStatus_CREATING", "ResourceStatus_COMPLETE", "ResourceStatus_READY",
      "ResourceStatus_DELETING", "ResourceStatus_ERROR",    "ResourceStatus_DETACHING"};
  return EnumString(v, kNames);
}
std::string String(ResourceHealth v) {
  static const char* const kNames[] = {"ResourceHealth_UNSPECIFIED",  "ResourceHealth_HEALTHY",
                                       "ResourceHealth_WARNING",      "ResourceHealth_UNHEALTHY",
                                       "ResourceHealth_DISCONNECTED", "ResourceHealth_OVER_LIMIT"};
  return EnumString(v, kNames);
}
std::string String(ExtensionState v) {
  static const char* const kNames[] = {"EXTN_STATE_UNSPECIFIED", "EXTN_STATE_ROLLING_BACK", "EXTN_STATE_ROLLED_BACK",
                                       "EXTN_STATE_PROCESSING",  "EXTN_STATE_PROCESSED",    "EXTN_STATE_FAILED",
                                       "EXTN_STATE_PENDING",     "EXTN_STATE_OUT_OF_SYNC"};
  return EnumString(v, kNames);
}
std::string String(ExtensionHealth v) {
  static const char* const kNames[] = {"EXTN_HEALTH_UNKNOWN", "EXTN_HEALTH_HEALTHY", "EXTN_HEALTH_UNHEALTHY"};
  return EnumString(v, kNames);
}
std::string String(CloudProviderClusterMetadata v) {
  static const char* const kNames[] = {"CLOUD_PROVIDER_UNKNOWN",       "CLOUD_PROVIDER_NONE",
                                       "CLOUD_PROVIDER_AWS_EC2",       "CLOUD_PROVIDER_GCP_GCE",
                                       "CLOUD_PROVIDER_AZURE_COMPUTE", "CLOUD_PROVIDER_CORVID_STRATA",
                                       "CLOUD_PROVIDER_OPENSHIFT"};
  return EnumString(v, kNames);
}
std::string String(KubernetesProviderType v) {
  static const char* const kNames[] = {"KUBERNETES_PROVIDER_UNSPECIFIED",
                                       "KUBERNETES_PROVIDER_CORVID_LATTICE",
                                       "KUBERNETES_PROVIDER_CORVID_LATTICE_SERVICE",
                                       "KUBERNETES_PROVIDER_CORVID_LATTICE_HOSTED",
                                       "KUBERNETES_PROVIDER_CORVID_LATTICE_COMMUNITY",
                                       "KUBERNETES_PROVIDER_CORVID_MANAGED_LATTICE"};
  return EnumString(v, kNames);
}

// ---- encoding ------------------------------------------------------------------------------

namespace {

// With `omit` set, an empty text leaves the member out. Reader::Str reads a missing member as
// empty, so the value survives a round trip.
void PutStr(OJ& j, const char* key, const std::string& v, bool omit) {
  if (!omit || !v.empty()) j[key] = v;
}
// Same rule for numbers: zero is left out and Reader::Int gives zero back. Enums pass through here
// too, so their zero value does not appear in the output.
void PutInt(OJ& j, const char* key, int64_t v, bool omit) {
  if (!omit || v != 0) j[key] = v;
}
void PutStrings(OJ& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// An unset time becomes an explicit null instead of a missing member. Reader::Find treats null as
// absent, so it decodes to the empty text again.
OJ Time(const std::string& t) { return t.empty() ? OJ(nullptr) : OJ(t); }

// Each inner pair starts with a string, which makes the JSON library build an object from the
// braces, not an array. Both members are written even when zero.
OJ Encode(const AgentTimestamp& v) { return OJ{{"seconds", v.seconds}, {"nanos", v.nanos}}; }

OJ Encode(const KubernetesProvider& v) {
  OJ j = OJ::object();
  PutInt(j, "type", v.type, true);
  PutStr(j, "version", v.version, true);
  return j;
}

// No member is left out here, not even empty units. Quantities travel as their text form, and the
// `requested` field is called "requests" in JSON.
OJ Encode(const ResourceAllocation& v) {
  OJ j = OJ::object();
  j["requests"] = v.requested.String();
  j["allocatable"] = v.allocatable.String();
  j["allocatedPercentage"] = v.allocated_percentage.String();
  j["units"] = v.units;
  // A quantity is a record: written even when zero.
  j["capacity"] = v.capacity.String();
  return j;
}

OJ Encode(const ClusterMetadata& v) {
  OJ j = OJ::object();
  PutStr(j, "kubeServerVersion", v.kube_server_version, true);
  PutInt(j, "masterNodeCount", v.master_node_count, true);
  PutInt(j, "workerNodeCount", v.worker_node_count, true);
  PutInt(j, "namespacesCount", v.namespaces_count, true);
  PutInt(j, "podCount", v.pod_count, true);
  PutInt(j, "vcpuCount", v.vcpu_count, true);
  PutInt(j, "physicalMemory", v.physical_memory, true);
  PutStr(j, "region", v.region, true);
  PutInt(j, "cloudProvider", v.cloud_provider, true);
  // Nested records are written even when all their members were left out, in which case they
  // appear as {}. Only the optional timestamp below depends on being set.
  j["kubernetesProvider"] = Encode(v.kubernetes_provider);
  if (v.last_update) j["lastUpdate"] = Encode(*v.last_update);
  j["clusterCPU"] = Encode(v.cpu);
  j["clusterMemory"] = Encode(v.memory);
  PutStrings(j, "defaultStorageClasses", v.default_storage_classes);
  return j;
}

OJ Encode(const ComponentHealth& v) {
  OJ j = OJ::object();
  j["name"] = v.name;
  PutInt(j, "health", v.health, true);
  PutStr(j, "message", v.message, true);
  return j;
}

OJ Encode(const AggregatedClusterHealth& v) {
  OJ j = OJ::object();
  PutStr(j, "message", v.message, true);
  // An empty list is left out entirely, not written as []; the decoder turns the missing member
  // back into an empty vector.
  if (!v.etcd_health.empty()) {
    OJ list = OJ::array();
    for (const auto& h : v.etcd_health) list.push_back(Encode(h));
    j["etcdHealth"] = std::move(list);
  }
  j["schedulerHealth"] = Encode(v.scheduler_health);
  j["controllerManagerHealth"] = Encode(v.controller_manager_health);
  if (v.timestamp) j["timestamp"] = Encode(*v.timestamp);
  return j;
}

OJ Encode(const ApplicationCondition& v) {
  OJ j = OJ::object();
  j["type"] = v.type;
  j["status"] = v.status;
  PutStr(j, "severity", v.severity, true);
  j["lastTransitionTime"] = Time(v.last_transition_time);
  PutStr(j, "reason", v.reason, true);
  PutStr(j, "message", v.message, true);
  return j;
}

OJ Encode(const AgentSpec& v) {
  OJ j = OJ::object();
  PutStrings(j, "extensions", v.extensions);
  PutStr(j, "namespace", v.namespace_, true);
  // Written only when true; a missing member decodes to false.
  if (v.detach) j["detach"] = true;
  return j;
}

OJ Encode(const AgentStatus& v) {
  OJ j = OJ::object();
  PutInt(j, "status", v.status, true);
  PutInt(j, "health", v.health, true);
  PutStr(j, "deploymentLink", v.deployment_link, true);
  j["metadata"] = Encode(v.metadata);
  PutStrings(j, "extensions", v.extensions);
  j["clusterHealth"] = Encode(v.cluster_health);
  // Conditions of an agent form an object keyed by the map's key, while those of an extension's
  // application status form an array. The two decoders check for those different shapes.
  if (!v.conditions.empty()) {
    OJ m = OJ::object();
    for (const auto& [k, c] : v.conditions) m[k] = Encode(c);
    j["conditions"] = std::move(m);
  }
  return j;
}

OJ Encode(const DeploymentStrategy& v) {
  OJ j = OJ::object();
  j["type"] = v.type;
  PutStr(j, "extensionLifecycleOwner", v.extension_lifecycle_owner, true);
  PutInt(j, "processingTimeout", v.processing_timeout, true);
  // The JSON name differs from the field: rollback_monitor_period travels as "overlapTimePeriod".
  // DecodeExtensionSpec uses the same pairing, and changing one side alone would silently read the
  // period as zero.
  PutInt(j, "overlapTimePeriod", v.rollback_monitor_period, true);
  return j;
}

OJ Encode(const ExtensionSpec& v) {
  OJ j = OJ::object();
  j["version"] = v.version;
  j["name"] = v.name;
  PutStr(j, "description", v.description, true);
  // `objects` is a single text, passed on unparsed. Like version and name, it is written even when
  // empty.
  j["objects"] = v.objects;
  j["deploymentStrategy"] = Encode(v.deployment_strategy);
  PutStr(j, "imageRegistry", v.image_registry, true);
  return j;
}

OJ Encode(const ApplicationStatus& v) {
  OJ j = OJ::object();
  j["version"] = v.version;
  if (!v.conditions.empty()) {
    OJ list = OJ::array();
    for (const auto& c : v.conditions) list.push_back(Encode(c));
    j["conditions"] = std::move(list);
  }
  return j;
}

OJ Encode(const ExtensionStatus& v) {
  OJ j = OJ::object();
  PutInt(j, "status", v.status, true);
  PutStr(j, "version", v.version, true);
  PutInt(j, "state", v.state, true);
  PutInt(j, "health", v.health, true);
  PutStr(j, "previousVersion", v.previous_version, true);
  j["applicationStatus"] = Encode(v.application_status);
  return j;
}

// Starts the tree of each top-level object and list, so that apiVersion and kind come first.
// Either one is left out when the struct holds an empty text.
OJ Header(const TypeMeta& t) {
  OJ j = OJ::object();
  PutStr(j, "apiVersion", t.api_version, true);
  PutStr(j, "kind", t.kind, true);
  return j;
}

// Each item goes through its own ToJSON overload and so carries its own apiVersion and kind, if
// set. An empty list still writes "items": [].
template <typename Item>
OJ EncodeList(const ListOf<Item>& v) {
  OJ j = Header(v.type_meta);
  j["metadata"] = EncodeListMeta(v.list_meta);
  OJ items = OJ::array();
  for (const auto& item : v.items) items.push_back(ToJSON(item));
  j["items"] = std::move(items);
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Agent& v) {
  OJ j = Header(v.type_meta);
  j["metadata"] = EncodeObjectMeta(v.metadata);
  j["spec"] = Encode(v.spec);
  j["status"] = Encode(v.status);
  return j;
}

nlohmann::ordered_json ToJSON(const Extension& v) {
  OJ j = Header(v.type_meta);
  j["metadata"] = EncodeObjectMeta(v.metadata);
  j["spec"] = Encode(v.spec);
  j["status"] = Encode(v.status);
  return j;
}

// This kind carries no spec or status data, yet both are written as empty objects, ahead of the
// metadata. DecodeOwner does not read them.
nlohmann::ordered_json ToJSON(const ExtensionResourceOwner& v) {
  OJ j = Header(v.type_meta);
  j["spec"] = OJ::object();
  j["status"] = OJ::object();
  j["metadata"] = EncodeObjectMeta(v.metadata);
  return j;
}

nlohmann::ordered_json ToJSON(const AgentList& v) { return EncodeList(v); }
nlohmann::ordered_json ToJSON(const ExtensionList& v) { return EncodeList(v); }
nlohmann::ordered_json ToJSON(const ExtensionResourceOwnerList& v) { return EncodeList(v); }
nlohmann::ordered_json ToJSON(const ResourceAllocation& v) { return Encode(v); }
nlohmann::ordered_json ToJSON(const AgentStatus& v) { return Encode(v); }

// ---- decoding ------------------------------------------------------------------------------

namespace {

// Carries a decoding failure out of any depth of nesting up to Decode, so the decoders in between
// can return plain values without checking each step.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads members of one JSON object; `path` names it in error texts.
class Reader {
 public:
  // Null counts as an object without members, so the getters then return their defaults; any other
  // non-object is refused. The failure text uses path_, which is already set when the body runs.
  // The Reader keeps only a reference to `j`, so the tree must outlive it.
  Reader(const J& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_null() && !j_.is_object()) Fail("", "object");
  }
  // A missing member and an explicit null look the same to callers: both give nullptr. The getters
  // build on this, so absent members become defaults and only a value of the wrong type is an
  // error. The pointer refers into the tree and is valid only as long as that is.
  const J* Find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Nothing is converted: a number under spec.version fails with "cannot decode spec.version:
  // expected string".
  std::string Str(const char* key) const {
    const J* v = Find(key);
    if (!v) return std::string();
    if (!v->is_string()) Fail(key, "string");
    return v->get<std::string>();
  }
  int64_t Int(const char* key) const {
    const J* v = Find(key);
    if (!v) return 0;
    // Fractional JSON numbers are refused even when their value is whole: 3 passes, 3.0 does not.
    if (!v->is_number_integer()) Fail(key, "integer");
    return v->get<int64_t>();
  }
  bool Bool(const char* key) const {
    const J* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) Fail(key, "boolean");
    return v->get<bool>();
  }
  std::vector<std::string> Strings(const char* key) const {
    std::vector<std::string> out;
    const J* v = Find(key);
    if (!v) return out;
    if (!v->is_array()) Fail(key, "array");
    for (const auto& s : *v) {
      // One element that is not a string, null included, fails the whole list; elements are not
      // skipped.
      if (!s.is_string()) Fail(key, "array of strings");
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  // Accepts a text or a bare number, so "500m" and 2 both reach Quantity::Parse as text, the
  // latter as "2". A missing member gives a default Quantity. A text that Parse refuses is
  // reported with the member's path in front.
  Quantity Qty(const char* key) const {
    const J* v = Find(key);
    if (!v) return Quantity();
    std::string text;
    if (v->is_string()) {
      text = v->get<std::string>();
    } else if (v->is_number()) {
      text = v->dump();
    } else {
      // Fail does not return, so `text` is set whenever control gets past this branch.
      Fail(key, "quantity");
    }
    auto q = Quantity::Parse(text);
    if (!q.ok()) throw DecodeError(Field(key) + ": " + q.error().Text());
    return q.value();
  }
  Reader Sub(const char* key) const {
    static const J kNull;
    const J* v = Find(key);
    return Reader(v ? *v : kNull, Field(key));
  }
  const J& raw() const { return j_; }
  // Builds the dotted path for error texts: below path "status", key "metadata" gives
  // "status.metadata". At the root the key stands alone.
  std::string Field(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

 private:
  [[noreturn]] void Fail(const char* key, const char* want) const {
    // An empty key means the object itself is at fault, as when the constructor refuses it; then
    // the path alone is named.
    std::string where = key[0] ? Field(key) : path_;
    throw DecodeError("cannot decode " + where + ": expected " + want);
  }
  const J& j_;
  std::string path_;
};

AgentTimestamp DecodeTimestamp(const Reader& r) {
  AgentTimestamp t;
  t.seconds = r.Int("seconds");
  t.nanos = static_cast<int32_t>(r.Int("nanos"));
  return t;
}

// The check by Find comes first because Sub hides absence: without it, a missing timestamp would
// come back as a set one at zero. An empty object {} does count as set, with both parts zero.
std::optional<AgentTimestamp> DecodeOptTimestamp(const Reader& r, const char* key) {
  if (!r.Find(key)) return std::nullopt;
  return DecodeTimestamp(r.Sub(key));
}

ResourceAllocation DecodeAllocation(const Reader& r) {
  ResourceAllocation a;
  a.requested = r.Qty("requests");
  a.allocatable = r.Qty("allocatable");
  a.allocated_percentage = r.Qty("allocatedPercentage");
  a.units = r.Str("units");
  a.capacity = r.Qty("capacity");
  return a;
}

ComponentHealth DecodeComponent(const Reader& r) {
  ComponentHealth h;
  h.name = r.Str("name");
  h.health = static_cast<ResourceHealth>(r.Int("health"));
  h.message = r.Str("message");
  return h;
}

ApplicationCondition DecodeCondition(const Reader& r) {
  ApplicationCondition c;
  c.type = r.Str("type");
  c.status = r.Str("status");
  c.severity = r.Str("severity");
  c.last_transition_time = r.Str("lastTransitionTime");
  c.reason = r.Str("reason");
  c.message = r.Str("message");
  return c;
}

// Members this decoder does not ask for are ignored, here and in the other decoders, so objects
// with additional members still decode.
AgentSpec DecodeAgentSpec(const Reader& r) {
  AgentSpec s;
  s.extensions = r.Strings("extensions");
  s.namespace_ = r.Str("namespace");
  s.detach = r.Bool("detach");
  return s;
}

ClusterMetadata DecodeClusterMetadata(const Reader& r) {
  ClusterMetadata m;
  m.kube_server_version = r.Str("kubeServerVersion");
  m.master_node_count = r.Int("masterNodeCount");
  m.worker_node_count = r.Int("workerNodeCount");
  m.namespaces_count = r.Int("namespacesCount");
  m.pod_count = r.Int("podCount");
  m.vcpu_count = r.Int("vcpuCount");
  m.physical_memory = r.Int("physicalMemory");
  m.region = r.Str("region");
  m.cloud_provider = static_cast<CloudProviderClusterMetadata>(r.Int("cloudProvider"));
  // A missing "kubernetesProvider" gives a Reader over null, and the two reads below then yield
  // type zero and an empty version.
  Reader kp = r.Sub("kubernetesProvider");
  m.kubernetes_provider.type = static_cast<KubernetesProviderType>(kp.Int("type"));
  m.kubernetes_provider.version = kp.Str("version");
  m.last_update = DecodeOptTimestamp(r, "lastUpdate");
  m.cpu = DecodeAllocation(r.Sub("clusterCPU"));
  m.memory = DecodeAllocation(r.Sub("clusterMemory"));
  m.default_storage_classes = r.Strings("defaultStorageClasses");
  return m;
}

AgentStatus DecodeAgentStatus(const Reader& r) {
  AgentStatus s;
  s.status = static_cast<ResourceStatus>(r.Int("status"));
  s.health = static_cast<ResourceHealth>(r.Int("health"));
  s.deployment_link = r.Str("deploymentLink");
  s.metadata = DecodeClusterMetadata(r.Sub("metadata"));
  s.extensions = r.Strings("extensions");
  Reader ch = r.Sub("clusterHealth");
  s.cluster_health.message = ch.Str("message");
  if (const J* list = ch.Find("etcdHealth")) {
    if (!list->is_array()) throw DecodeError("cannot decode " + ch.Field("etcdHealth") + ": expected array");
    // Items share the path of their list, without an index: a bad name in any entry is reported as
    // status.clusterHealth.etcdHealth.name. A null entry is kept as a component with default
    // values.
    for (const auto& item : *list)
      s.cluster_health.etcd_health.push_back(DecodeComponent(Reader(item, ch.Field("etcdHealth"))));
  }
  s.cluster_health.scheduler_health = DecodeComponent(ch.Sub("schedulerHealth"));
  s.cluster_health.controller_manager_health = DecodeComponent(ch.Sub("controllerManagerHealth"));
  s.cluster_health.timestamp = DecodeOptTimestamp(ch, "timestamp");
  if (const J* conds = r.Find("conditions")) {
    if (!conds->is_object()) throw DecodeError("cannot decode " + r.Field("conditions") + ": expected object");
    // The member name becomes the map key. It does not show in error texts, which name only the
    // conditions object and the field within it.
    for (auto it = conds->begin(); it != conds->end(); ++it) {
      s.conditions[it.key()] = DecodeCondition(Reader(it.value(), r.Field("conditions")));
    }
  }
  return s;
}

ExtensionSpec DecodeExtensionSpec(const Reader& r) {
  ExtensionSpec s;
  s.version = r.Str("version");
  s.name = r.Str("name");
  s.description = r.Str("description");
  s.objects = r.Str("objects");
  Reader ds = r.Sub("deploymentStrategy");
  s.deployment_strategy.type = ds.Str("type");
  s.deployment_strategy.extension_lifecycle_owner = ds.Str("extensionLifecycleOwner");
  s.deployment_strategy.processing_timeout = ds.Int("processingTimeout");
  s.deployment_strategy.rollback_monitor_period = ds.Int("overlapTimePeriod");
  s.image_registry = r.Str("imageRegistry");
  return s;
}

ExtensionStatus DecodeExtensionStatus(const Reader& r) {
  ExtensionStatus s;
  s.status = static_cast<ResourceStatus>(r.Int("status"));
  s.version = r.Str("version");
  s.state = static_cast<ExtensionState>(r.Int("state"));
  s.health = static_cast<ExtensionHealth>(r.Int("health"));
  s.previous_version = r.Str("previousVersion");
  // Only this sub-object is read through `as`; the "version" below is the application status's
  // own, separate from the extension's version read above.
  Reader as = r.Sub("applicationStatus");
  s.application_status.version = as.Str("version");
  if (const J* list = as.Find("conditions")) {
    if (!list->is_array()) throw DecodeError("cannot decode " + as.Field("conditions") + ": expected array");
    for (const auto& c : *list)
      s.application_status.conditions.push_back(DecodeCondition(Reader(c, as.Field("conditions"))));
  }
  return s;
}

// Shared by the three object kinds. Metadata is handed on as a raw tree and not as a Reader, so
// the object check is made here, before DecodeObjectMeta sees it. Missing metadata leaves the
// struct's default.
void DecodeHeader(const Reader& r, MetaObject* o) {
  o->type_meta.api_version = r.Str("apiVersion");
  o->type_meta.kind = r.Str("kind");
  if (const J* m = r.Find("metadata")) {
    if (!m->is_object()) throw DecodeError("cannot decode metadata: expected object");
    o->metadata = DecodeObjectMeta(*m);
  }
}

Agent DecodeAgent(const Reader& r) {
  Agent a;
  DecodeHeader(r, &a);
  a.spec = DecodeAgentSpec(r.Sub("spec"));
  a.status = DecodeAgentStatus(r.Sub("status"));
  return a;
}

Extension DecodeExtension(const Reader& r) {
  Extension e;
  DecodeHeader(r, &e);
  e.spec = DecodeExtensionSpec(r.Sub("spec"));
  e.status = DecodeExtensionStatus(r.Sub("status"));
  return e;
}

ExtensionResourceOwner DecodeOwner(const Reader& r) {
  ExtensionResourceOwner o;
  DecodeHeader(r, &o);
  return o;
}

// Items are decoded in order, and the first one that fails ends the whole list with its error, so
// there are no partial results. A missing or null "items" gives an empty list. Errors inside an
// item carry the prefix "items", for example items.spec.version.
template <typename Item, typename F>
ListOf<Item> DecodeList(const Reader& r, F decode_item) {
  ListOf<Item> l;
  l.type_meta.api_version = r.Str("apiVersion");
  l.type_meta.kind = r.Str("kind");
  if (const J* m = r.Find("metadata")) l.list_meta = DecodeListMeta(*m);
  if (const J* items = r.Find("items")) {
    if (!items->is_array()) throw DecodeError("cannot decode items: expected array");
    for (const auto& item : *items) l.items.push_back(decode_item(Reader(item, "items")));
  }
  return l;
}

// The boundary between exceptions and results. The root Reader is built inside the try block, so a
// root that is not an object is caught as well. Catching std::exception also covers what the JSON
// library throws, not only DecodeError. The Reader lives only during the call, so `f` must return
// a value that holds no reference to it.
template <typename T, typename F>
base::Result<T> Decode(const J& j, F f) {
  try {
    return f(Reader(j, ""));
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace

// apiVersion and kind are copied, not compared with the expected kind, so callers must already
// know what they hold. A null tree decodes to an Agent of defaults without an error.
base::Result<Agent> AgentFromJSON(const nlohmann::json& j) { return Decode<Agent>(j, DecodeAgent); }
base::Result<Extension> ExtensionFromJSON(const nlohmann::json& j) { return Decode<Extension>(j, DecodeExtension); }
base::Result<ExtensionResourceOwner> ExtensionResourceOwnerFromJSON(const nlohmann::json& j) {
  return Decode<ExtensionResourceOwner>(j, DecodeOwner);
}
base::Result<AgentList> AgentListFromJSON(const nlohmann::json& j) {
  // The lambda binds the item decoder, because Decode calls its argument with the Reader alone.
  return Decode<AgentList>(j, [](const Reader& r) { return DecodeList<Agent>(r, DecodeAgent); });
}
base::Result<ExtensionList> ExtensionListFromJSON(const nlohmann::json& j) {
  return Decode<ExtensionList>(j, [](const Reader& r) { return DecodeList<Extension>(r, DecodeExtension); });
}
base::Result<ExtensionResourceOwnerList> ExtensionResourceOwnerListFromJSON(const nlohmann::json& j) {
  return Decode<ExtensionResourceOwnerList>(
      j, [](const Reader& r) { return DecodeList<ExtensionResourceOwner>(r, DecodeOwner); });
}
base::Result<ResourceAllocation> ResourceAllocationFromJSON(const nlohmann::json& j) {
  return Decode<ResourceAllocation>(j, DecodeAllocation);
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Registers a kind together with its list: "Agent" gives the type names "clusters/v1alpha1.Agent"
// and "clusters/v1alpha1.AgentList". The name prefix is a fixed text, not built from the group and
// version constants. A failure returns at once, and what was added before it is not taken back
// here.
base::Status AddPair(Scheme& s, const char* kind) {
  GroupVersion gv = SchemeGroupVersion();
  std::string prefix = "clusters/v1alpha1.";
  ZORN_RETURN_IF_ERROR(s.AddKnownType({gv.group, gv.version, kind}, prefix + kind));
  ZORN_RETURN_IF_ERROR(s.AddKnownType({gv.group, gv.version, std::string(kind) + "List"}, prefix + kind + "List"));
  // Runs once per kind, so a full registration passes the same group and version here three times.
  return s.AddStandardMetaTypes(gv);
}

base::Status AddAgentTypes(Scheme& s) { return AddPair(s, "Agent"); }
base::Status AddExtensionTypes(Scheme& s) { return AddPair(s, "Extension"); }
base::Status AddExtensionResourceOwnerTypes(Scheme& s) { return AddPair(s, "ExtensionResourceOwner"); }

}  // namespace

// Steps run in the order they were registered, and the first failure ends the run. Steps already
// done are not undone, so the scheme may be left partly filled after an error.
base::Status SchemeBuilder::AddToScheme(Scheme& s) const {
  for (SchemeStep step : steps_) {
    ZORN_RETURN_IF_ERROR(step(s));
  }
  return base::Ok();
}

const SchemeBuilder& GetSchemeBuilder() {
  // Built once, on the first call; the language makes that initialisation safe across threads.
  // Callers get a const reference to the shared builder, so a new kind is added by registering its
  // step inside this lambda.
  static const SchemeBuilder kBuilder = [] {
    SchemeBuilder b;
    b.Register(&AddAgentTypes);
    b.Register(&AddExtensionTypes);
    b.Register(&AddExtensionResourceOwnerTypes);
    return b;
  }();
  return kBuilder;
}

base::Status AddToScheme(Scheme& s) { return GetSchemeBuilder().AddToScheme(s); }

}  // namespace zorn::kube::clustersv1alpha1
