/*
 * Runs an in-process HTTPS server that answers Kubernetes API requests from an in-memory object
 * store. Start() binds a port and serves on its own thread; each request enters Handle(), which
 * records it, applies the delays, warnings, raw answers and failures a test has set, checks the
 * bearer token and passes it to Route() for discovery documents or object reads and writes. Store,
 * registry, request log and fault lists are shared between test and server threads under one
 * non-recursive mutex, and methods ending in Locked expect the caller to hold it. Stop() ends the
 * run, after which Start() may be called again.
 */
#include "fakes/kube/fake_kube_api_server.h"

#include <httplib.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "fakes/kube/tables.h"
#include "http/date.h"

namespace zorn::testfakes {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;
using SysClock = std::chrono::system_clock;

constexpr const char* kJSON = "application/json";

// `ok` tells whether the file could be opened. An empty file gives "" with `ok` true, a missing
// one "" with `ok` false.
std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- small codecs -------------------------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes to four characters, then handles a tail of one or two bytes. With `url` set,
// '+' and '/' become '-' and '_' and the padding is left off. The single byte "M" (0x4D) gives v =
// 0x4D0000, six-bit values 19 and 16, hence "TQ==", or "TQ" for a URL.
std::string Base64(const std::string& in, bool url) {
  std::string out;
  size_t i = 0;
  // Masks to the low six bits, so callers can pass a shifted group without clearing the higher
  // bits.
  auto ch = [&](unsigned v) {
    char c = kB64[v & 63];
    if (url && c == '+') c = '-';
    if (url && c == '/') c = '_';
    return c;
  };
  // Written as an addition because in.size() - 2 would wrap around for inputs shorter than two
  // bytes.
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {ch(v >> 18), ch(v >> 12), ch(v >> 6), ch(v)};
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {ch(v >> 18), ch(v >> 12)};
    if (!url) out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {ch(v >> 18), ch(v >> 12), ch(v >> 6)};
    if (!url) out += "=";
  }
  return out;
}

// Takes both the URL and the standard alphabet, stops at the first '=' and gives nullopt for any
// other character. Fewer than eight bits left at the end are dropped: "TQ" carries 12 bits, of
// which 8 become "M" and 4 are discarded.
std::optional<std::string> Base64URLDecode(const std::string& in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = 0;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Old bits shifted off the top of the unsigned accumulator do no harm: at most 13 bits are
    // still pending at this point, and only those are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// UTC in whole seconds, from the real clock: options_.clock_offset is not applied here. gmtime_r
// fills a caller-owned struct, which matters because server worker threads call this at the same
// time.
std::string NowRFC3339() {
  std::time_t t = SysClock::to_time_t(SysClock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The condition that marks a definition as usable. ServeCreate() adds it at once, or
// EstablishDueDefinitionsLocked() adds it later when a delay is configured.
json EstablishedCondition() {
  return {{"type", "Established"},
          {"status", "True"},
          {"reason", "InitialNamesAccepted"},
          {"message", "the initial names have been accepted"},
          {"lastTransitionTime", NowRFC3339()}};
}

// Builds a random version 4 UUID: the literal 4 starts the third group, and OR-ing 0x8000 onto 14
// random bits makes the fourth group start with 8, 9, a or b. The generator is per thread, so it
// needs no lock.
std::string RandomUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Five characters to append to a generateName. The modulus is sizeof minus one, so the terminating
// NUL of the array is never picked.
std::string RandomSuffix() {
  static const char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 5; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// ---- Status bodies ------------------------------------------------------------------------

json StatusBody(int code, const std::string& reason, const std::string& message, const json& details = nullptr) {
  // An empty reason and null details are left out of the body. An empty object is not null, so a
  // caller that passes json::object() gets "details": {}.
  json s = {{"kind", "Status"},
            {"apiVersion", "v1"},
            {"metadata", json::object()},
            {"status", "Failure"},
            {"message", message}};
  if (!reason.empty()) s["reason"] = reason;
  if (!details.is_null()) s["details"] = details;
  s["code"] = code;
  return s;
}

// Here "kind" carries the plural resource name, such as "pods", unlike Invalid(), which puts the
// type's kind there. The group is left out for the core group, whose name is empty.
json Details(const ResourceType& t, const std::string& name) {
  json d = {{"name", name}};
  if (!t.group.empty()) d["group"] = t.group;
  d["kind"] = t.resource;
  return d;
}

// dump() throws when a string is not valid UTF-8; the exception handler installed in Start() then
// answers 500.
void Reply(httplib::Response& res, int code, const json& body) {
  res.status = code;
  res.set_content(body.dump(), kJSON);
}

void Fail(httplib::Response& res, int code, const std::string& reason, const std::string& message,
          const json& details = nullptr) {
  Reply(res, code, StatusBody(code, reason, message, details));
}

// For paths that lead to no resource at all, so the details stay empty. NotFoundObject() is for a
// known resource whose object is missing, and names it.
void NotFoundPath(httplib::Response& res) {
  Fail(res, 404, "NotFound", "the server could not find the requested resource", json::object());
}

void NotFoundObject(httplib::Response& res, const ResourceType& t, const std::string& name) {
  Fail(res, 404, "NotFound", t.QualifiedResource() + " \"" + name + "\" not found", Details(t, name));
}

void MethodNotAllowed(httplib::Response& res) {
  Fail(res, 405, "MethodNotAllowed", "the server does not allow this method on the requested resource", json::object());
}

void BadRequest(httplib::Response& res, const std::string& message) { Fail(res, 400, "BadRequest", message); }

// Answers 422 with a single cause. The same detail text goes into the cause and, after the field
// path, into the top-level message.
void Invalid(httplib::Response& res, const ResourceType& t, const std::string& name, const std::string& field,
             const std::string& cause_reason, const std::string& detail) {
  json details = {{"name", name}};
  if (!t.group.empty()) details["group"] = t.group;
  details["kind"] = t.kind;
  details["causes"] = {{{"reason", cause_reason}, {"message", detail}, {"field", field}}};
  Fail(res, 422, "Invalid", t.kind + " \"" + name + "\" is invalid: " + field + ": " + detail, details);
}

// The server's own checks of a core Event that are not about names: an Event carrying an
// eventTime may hold at most 1,024 bytes of message. Returns false after answering 422.
constexpr size_t kEventMessageLimit = 1024;

bool ValidEvent(httplib::Response& res, const ResourceType& t, const json& obj) {
  // The limit concerns the core group's events only. Other types, events of another group
  // included, pass unchecked.
  if (!t.group.empty() || t.resource != "events") return true;
  // The contains() test has to come first: operator[] on a const json has undefined behaviour for
  // a missing key.
  const json* event_time = obj.contains("eventTime") ? &obj["eventTime"] : nullptr;
  // A null or empty-string eventTime counts as not set.
  bool has_event_time = event_time && !event_time->is_null() &&
                        !(event_time->is_string() && event_time->get_ref<const std::string&>().empty());
  if (!has_event_time) return true;
  const json* message = obj.contains("message") ? &obj["message"] : nullptr;
  // size() counts bytes, not characters: 1,024 bytes pass and 1,025 are refused. A missing or
  // non-string message passes too.
  if (!message || !message->is_string() || message->get_ref<const std::string&>().size() <= kEventMessageLimit) {
    return true;
  }
  std::string name = obj.contains("/metadata/name"_json_pointer) && obj["metadata"]["name"].is_string()
                         ? obj["metadata"]["name"].get<std::string>()
                         : std::string();
  Invalid(res, t, name, "message", "FieldValueTooLong",
          "Too long: may not be longer than " + std::to_string(kEventMessageLimit));
  return false;
}

// ---- selectors ----------------------------------------------------------------------------

std::vector<std::string> SplitTop(const std::string& s, char sep) {
  // Splits at separators outside parentheses, so "env in (a,b),tier=x" gives "env in (a,b)" and
  // "tier=x" rather than three pieces. Pieces are not trimmed.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An empty last piece is dropped while empty inner ones stay: "a,,b" gives "a", "" and "b", but
  // "a," gives just "a". Empty input gives an empty vector, so callers must not index [0]
  // unchecked.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Strips spaces only, not tabs or line breaks.
std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A requirement "key=value", "key==value", "key!=value", "key", "!key", "key in (a,b)",
// "key notin (a,b)". `lookup` gives the value of a key, if present.
template <typename Lookup>
bool Matches(const std::string& selector, Lookup lookup) {
  // Requirements are joined by AND: the first that fails ends the search, and an empty selector
  // matches everything.
  for (std::string req : SplitTop(selector, ',')) {
    req = Trim(req);
    if (req.empty()) continue;
    size_t pos = 0;
    // "!=" must be tried before '=', since "a!=b" contains both and would otherwise be read as key
    // "a!" with value "b".
    if ((pos = req.find("!=")) != std::string::npos) {
      // A missing key satisfies "!=", so the requirement fails only when the value is there and
      // equal.
      auto v = lookup(Trim(req.substr(0, pos)));
      if (v && *v == Trim(req.substr(pos + 2))) return false;
    } else if ((pos = req.find("==")) != std::string::npos || (pos = req.find('=')) != std::string::npos) {
      // `pos` is where the operator starts. For "a==b" it is 1 and len is 2, leaving "b"; for
      // "a=b" len is 1 and the value is "b" as well. A missing key fails this form.
      size_t len = req.compare(pos, 2, "==") == 0 ? 2 : 1;
      auto v = lookup(Trim(req.substr(0, pos)));
      if (!v || *v != Trim(req.substr(pos + len))) return false;
    } else if ((pos = req.find(" notin ")) != std::string::npos || (pos = req.find(" in ")) != std::string::npos) {
      // `pos` came from either search, so the text is compared again to learn which operator was
      // found. The 7 and 4 below are the lengths of " notin " and " in ".
      bool notin = req.compare(pos, 7, " notin ") == 0;
      auto v = lookup(Trim(req.substr(0, pos)));
      std::string set = Trim(req.substr(pos + (notin ? 7 : 4)));
      if (set.size() >= 2 && set.front() == '(') set = set.substr(1, set.size() - 2);
      bool in = false;
      // Stays false when the key is missing, so a missing key fails "in" and passes "notin".
      for (const auto& item : SplitTop(set, ',')) in = in || (v && *v == Trim(item));
      // Fails when membership is the opposite of what was asked: "env in (a,b)" with value c has
      // in = false and notin = false, so it is refused; "notin" with value a has both true, so it
      // is refused too.
      if (in == notin) return false;
    } else if (req.front() == '!') {
      if (lookup(Trim(req.substr(1)))) return false;
    } else if (!lookup(req)) {
      return false;
    }
  }
  return true;
}

// A label whose value is not a string is treated as missing. Each level is tested before it is
// indexed because the object is const.
bool MatchesLabels(const json& obj, const std::string& selector) {
  return Matches(selector, [&](const std::string& key) -> std::optional<std::string> {
    const json* labels = obj.contains("metadata") ? &obj["metadata"] : nullptr;
    if (!labels || !labels->contains("labels") || !(*labels)["labels"].is_object()) return std::nullopt;
    const json& l = (*labels)["labels"];
    if (!l.contains(key) || !l[key].is_string()) return std::nullopt;
    return l[key].get<std::string>();
  });
}

// Turns a dotted field path into a JSON pointer: "metadata.name" becomes "/metadata/name". The
// lookup never reports a missing key, so "spec.nodeName=" selects objects without that field.
bool MatchesFields(const json& obj, const std::string& selector) {
  return Matches(selector, [&](const std::string& key) -> std::optional<std::string> {
    std::string pointer = "/" + key;
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    json::json_pointer p(pointer);
    if (!obj.contains(p)) return std::string();  // absent fields compare as empty
    const json& v = obj.at(p);
    if (v.is_string()) return v.get<std::string>();
    // Other values are compared by their JSON text, so the number 3 matches "3" and a boolean
    // matches "true" or "false".
    return v.dump();
  });
}

// ---- content negotiation ------------------------------------------------------------------

// The Table version asked for by an Accept header, or "" when the client wants plain objects.
std::string TableVersion(const std::string& accept) {
  // Ranges are taken in the order sent and the first that decides wins; q values are not weighed.
  // "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" gives "meta.k8s.io/v1", while
  // the same two ranges in reverse order give "".
  for (const std::string& range : SplitTop(accept, ',')) {
    bool table = false, meta = false;
    std::string version;
    for (const std::string& p : SplitTop(range, ';')) {
      std::string param = Trim(p);
      if (param == "as=Table") table = true;
      if (param == "g=meta.k8s.io") meta = true;
      if (param.rfind("v=", 0) == 0) version = param.substr(2);
    }
    // All three parameters are needed, and the version must be one of these two. Otherwise the
    // next range is looked at.
    if (table && meta && (version == "v1" || version == "v1beta1")) {
      return "meta.k8s.io/" + version;
    }
    // An empty range splits into no pieces, so the first piece is taken only after checking that
    // there is one.
    std::string media = Trim(SplitTop(range, ';').empty() ? "" : SplitTop(range, ';')[0]);
    // Plain JSON, or a wildcard covering it, settles for plain objects. A Table range with an
    // unserved version is not plain, so it is skipped and a later range can still decide.
    if (!table && (media == "application/json" || media == "*/*" || media == "application/*")) {
      return "";
    }
  }
  return "";
}

// A missing or unknown value falls back to metadata only.
IncludeObject IncludeParam(const httplib::Request& req) {
  std::string v = req.get_param_value("includeObject");
  if (v == "None") return IncludeObject::kNone;
  if (v == "Object") return IncludeObject::kObject;
  return IncludeObject::kMetadata;
}

// An empty method or "*" in a rule stands for every method. The comparison is case sensitive, so
// rules use "GET", not "get".
bool MethodMatches(const std::string& want, const std::string& got) {
  return want.empty() || want == "*" || want == got;
}

// Empty pieces are skipped, so leading, trailing and doubled slashes make no difference:
// "/api//v1/" gives "api" and "v1", and "/" gives nothing.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Defaults the server applies to what it stores: a Secret's stringData is folded into its
// data (Base64) and its type defaults to Opaque.
void Normalize(const ResourceType& type, json& obj) {
  // Applies to core secrets only; every other type is left as it was sent.
  if (!type.group.empty() || type.resource != "secrets") return;
  if (obj.contains("stringData") && obj["stringData"].is_object()) {
    // data may be missing, null or of another type, and indexing those by key would be wrong or
    // throw, so it is made an object first.
    if (!obj.contains("data") || !obj["data"].is_object()) obj["data"] = json::object();
    for (const auto& [k, v] : obj["stringData"].items()) {
      // A key in both maps ends with the stringData value. Values that are not strings are passed
      // over.
      if (v.is_string()) obj["data"][k] = Base64(v.get<std::string>(), false);
    }
  }
  // Removed even when it was not an object, so stringData is neither stored nor sent back.
  obj.erase("stringData");
  if (!obj.contains("type") || !obj["type"].is_string() || obj["type"] == "") obj["type"] = "Opaque";
}

}  // namespace

// A missing parameter and one sent with an empty value both give "".
std::string RecordedRequest::Param(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

FakeKubeAPIServer::FakeKubeAPIServer() : FakeKubeAPIServer(Options{}) {}

// Calls StoreLocked() without the mutex because no other thread can know the object yet. The four
// namespaces are ordinary stored objects, so the require_namespaces check in ServeCreate() finds
// them and clients can delete them.
FakeKubeAPIServer::FakeKubeAPIServer(Options options)
    : options_(std::move(options)), registry_(ResourceRegistry::Builtin()), rbac_rules_(options_.rbac_rules) {
  for (const char* ns : {"default", "kube-node-lease", "kube-public", "kube-system"}) {
    json obj = {{"apiVersion", "v1"},
                {"kind", "Namespace"},
                {"metadata", {{"name", ns}, {"labels", {{"kubernetes.io/metadata.name", ns}}}}},
                {"spec", {{"finalizers", {"kubernetes"}}}},
                {"status", {{"phase", "Active"}}}};
    (void)StoreLocked(std::move(obj));
  }
  // With crd_groups = 2 this defines widgets in g0.crds.example.com and g1.crds.example.com. These
  // go through StoreLocked(), so definition_delay does not hold them back.
  for (int i = 0; i < options_.crd_groups; ++i) {
    (void)StoreLocked(WidgetDefinition("g" + std::to_string(i) + ".crds.example.com"));
  }
}

// The object name must be the plural, a dot and the group: AfterWriteLocked() splits it at the
// first dot to find the custom resources to drop when the definition is deleted.
json FakeKubeAPIServer::WidgetDefinition(const std::string& group) {
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "widgets." + group}}},
          {"spec",
           {{"group", group},
            {"scope", "Namespaced"},
            {"names", {{"plural", "widgets"}, {"singular", "widget"}, {"kind", "Widget"}, {"listKind", "WidgetList"}}},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"schema",
                {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
}

// Stopping joins the server thread; destroying a std::thread that is still joinable would
// terminate the process.
FakeKubeAPIServer::~FakeKubeAPIServer() { Stop(); }

// Useful once Start() has succeeded, since the port may be chosen at that point.
std::string FakeKubeAPIServer::URL() const { return "https://" + options_.host + ":" + std::to_string(port_); }

// Reads the file anew on each call and gives "" when it cannot be read, which WriteKubeconfig()
// takes as its sign that there is no CA.
std::string FakeKubeAPIServer::CAData() const {
  bool ok = false;
  return ReadWholeFile(ca_file_, &ok);
}

// version_minor is the number that steers behaviour, here and in discovery; options_.minor and
// options_.git_version only replace the reported text. With version_minor 31, version_patch 2 and
// no overrides, the answer has minor "31" and gitVersion "v1.31.2".
json FakeKubeAPIServer::Version() const {
  const std::string minor = std::to_string(options_.version_minor);
  json v = {{"major", "1"},
            {"minor", options_.minor.empty() ? minor : options_.minor},
            {"gitVersion", options_.git_version.empty() ? "v1." + minor + "." + std::to_string(options_.version_patch)
                                                        : options_.git_version},
            {"gitCommit", "0123456789abcdef0123456789abcdef01234567"},
            {"gitTreeState", "clean"},
            {"buildDate", "2024-08-14T19:30:53Z"},
            {"goVersion", "go1.22.5"},
            {"compiler", "gc"},
            {"platform", "linux/amd64"}};
  // Servers of 1.33 and later also report the version they emulate and the oldest they stay
  // compatible with.
  if (options_.version_minor >= 33) {
    // For version_minor 33 this reports emulation of "33" and compatibility down to "32". Both
    // come from the number, not from the options_.minor override.
    v["emulationMajor"] = "1";
    v["emulationMinor"] = minor;
    v["minCompatibilityMajor"] = "1";
    v["minCompatibilityMinor"] = std::to_string(options_.version_minor - 1);
  }
  return v;
}

// Loads or creates certificates, sets up the server, binds the port and only then starts the
// thread, so the returned port and URL() are usable at once. A second call without Stop() in
// between is an error. Failures after the server object was made reset server_, so Start() can be
// tried again.
Result<int> FakeKubeAPIServer::Start() {
  if (server_) return Error("fake API server: already started");
  cert_file_ = options_.cert_file;
  key_file_ = options_.key_file;
  ca_file_ = options_.ca_file;
  if (cert_file_.empty()) {
    auto pki = TestPKI::Create();
    if (!pki.ok()) return pki.error().Wrapped("fake API server");
    auto leaf = pki->IssueLocalhostServer("apiserver");
    if (!leaf.ok()) return leaf.error().Wrapped("fake API server");
    // The paths are copied out before `pki` is moved into pki_ below; reading Root() after the
    // move would use a moved-from object.
    cert_file_ = leaf->chain_file;
    key_file_ = leaf->key_file;
    ca_file_ = pki->Root().cert_file;
    pki_.emplace(std::move(*pki));
  }
  std::string cert = cert_file_, key = key_file_;
  // The setup callback runs inside the SSLServer constructor and stores the context pointer
  // through this address, for the connection counts read later. The context belongs to the server,
  // so ssl_ctx_ may be used only while server_ exists.
  void** ssl_ctx = &ssl_ctx_;
  server_ = std::make_unique<httplib::SSLServer>([cert, key, ssl_ctx](SSL_CTX& ctx) {
    *ssl_ctx = &ctx;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // These OpenSSL calls return 1 on success. The last one confirms that the key belongs to the
    // certificate; a false result leaves the server invalid, which is tested next.
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  });
  if (!server_->is_valid()) {
    server_.reset();
    return Error("fake API server: cannot load the serving certificate " + cert_file_);
  }
  // httplib keeps a worker on a connection for as long as it stays open, so 16 workers mean 16
  // connections served at once, and a delayed request occupies its worker meanwhile. httplib takes
  // ownership of the returned pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_max_count(1000);
  // In seconds. An idle connection gives its worker back after one second, which also keeps Stop()
  // from waiting long for idle clients.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  // One handler takes every path, and the choice by path and method is made in Route(). httplib
  // hands HEAD requests to the Get handler as well, so Handle() can see "HEAD" as a method.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  // Catches what a handler throws, for instance the json type error raised when metadata.name is a
  // number, and answers 500. The handlers' lock objects release the mutex as the stack unwinds.
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Fail(res, 500, "InternalError", "Internal error occurred: " + what);
  });

  // Port 0 lets the system pick a free port. httplib reports failure as a negative number, which
  // is folded to 0 so that one test below covers it.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(options_.host, options_.port)) {
    port_ = options_.port;
  }
  if (port_ <= 0) {
    server_.reset();
    return Error("fake API server: cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  {
    // Needed for a restart: Stop() leaves the flag set, and every delayed request would otherwise
    // be answered 503 at once.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the accept loop runs would be lost and Stop() would hang.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

// The order matters: raise the flag, wake delayed handlers, stop accepting, join, read the
// connection count, then free the server. It may be called before Start() or twice, since each
// step tests whether there is something to do.
void FakeKubeAPIServer::Stop() {
  {
    // The flag is changed under the mutex so that a handler between testing it and going to sleep
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->stop();
  // The mutex must not be held here, because handlers still finishing need it before the server
  // thread can end.
  if (thread_.joinable()) thread_.join();
  if (server_ && ssl_ctx_) {
    // Has to be read before server_.reset() frees the context. Adding to the total keeps
    // ConnectionsAccepted() growing across restarts.
    connections_stopped_ += SSL_CTX_sess_accept(static_cast<SSL_CTX*>(ssl_ctx_));
  }
  ssl_ctx_ = nullptr;
  server_.reset();
}

// Needs a started server, for both the CA file and the port. One cluster, one user and one context
// are written, all named "fake".
Result<void> FakeKubeAPIServer::WriteKubeconfig(const std::string& path, const std::string& namespace_) const {
  std::string ca = CAData();
  if (ca.empty()) return Error("fake API server: no CA certificate to write (not started?)");
  std::string text;
  text += "apiVersion: v1\nkind: Config\n";
  text += "clusters:\n- name: fake\n  cluster:\n    server: " + URL() + "\n";
  // Kubeconfig data fields take standard padded Base64 on one line, so the URL form is not used.
  text += "    certificate-authority-data: " + Base64(ca, false) + "\n";
  text += "users:\n- name: fake\n  user:\n";
  if (!options_.token.empty())
    text += "    token: " + options_.token + "\n";
  else
    text += "    {}\n";
  text += "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n";
  text += "    namespace: " + namespace_ + "\n";
  text += "current-context: fake\npreferences: {}\n";
  // The file holds the token: create it private.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode passed to open() counts only when the file is created; the fchmod() below narrows a
  // file that already existed.
  if (fd < 0) return Error("fake API server: cannot write " + path);
  ::fchmod(fd, 0600);
  // A short write is reported as a failure rather than continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first in the condition so that the descriptor is closed even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Error("fake API server: cannot write " + path);
  return base::Ok();
}

// ---- store --------------------------------------------------------------------------------

std::string FakeKubeAPIServer::NextResourceVersion() { return std::to_string(++resource_version_); }

// Always gives a new resourceVersion, but fills uid and creationTimestamp only when they are
// missing. Seeds therefore keep their own, while ServeCreate() erases the client's values first to
// have fresh ones made.
void FakeKubeAPIServer::Stamp(json& obj) {
  json& meta = obj["metadata"];
  meta["resourceVersion"] = NextResourceVersion();
  if (!meta.contains("uid") || !meta["uid"].is_string() || meta["uid"] == "") meta["uid"] = RandomUID();
  if (!meta.contains("creationTimestamp") || !meta["creationTimestamp"].is_string()) {
    meta["creationTimestamp"] = NowRFC3339();
  }
}

// Stores a seed object, replacing one with the same key where ServeCreate() would answer 409. The
// kind must already be in the registry, so a custom resource can be stored only after its
// definition.
Result<void> FakeKubeAPIServer::StoreLocked(json obj) {
  if (!obj.is_object()) return Error("fake API server: seed object is not a JSON object");
  std::string api_version = obj.value("apiVersion", "");
  std::string kind = obj.value("kind", "");
  const ResourceType* type = registry_.ByKind(api_version, kind);
  if (type == nullptr) {
    return Error("fake API server: no resource for kind \"" + kind + "\" in \"" + api_version + "\"");
  }
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  std::string name = meta.value("name", "");
  if (name.empty()) return Error("fake API server: seed " + kind + " has no name");
  // A namespaced object without a namespace goes to "default". Cluster-scoped objects are keyed
  // with an empty namespace, which every lookup must use too.
  std::string ns = type->namespaced ? meta.value("namespace", "default") : "";
  if (type->namespaced)
    meta["namespace"] = ns;
  else
    meta.erase("namespace");
  // Saved first, because Stamp() overwrites the field.
  std::string rv = meta.value("resourceVersion", "");
  Normalize(*type, obj);
  Stamp(obj);
  if (!rv.empty()) {
    obj["metadata"]["resourceVersion"] = rv;
    uint64_t n = std::strtoull(rv.c_str(), nullptr, 10);
    // A seed keeps its own version, and the counter never goes back. With the counter at 10,
    // Stamp() takes 11; a seed of "500" raises it to 500 and the next write gets 501, while a seed
    // of "7" is stored as "7" and the counter stays at 11. Text that is not a number parses as 0.
    resource_version_ = std::max(resource_version_, n);
  }
  store_[BucketKey(type->group, type->resource)][Key{ns, name}] = obj;
  AfterWriteLocked(*type, obj, false);
  return base::Ok();
}

// Keeps the registry in step with stored definitions; writes of any other type return at once.
// Every store or delete must call it, or discovery and routing would disagree with the store.
void FakeKubeAPIServer::AfterWriteLocked(const ResourceType& type, const json& obj, bool deleted) {
  if (type.group != "apiextensions.k8s.io" || type.resource != "customresourcedefinitions") return;
  std::string name = obj["metadata"].value("name", "");
  if (deleted) {
    registry_.RemoveDefinition(name);
    // Splits "widgets.g0.crds.example.com" into resource "widgets" and group "g0.crds.example.com"
    // and drops that whole bucket, so custom resources go with their definition.
    auto dot = name.find('.');
    if (dot != std::string::npos) store_.erase(BucketKey(name.substr(dot + 1), name.substr(0, dot)));
  } else {
    registry_.AddDefinition(obj);
  }
}

// There is no timer: Handle() calls this for each request it records, and definitions whose time
// has come are established then. The steady clock keeps changes of the system time from moving the
// due time.
void FakeKubeAPIServer::EstablishDueDefinitionsLocked() {
  const auto now = std::chrono::steady_clock::now();
  auto bucket = store_.find(BucketKey("apiextensions.k8s.io", "customresourcedefinitions"));
  const ResourceType* type = registry_.ByResource("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  for (auto it = pending_definitions_.begin(); it != pending_definitions_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    if (bucket != store_.end() && type != nullptr) {
      // The definition may have been deleted while it waited; its entry is then just dropped.
      auto stored = bucket->second.find(Key{"", it->first});
      if (stored != bucket->second.end()) {
        stored->second["status"]["conditions"].push_back(EstablishedCondition());
        // This registers the new kind, and from here on its paths are served.
        AfterWriteLocked(*type, stored->second, false);
      }
    }
    // erase() returns the following entry, so the loop must not advance the iterator itself.
    it = pending_definitions_.erase(it);
  }
}

// Buckets are keyed by group and resource without the version, so one stored object can be read
// under several versions. The copy returned carries the apiVersion and kind of the type asked for.
json FakeKubeAPIServer::Present(const ResourceType& type, const json& stored) const {
  json out = stored;
  out["apiVersion"] = type.GroupVersion();
  out["kind"] = type.kind;
  return out;
}

// Turns json exceptions, such as a name of the wrong type, into an Error. Objects of a List stored
// before the failing one stay in the store.
Result<void> FakeKubeAPIServer::Seed(const json& object_or_list) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    return SeedLocked(object_or_list);
  } catch (const json::exception& e) {
    return Error(std::string("fake API server: bad seed object: ") + e.what());
  }
}

Result<void> FakeKubeAPIServer::SeedLocked(const json& object_or_list) {
  std::string kind = object_or_list.is_object() ? object_or_list.value("kind", "") : "";
  // The size test comes first because size() - 4 would wrap for a shorter kind. A kind ending in
  // List but without items is stored as a single object.
  if (kind.size() >= 4 && kind.compare(kind.size() - 4, 4, "List") == 0 && object_or_list.contains("items")) {
    // Definitions first, so custom resources in the same List find their kinds.
    std::vector<const json*> items;
    // Pointers into the caller's document avoid copying each object while sorting; the document
    // outlives them.
    for (const json& item : object_or_list["items"]) items.push_back(&item);
    // The stable form keeps the given order within both groups, so resource versions are handed
    // out in a predictable order.
    std::stable_partition(items.begin(), items.end(), [](const json* i) {
      return i->is_object() && i->value("kind", "") == "CustomResourceDefinition";
    });
    for (const json* item : items) {
      auto st = StoreLocked(*item);
      if (!st.ok()) return st;
    }
    return base::Ok();
  }
  return StoreLocked(object_or_list);
}

// Reading and parsing are done before Seed() takes the mutex. Parsing is told not to throw, so bad
// JSON shows up as a discarded value.
Result<void> FakeKubeAPIServer::SeedFile(const std::string& path) {
  bool ok = false;
  std::string text = ReadWholeFile(path, &ok);
  if (!ok) return Error("fake API server: cannot read " + path);
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error("fake API server: " + path + " is not JSON");
  return Seed(doc);
}

// The namespace is ignored for cluster-scoped types. The result is a copy, so it stays valid when
// the store changes afterwards.
std::optional<json> FakeKubeAPIServer::Get(const GroupVersionResource& gvr, const std::string& namespace_,
                                           const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  const ResourceType* type = registry_.ByResource(gvr.group, gvr.version, gvr.resource);
  auto b = store_.find(BucketKey(gvr.group, gvr.resource));
  if (type == nullptr || b == store_.end()) return std::nullopt;
  auto it = b->second.find(Key{type->namespaced ? namespace_ : "", name});
  if (it == b->second.end()) return std::nullopt;
  return Present(*type, it->second);
}

// An empty namespace selects all of them. A non-empty one gives nothing for cluster-scoped types,
// whose keys hold an empty namespace.
std::vector<json> FakeKubeAPIServer::Objects(const GroupVersionResource& gvr, const std::string& namespace_) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<json> out;
  const ResourceType* type = registry_.ByResource(gvr.group, gvr.version, gvr.resource);
  auto b = store_.find(BucketKey(gvr.group, gvr.resource));
  if (type == nullptr || b == store_.end()) return out;
  for (const auto& [key, obj] : b->second) {
    if (namespace_.empty() || key.namespace_ == namespace_) out.push_back(Present(*type, obj));
  }
  return out;
}

// Writes objects as stored, each with its own resourceVersion. The result can be given to Seed(),
// which sorts definitions to the front and keeps those versions.
json FakeKubeAPIServer::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  json items = json::array();
  for (const auto& [bucket_key, bucket] : store_) {
    for (const auto& [key, obj] : bucket) items.push_back(obj);
  }
  return {{"apiVersion", "v1"}, {"kind", "List"}, {"metadata", {{"resourceVersion", ""}}}, {"items", items}};
}

// `nth` counts matching requests from 1, starting when the fault is added. The pattern has to
// match the whole path, without the query, and std::regex throws if it is malformed.
void FakeKubeAPIServer::InjectFailure(const std::string& method, const std::string& path_regex, int nth, int code,
                                      const std::string& reason, const std::string& message, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  Fault f;
  f.method = method;
  f.path = std::regex(path_regex);
  f.first = std::max(1, nth);
  // Both ends are inclusive: nth = 3 and times = 2 fail the third and fourth matching requests.
  // Zero or negative `times` counts as one.
  f.last = f.first + std::max(1, times) - 1;
  f.code = code;
  f.reason = reason;
  f.message = message;
  faults_.push_back(std::move(f));
}

void FakeKubeAPIServer::SetDelay(const std::string& method, const std::string& path_regex,
                                 std::chrono::milliseconds delay, int nth, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  Delay d{method, std::regex(path_regex), delay};
  d.first = std::max(1, nth);
  // Here zero or negative `times` means without end, stored as 0, unlike InjectFailure(). With nth
  // = 2 and times = 3 the second to fourth requests are delayed.
  d.last = times > 0 ? d.first + times - 1 : 0;
  delays_.push_back(std::move(d));
}

void FakeKubeAPIServer::SetRawAnswer(const std::string& method, const std::string& path, int code, std::string body,
                                     std::string content_type, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  RawAnswer a;
  a.method = method;
  a.prefix = !path.empty() && path.back() == '*';
  a.path = a.prefix ? path.substr(0, path.size() - 1) : path;
  a.code = code;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  // Handle() counts this down and skips an entry at 0, so -1 marks an answer without end.
  a.remaining = times > 0 ? times : -1;
  raw_answers_.push_back(std::move(a));
}

// Also clears delays, raw answers and warnings, but not the request log or the dropping of reused
// reads. A request already past its lookup in Handle() works on copies and is not affected.
void FakeKubeAPIServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  delays_.clear();
  raw_answers_.clear();
  warnings_.clear();
}

// Applies to every matching request until ClearFaults(); warnings have no count.
void FakeKubeAPIServer::SetWarning(const std::string& method, const std::string& path_regex, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  warnings_.push_back({method, std::regex(path_regex), text});
}

// A copy in order of arrival. A request still being handled is already listed, but its final
// status is filled in when the handler finishes.
std::vector<RecordedRequest> FakeKubeAPIServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeKubeAPIServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Requests already in the log count, so this may return at once; false means the time ran out. The
// path must be equal, without the query, and a match says that the request arrived, not that it
// was answered.
bool FakeKubeAPIServer::WaitForRequest(const std::string& method, const std::string& path,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_cv_.wait_for(lock, timeout, [&] {
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const RecordedRequest& r) { return r.method == method && r.path == path; });
  });
}

// ---- request handling ---------------------------------------------------------------------

int64_t FakeKubeAPIServer::ConnectionsAccepted() const {
  // Adds the running server's count to the total of earlier runs. OpenSSL counts TLS handshakes
  // begun in server mode, so one kept-alive connection counts once however many requests it
  // carries.
  int64_t n = connections_stopped_;
  if (server_ && ssl_ctx_) n += SSL_CTX_sess_accept(static_cast<SSL_CTX*>(ssl_ctx_));
  return n;
}

namespace {

// Ports are stored in network byte order, so they are converted before comparing. Other families,
// such as Unix sockets, give -1 and match no port.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// This process's socket of a TCP connection between `local_port` and `remote_port`, or -1.
int ConnectionSocket(int local_port, int remote_port) {
  // Walks the process's open descriptors through Linux's /proc. The descriptor returned still
  // belongs to httplib, so the caller must not close it.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams and the descriptor of the directory being read. The entries "."
    // and ".." convert to 0 and are skipped by the same test.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    // Fails for plain files and for the listening socket, which has no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) {
      continue;
    }
    // A client in the same process has a socket with the same two ports the other way round.
    // Requiring the server's port on the local side picks the server's end.
    if (PortOf(local) == local_port && PortOf(remote) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Ignoring the signal affects the whole process and is not undone when dropping is switched off.
void FakeKubeAPIServer::SetDropReusedReads(bool drop) {
  // The answer to a dropped request is written to a closed socket.
  if (drop) std::signal(SIGPIPE, SIG_IGN);
  std::lock_guard<std::mutex> lock(mu_);
  drop_reused_reads_ = drop;
}

std::vector<std::string> FakeKubeAPIServer::DroppedReads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_reads_;
}

// Whether the request is a read on a reused connection that the server drops (and closes it).
bool FakeKubeAPIServer::DropIfReusedRead(const httplib::Request& req) {
  {
    // The mutex is released again before /proc is searched, so other requests are not held up by
    // the scan.
    std::lock_guard<std::mutex> lock(mu_);
    if (!drop_reused_reads_) return false;
  }
  const int fd = ConnectionSocket(port_, req.remote_port);
  // A connection is known by its socket's inode, because a descriptor number is soon given to
  // another connection once it is closed.
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Every method counts, so a GET after a POST on one connection is a reuse. The first request
  // makes the count 1 and passes, the second makes it 2. Counting happens only while dropping is
  // on.
  const bool reused = ++requests_on_connection_[static_cast<uint64_t>(st.st_ino)] > 1;
  // Writes on a reused connection are let through; only GET and HEAD are dropped.
  if (!reused || (req.method != "GET" && req.method != "HEAD")) return false;
  // Noted here because Handle() returns before logging the request. The socket is then shut down
  // rather than closed, since httplib still owns the descriptor and closes it itself.
  dropped_reads_.push_back(req.method + " " + req.path);
  ::shutdown(fd, SHUT_RDWR);
  return true;
}

// The stages run in a fixed order: drop, log, delay, raw answer, injected failure, token check,
// routing. An earlier stage that answers ends the request, so raw answers and failures also reach
// clients without a valid token.
void FakeKubeAPIServer::Handle(const httplib::Request& req, httplib::Response& res) {
  if (DropIfReusedRead(req)) return;
  // Set before any stage answers, so raw and failed answers carry it as well. The offset shifts
  // this header only; timestamps inside objects use the real clock.
  res.set_header("Date", http::FormatHTTPDate(std::chrono::system_clock::now() + options_.clock_offset));
  // Answered before the request is logged, so asking does not change the number of requests,
  // though a new connection made to ask is counted. No token is needed.
  if (req.method == "GET" && req.path == "/fake/counts") {
    size_t requests = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests = requests_.size();
    }
    return Reply(res, 200, {{"connections", ConnectionsAccepted()}, {"requests", requests}});
  }
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  // Keeps the query as it was sent, still percent-encoded, whereas params holds the decoded
  // values.
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
  rec.body = req.body;
  rec.accept = req.get_header_value("Accept");
  rec.content_type = req.get_header_value("Content-Type");
  rec.user_agent = req.get_header_value("User-Agent");
  // Notes only that the header was there; its value is not kept.
  rec.had_credentials = req.has_header("Authorization");

  size_t index = 0;
  // What applies to this request is copied out under the mutex, so the slow part below runs
  // without it and later changes to the lists do not matter.
  std::chrono::milliseconds delay{0};
  std::optional<Fault> fault;
  std::optional<RawAnswer> raw;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Remembers the log position so that finish() can fill in the status later.
    index = requests_.size();
    requests_.push_back(rec);
    for (Delay& d : delays_) {
      if (!MethodMatches(d.method, req.method) || !std::regex_match(req.path, d.path)) continue;
      ++d.seen;
      // When several delays match, the longest is used, not their sum. A last of 0 means no end.
      if (d.seen >= d.first && (d.last == 0 || d.seen <= d.last)) delay = std::max(delay, d.delay);
    }
    for (const Warning& w : warnings_) {
      if (MethodMatches(w.method, req.method) && std::regex_match(req.path, w.path)) {
        std::string quoted;
        for (char c : w.text) {
          // Quotes and backslashes are escaped to fit a quoted string: the text say "hi" is sent
          // as 299 - "say \"hi\"".
          if (c == '"' || c == '\\') quoted += '\\';
          quoted += c;
        }
        res.set_header("Warning", "299 - \"" + quoted + "\"");
      }
    }
    for (RawAnswer& a : raw_answers_) {
      if (a.remaining == 0 || !MethodMatches(a.method, req.method)) continue;
      if (a.prefix ? req.path.rfind(a.path, 0) != 0 : req.path != a.path) continue;
      // Only the first usable answer, in the order added, is taken and counted down. The endless
      // -1 is left alone.
      if (a.remaining > 0) --a.remaining;
      raw = a;
      break;
    }
    for (Fault& f : faults_) {
      // A request that gets a raw answer is not counted by the failures at all.
      if (raw || !MethodMatches(f.method, req.method) || !std::regex_match(req.path, f.path)) continue;
      ++f.seen;
      // The first due failure wins, but the loop goes on so that every other matching one still
      // counts this request.
      if (!fault && f.seen >= f.first && f.seen <= f.last) fault = f;
    }
  }
  // Sent before any delay, so WaitForRequest() sees a request while it is still being held.
  arrived_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Done before routing, so a definition that is due is already visible to this request. One
    // that falls due during this request's own delay waits for the next request.
    EstablishDueDefinitionsLocked();
  }
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    // The log may have been cleared while the request was handled, hence the range test.
    if (index < requests_.size()) requests_[index].status = res.status;
  };

  if (delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // The mutex is released while waiting, so other requests go on. The result is true only when
    // the server is stopping; after a normal delay it is false and handling continues.
    if (stop_cv_.wait_for(lock, delay, [this] { return stopping_; })) {
      // finish() takes the same non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      Fail(res, 503, "ServiceUnavailable", "the server is shutting down");
      res.set_header("Connection", "close");
      finish();
      return;
    }
  }
  if (raw) {
    res.status = raw->code;
    res.set_content(raw->body, raw->content_type);
    finish();
    return;
  }
  if (fault) {
    Fail(res, fault->code, fault->reason, fault->message);
    finish();
    return;
  }
  // With no token configured every request is let through.
  if (!options_.token.empty()) {
    std::string want = "Bearer " + options_.token;
    std::string got = req.get_header_value("Authorization");
    // Compare without an early exit, so timing tells nothing about the token.
    unsigned diff = static_cast<unsigned>(want.size() ^ got.size());
    // The loop runs over the expected text and reads 0 past the end of a shorter one. A longer
    // header that starts with the right text is caught by the lengths, which already made diff
    // non-zero.
    for (size_t i = 0; i < want.size(); ++i) {
      diff |= static_cast<unsigned char>(want[i]) ^ static_cast<unsigned char>(i < got.size() ? got[i] : 0);
    }
    if (diff != 0) {
      Fail(res, 401, "Unauthorized", "Unauthorized");
      finish();
      return;
    }
  }
  Route(req, res);
  finish();
}

// Called without the mutex; each branch takes it where needed and must give it up before calling a
// method that locks for itself. Paths outside these branches end in 404.
void FakeKubeAPIServer::Route(const httplib::Request& req, httplib::Response& res) {
  const std::vector<std::string> seg = Segments(req.path);
  const bool get = req.method == "GET";
  if (seg.empty()) {
    if (!get) return MethodNotAllowed(res);
    json paths = {"/api", "/api/v1", "/apis", "/healthz", "/livez", "/openapi/v3", "/readyz", "/version"};
    return Reply(res, 200, {{"paths", paths}});
  }
  // These answer any method, unlike the documents below, which insist on GET.
  if (seg.size() == 1 && (seg[0] == "healthz" || seg[0] == "livez" || seg[0] == "readyz")) {
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
    return;
  }
  if (seg.size() == 1 && seg[0] == "version") {
    if (!get) return MethodNotAllowed(res);
    return Reply(res, 200, Version());
  }
  if (seg[0] == "openapi") {
    if (!get) return MethodNotAllowed(res);
    // Held while the document is built, because definitions change the registry. Version() takes
    // no lock, so calling it below is fine.
    std::lock_guard<std::mutex> lock(mu_);
    if (seg.size() == 2 && seg[1] == "v3") return Reply(res, 200, registry_.OpenAPIV3Index());
    std::optional<json> doc;
    // "/openapi/v3/api/v1" has four segments and names the core group, which has no group segment;
    // "/openapi/v3/apis/apps/v1" has five.
    if (seg.size() == 4 && seg[1] == "v3" && seg[2] == "api") {
      doc = registry_.OpenAPIV3Document("", seg[3], Version()["gitVersion"]);
    } else if (seg.size() == 5 && seg[1] == "v3" && seg[2] == "apis") {
      doc = registry_.OpenAPIV3Document(seg[3], seg[4], Version()["gitVersion"]);
    }
    if (doc) return Reply(res, 200, *doc);
    return NotFoundPath(res);
  }
  if (seg[0] == "api") {
    if (seg.size() == 1) {
      if (!get) return MethodNotAllowed(res);
      // True means the answer has been written; otherwise the classic document follows.
      if (ServeAggregatedDiscovery(req, res, true)) return;
      return Reply(res, 200, registry_.APIVersions(options_.host + ":" + std::to_string(port_)));
    }
    if (seg[1] != "v1") return NotFoundPath(res);
    if (seg.size() == 2) {
      if (!get) return MethodNotAllowed(res);
      std::lock_guard<std::mutex> lock(mu_);
      return Reply(res, 200, *registry_.APIResourceList("", "v1"));
    }
    // Passes on what follows the version: "/api/v1/namespaces/default/pods" leaves "namespaces",
    // "default" and "pods".
    return ServeResource(req, res, "", "v1", {seg.begin() + 2, seg.end()});
  }
  if (seg[0] == "apis") {
    // Up to three segments, "/apis/<group>/<version>", name discovery documents, which can only be
    // read.
    if (seg.size() <= 3 && !get) return MethodNotAllowed(res);
    // Has to come before the lock below, since it takes the same mutex.
    if (seg.size() == 1 && ServeAggregatedDiscovery(req, res, false)) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (seg.size() == 1) return Reply(res, 200, registry_.APIGroupList());
    if (seg.size() == 2) {
      auto group = registry_.APIGroup(seg[1]);
      return group ? Reply(res, 200, *group) : NotFoundPath(res);
    }
    if (seg.size() == 3) {
      auto list = registry_.APIResourceList(seg[1], seg[2]);
      return list ? Reply(res, 200, *list) : NotFoundPath(res);
    }
    // Both ServeAccessReview() and ServeResource() lock the mutex themselves.
    lock.unlock();
    // Access reviews are worked out on the spot and not stored, so they are picked out before the
    // general resource handling.
    if (seg.size() == 4 && seg[1] == "authorization.k8s.io" && seg[2] == "v1" && seg[3] == "selfsubjectaccessreviews") {
      return req.method == "POST" ? ServeAccessReview(req, res) : MethodNotAllowed(res);
    }
    return ServeResource(req, res, seg[1], seg[2], {seg.begin() + 3, seg.end()});
  }
  NotFoundPath(res);
}

namespace {

// The aggregated discovery version ("v2", "v2beta1") of the first media range of `accept` that
// names one the server serves (`served`), "" when a plain JSON range comes first or none names
// one, and "none" when every range names an aggregated version the server does not serve (a real
// server answers 406 then). Parameters other than g, v and as (a q value) are not weighed: ranges
// are taken in the order sent.
std::string AggregatedVersionAsked(const std::string& accept, const std::set<std::string>& served) {
  bool unserved = false;
  size_t start = 0;
  // When the last range ends at size(), `start` becomes size() + 1 and the loop ends. An empty
  // header gives one empty range, which has no usable type and is passed over.
  while (start <= accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string::npos) end = accept.size();
    std::string range = accept.substr(start, end - start);
    start = end + 1;
    std::map<std::string, std::string> params;
    std::string type;
    size_t p = 0;
    bool first = true;
    while (p <= range.size()) {
      size_t semi = range.find(';', p);
      if (semi == std::string::npos) semi = range.size();
      std::string part = range.substr(p, semi - p);
      p = semi + 1;
      // Handles a blank part too: find_first_not_of gives npos and erases everything, and npos + 1
      // is then 0, which is valid on the empty string.
      part.erase(0, part.find_first_not_of(" \t"));
      part.erase(part.find_last_not_of(" \t") + 1);
      if (first) {
        type = part;
        first = false;
        continue;
      }
      if (auto eq = part.find('='); eq != std::string::npos) params[part.substr(0, eq)] = part.substr(eq + 1);
    }
    if (type != "application/json" && type != "*/*" && type != "application/*") continue;
    // A plain range ends the search even after an unserved one. With only "v2" served, a lone
    // v2beta1 range gives "none", but followed by ",application/json" it gives "", so the client
    // gets the classic document instead of 406.
    if (params.count("g") == 0 && params.count("as") == 0) return "";  // plain JSON first
    if (params["g"] == "apidiscovery.k8s.io" && params["as"] == "APIGroupDiscoveryList") {
      if (served.count(params["v"])) return params["v"];
      unserved = true;
    }
  }
  return unserved ? "none" : "";
}

}  // namespace

// Returns true once it has answered, with the document or with 406. False leaves the classic form
// to the caller, with the Vary header already set.
bool FakeKubeAPIServer::ServeAggregatedDiscovery(const httplib::Request& req, httplib::Response& res, bool core) {
  // Both forms vary with the Accept header, so caches keep them apart.
  res.set_header("Vary", "Accept");
  if (!options_.aggregated_discovery) return false;
  // Servers of 1.33 and later serve v2 only; earlier ones v2beta1 as well.
  const std::set<std::string> served =
      options_.version_minor >= 33 ? std::set<std::string>{"v2"} : std::set<std::string>{"v2", "v2beta1"};
  std::string version = AggregatedVersionAsked(req.get_header_value("Accept"), served);
  if (version.empty()) return false;
  if (version == "none") {
    Reply(res, 406,
          StatusBody(406, "NotAcceptable",
                     "only the following media types are accepted: " +
                         std::string("application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList")));
    return true;
  }
  json doc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the building needs the mutex; turning the document into text happens after it is
    // released.
    doc = registry_.AggregatedDiscovery(core, version);
  }
  res.status = 200;
  // Names the version chosen, so a client that offered several can tell which it got.
  res.set_content(doc.dump(), "application/json;g=apidiscovery.k8s.io;v=" + version + ";as=APIGroupDiscoveryList");
  return true;
}

void FakeKubeAPIServer::ServeResource(const httplib::Request& req, httplib::Response& res, const std::string& group,
                                      const std::string& version, const std::vector<std::string>& rest) {
  // Splits the path into namespace, resource and name, checks them against the type's scope and
  // picks the handler by method. Named GET and DELETE are answered right here.
  std::string ns, resource, name;
  bool namespaced_path = false;
  // Two segments such as "namespaces/default" do not count as a prefix: they name the namespace
  // object itself and take the other branch.
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    namespaced_path = true;
    ns = rest[1];
    resource = rest[2];
    if (rest.size() >= 4) name = rest[3];
    if (rest.size() > 4) return NotFoundPath(res);  // subresources are not served
  } else {
    // Needs at least one segment, which Route() guarantees by its checks on the path length.
    resource = rest[0];
    if (rest.size() >= 2) name = rest[1];
    if (rest.size() > 2) return NotFoundPath(res);
  }

  ResourceType type;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const ResourceType* t = registry_.ByResource(group, version, resource);
    if (t == nullptr) return NotFoundPath(res);
    // Copied because the registry can change as soon as the mutex is released, which could leave
    // the pointer dangling.
    type = *t;
  }
  if (namespaced_path && !type.namespaced) return NotFoundPath(res);
  // Without a namespace in the path a namespaced type can be listed across all namespaces, but not
  // created or addressed by name.
  if (!namespaced_path && type.namespaced && (!name.empty() || req.method == "POST")) {
    return NotFoundPath(res);
  }

  if (name.empty()) {
    if (req.method == "GET") return ServeList(req, res, type, ns);
    if (req.method == "POST") return ServeCreate(req, res, type, ns);
    return MethodNotAllowed(res);
  }
  if (req.method == "PUT") return ServeUpdate(req, res, type, ns, name);
  // A PATCH of a named object ends here, as does HEAD, with 405.
  if (req.method != "GET" && req.method != "DELETE") return MethodNotAllowed(res);

  std::lock_guard<std::mutex> lock(mu_);
  auto& bucket = store_[BucketKey(type.group, type.resource)];
  auto it = bucket.find(Key{ns, name});
  if (it == bucket.end()) return NotFoundObject(res, type, name);
  // A copy, so the answer to a DELETE can still be written after the stored object is erased.
  json obj = Present(type, it->second);
  if (req.method == "DELETE") {
    // A dry run answers as if the object were gone but leaves it in place.
    if (req.get_param_value("dryRun") != "All") {
      bucket.erase(it);
      AfterWriteLocked(type, obj, true);
    }
    return Reply(res, 200, obj);
  }
  std::string table_version = TableVersion(req.get_header_value("Accept"));
  if (!table_version.empty()) {
    json meta = {{"resourceVersion", obj["metadata"].value("resourceVersion", "")}};
    // A single object is sent as a Table with one row when the client asked for that.
    return Reply(res, 200, ToTable(type, {obj}, meta, table_version, IncludeParam(req), SysClock::now()));
  }
  Reply(res, 200, obj);
}

// The rules shape only the answers to access reviews; Route() does not check other requests
// against them. A review in progress keeps the set it started with through its own shared pointer.
void FakeKubeAPIServer::SetRBACRules(std::shared_ptr<const RBACRules> rules) {
  std::lock_guard<std::mutex> lock(mu_);
  rbac_rules_ = std::move(rules);
}

// A refusal is not an HTTP error: allowed or not, a well-formed review is answered 201 with the
// verdict in status.
void FakeKubeAPIServer::ServeAccessReview(const httplib::Request& req, httplib::Response& res) {
  json review = json::parse(req.body, nullptr, false);
  // Covers both broken JSON, which parses to a discarded value, and valid JSON that is not an
  // object.
  if (!review.is_object()) return BadRequest(res, "the request body is not a SelfSubjectAccessReview");
  json spec = review.value("spec", json::object());
  auto request = RBACRules::RequestOfSpec(spec);
  if (!request.ok()) {
    json details = {{"group", "authorization.k8s.io"},
                    {"kind", "SelfSubjectAccessReview"},
                    {"causes",
                     {{{"reason", "FieldValueInvalid"},
                       {"message", "Invalid value: \"null\": " + request.error().Text()},
                       {"field", "spec.resourceAttributes"}}}}};
    return Fail(res, 422, "Invalid",
                "SelfSubjectAccessReview.authorization.k8s.io \"\" is invalid: spec.resourceAttributes: "
                "Invalid value: \"null\": " +
                    request.error().Text(),
                details);
  }
  std::shared_ptr<const RBACRules> rules;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying the pointer lets the rules be evaluated without holding the mutex.
    rules = rbac_rules_;
  }
  // Without rules everything is allowed and no reason is given.
  AccessDecision decision = rules ? rules->Evaluate(*request) : AccessDecision{true, ""};
  // The default policy's grants to every authenticated user hold beside the given rules.
  for (const PolicyRule& rule : DefaultAuthenticatedRules()) {
    // A verdict that already allows is kept with its reason; otherwise the first default rule that
    // fits turns it into an allow.
    if (decision.allowed || !RuleAllows(rule, *request)) continue;
    decision = {true, "RBAC: allowed by " + rule.source};
  }
  json status = {{"allowed", decision.allowed}};
  if (!decision.reason.empty()) status["reason"] = decision.reason;
  json answer = {{"kind", "SelfSubjectAccessReview"},
                 {"apiVersion", "authorization.k8s.io/v1"},
                 {"metadata", {{"creationTimestamp", nullptr}}},
                 {"spec", spec},
                 {"status", status}};
  Reply(res, 201, answer);
}

// Walks the bucket in key order and fills one page of matching objects. An empty namespace lists
// all of them. Watching is not served and gets 405.
void FakeKubeAPIServer::ServeList(const httplib::Request& req, httplib::Response& res, const ResourceType& type,
                                  const std::string& namespace_) {
  if (req.get_param_value("watch") == "true" || req.get_param_value("watch") == "1") {
    return MethodNotAllowed(res);
  }
  long limit = 0;
  if (req.has_param("limit")) {
    // Text that is not a number parses as 0. Zero and negative values mean no limit.
    limit = std::strtol(req.get_param_value("limit").c_str(), nullptr, 10);
    if (limit < 0) limit = 0;
  }
  std::string label_selector = req.get_param_value("labelSelector");
  std::string field_selector = req.get_param_value("fieldSelector");

  std::lock_guard<std::mutex> lock(mu_);
  std::string list_rv = std::to_string(resource_version_);
  std::optional<Key> start;
  if (req.has_param("continue") && !req.get_param_value("continue").empty()) {
    // The token is URL-style Base64 of a JSON object with the version of the first page and the
    // last key sent. Anything that does not decode to that shape is answered 400.
    auto raw = Base64URLDecode(req.get_param_value("continue"));
    json token = raw ? json::parse(*raw, nullptr, false) : json();
    if (!token.is_object() || !token.contains("rv") || !token.contains("start") || !token["start"].is_string() ||
        !token["rv"].is_number_integer()) {
      return BadRequest(res,
                        "continue key is not valid: incorrect encoded start resourceVersion "
                        "(version meta.k8s.io/v1)");
    }
    std::string s = token["start"];
    auto slash = s.find('/');
    // Splits at the first slash: "default/web" gives namespace "default" and name "web", and
    // "/node-1" gives an empty namespace, as for cluster-scoped types.
    start = Key{s.substr(0, slash), slash == std::string::npos ? "" : s.substr(slash + 1)};
    // Later pages report the first page's version, though their items are read from the store as
    // it is now.
    list_rv = std::to_string(token["rv"].get<int64_t>());
  }

  std::vector<json> items;
  std::optional<Key> last;
  long remaining = 0;
  auto& bucket = store_[BucketKey(type.group, type.resource)];
  // upper_bound() starts just after the last key sent, so paging goes on correctly even if that
  // object has been deleted since.
  for (auto it = start ? bucket.upper_bound(*start) : bucket.begin(); it != bucket.end(); ++it) {
    if (!namespace_.empty() && it->first.namespace_ != namespace_) continue;
    json obj = Present(type, it->second);
    if (!label_selector.empty() && !MatchesLabels(obj, label_selector)) continue;
    if (!field_selector.empty() && !MatchesFields(obj, field_selector)) continue;
    // With the page full, the loop goes on only to count matches. Five matches and limit = 2 give
    // two items and remaining = 3.
    if (limit > 0 && static_cast<long>(items.size()) == limit) {
      ++remaining;
      continue;
    }
    last = it->first;
    items.push_back(std::move(obj));
  }

  json meta = {{"resourceVersion", list_rv}};
  if (remaining > 0 && last) {
    json token = {{"v", "meta.k8s.io/v1"},
                  {"rv", std::strtoll(list_rv.c_str(), nullptr, 10)},
                  {"start", last->namespace_ + "/" + last->name}};
    // The URL form is used because the client sends this back as a query parameter.
    meta["continue"] = Base64(token.dump(), true);
    meta["remainingItemCount"] = remaining;
  }

  std::string table_version = TableVersion(req.get_header_value("Accept"));
  if (!table_version.empty()) {
    return Reply(res, 200, ToTable(type, items, meta, table_version, IncludeParam(req), SysClock::now()));
  }
  json list_items = json::array();
  for (json& obj : items) {
    // Items of built-in lists leave out apiVersion and kind, which the list itself implies. Custom
    // resources keep them.
    if (type.builtin) {
      obj.erase("apiVersion");
      obj.erase("kind");
    }
    list_items.push_back(std::move(obj));
  }
  Reply(res, 200,
        {{"kind", type.ListKind()}, {"apiVersion", type.GroupVersion()}, {"metadata", meta}, {"items", list_items}});
}

// Checks the body first, without the mutex, then looks for the namespace and a duplicate, fills in
// the server's fields and stores. The mutex is held from the duplicate check to the write, so two
// creates of one name cannot both succeed.
void FakeKubeAPIServer::ServeCreate(const httplib::Request& req, httplib::Response& res, const ResourceType& type,
                                    const std::string& namespace_) {
  json obj = json::parse(req.body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return BadRequest(res,
                      "the body of the request was in an unknown format - accepted media "
                      "types include: application/json, application/yaml");
  }
  // A body without apiVersion or kind is taken as being of the path's type; a differing value is
  // refused.
  std::string api_version = obj.value("apiVersion", type.GroupVersion());
  if (api_version != type.GroupVersion()) {
    return BadRequest(res, "the API version in the data (" + api_version +
                               ") does not match the expected API version (" + type.GroupVersion() + ")");
  }
  std::string kind = obj.value("kind", type.kind);
  if (kind != type.kind) {
    return BadRequest(res, "the kind in the data (" + kind + ") does not match the expected kind (" + type.kind + ")");
  }
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  // Stays valid while other keys are added to obj, as the json object keeps its members in a
  // std::map. Replacing obj["metadata"] would break it.
  json& meta = obj["metadata"];
  if (type.namespaced) {
    std::string body_ns = meta.value("namespace", "");
    if (!body_ns.empty() && body_ns != namespace_) {
      return BadRequest(res,
                        "the namespace of the provided object does not match the namespace "
                        "sent on the request");
    }
    meta["namespace"] = namespace_;
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  // A given name wins over generateName. "web-" becomes "web-" and five random characters; if that
  // name is taken, the answer is 409 and no other is tried.
  if (name.empty() && !meta.value("generateName", "").empty()) {
    name = meta.value("generateName", "") + RandomSuffix();
    meta["name"] = name;
  }
  if (name.empty()) {
    return Invalid(res, type, "", "metadata.name", "FieldValueRequired",
                   "Required value: name or generateName is required");
  }
  if (!ValidEvent(res, type, obj)) return;

  std::lock_guard<std::mutex> lock(mu_);
  // Only with this option must the namespace exist; otherwise objects can be created in any
  // namespace.
  if (type.namespaced && options_.require_namespaces) {
    const auto& namespaces = store_[BucketKey("", "namespaces")];
    if (namespaces.find(Key{"", namespace_}) == namespaces.end()) {
      return Fail(res, 404, "NotFound", "namespaces \"" + namespace_ + "\" not found",
                  {{"name", namespace_}, {"kind", "namespaces"}});
    }
  }
  auto& bucket = store_[BucketKey(type.group, type.resource)];
  Key key{type.namespaced ? namespace_ : "", name};
  if (bucket.count(key) != 0) {
    return Fail(res, 409, "AlreadyExists", type.QualifiedResource() + " \"" + name + "\" already exists",
                Details(type, name));
  }
  // Clients may not choose these. Stamp() fills uid and creationTimestamp only when missing, so
  // leaving them would let the client's values through.
  meta.erase("resourceVersion");
  meta.erase("uid");
  meta.erase("creationTimestamp");
  meta.erase("deletionTimestamp");
  obj["apiVersion"] = type.GroupVersion();
  obj["kind"] = type.kind;
  // Gives new namespaces the same shape as those made in the constructor, without overriding a
  // phase or finalizers that were sent.
  if (type.group.empty() && type.resource == "namespaces") {
    if (!obj.contains("/status/phase"_json_pointer)) obj["status"]["phase"] = "Active";
    if (!obj.contains("/spec/finalizers"_json_pointer)) obj["spec"]["finalizers"] = {"kubernetes"};
    if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = json::object();
    meta["labels"]["kubernetes.io/metadata.name"] = name;
  }
  const bool definition = type.group == "apiextensions.k8s.io" && type.resource == "customresourcedefinitions";
  const bool delayed = definition && options_.definition_delay.count() > 0;
  if (definition) {
    json names = obj.value("/spec/names"_json_pointer, json::object());
    // Replaces any status the client sent.
    obj["status"] = {{"acceptedNames", names},
                     {"conditions",
                      {{{"type", "NamesAccepted"},
                        {"status", "True"},
                        {"reason", "NoConflicts"},
                        {"message", "no conflicts found"},
                        {"lastTransitionTime", NowRFC3339()}}}},
                     {"storedVersions", json::array()}};
    if (!delayed) obj["status"]["conditions"].push_back(EstablishedCondition());
    for (const json& v : obj.value("/spec/versions"_json_pointer, json::array())) {
      // Lists the versions marked for storage, not all that are served.
      if (v.value("storage", false)) obj["status"]["storedVersions"].push_back(v.value("name", ""));
    }
  }
  Normalize(type, obj);
  // Runs for a dry run too, so the answer looks complete; the version number is used up even
  // though nothing is stored.
  Stamp(obj);
  if (req.get_param_value("dryRun") != "All") {
    bucket[key] = obj;
    if (delayed) {
      // The definition can be read at once, but its kind is not registered until
      // EstablishDueDefinitionsLocked() finds the delay over.
      pending_definitions_.emplace_back(name, std::chrono::steady_clock::now() + options_.definition_delay);
    } else {
      AfterWriteLocked(type, obj, false);
    }
  }
  Reply(res, 201, obj);
}

// Replaces the stored object as a whole: fields missing from the body are gone, apart from the
// metadata restored below.
void FakeKubeAPIServer::ServeUpdate(const httplib::Request& req, httplib::Response& res, const ResourceType& type,
                                    const std::string& namespace_, const std::string& name) {
  json obj = json::parse(req.body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return BadRequest(res,
                      "the body of the request was in an unknown format - accepted media "
                      "types include: application/json, application/yaml");
  }
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  std::string body_name = meta.value("name", "");
  // A body without a name is refused as well, because "" does not equal the name in the path.
  if (body_name != name) {
    return BadRequest(res,
                      "the name of the object (" + body_name + ") does not match the name on the URL (" + name + ")");
  }
  if (type.namespaced) {
    std::string body_ns = meta.value("namespace", "");
    if (!body_ns.empty() && body_ns != namespace_) {
      return BadRequest(res,
                        "the namespace of the provided object does not match the namespace "
                        "sent on the request");
    }
    meta["namespace"] = namespace_;
  }
  if (!ValidEvent(res, type, obj)) return;

  // A unique_lock, because the event case below has to let go of the mutex early.
  std::unique_lock<std::mutex> lock(mu_);
  auto& bucket = store_[BucketKey(type.group, type.resource)];
  auto it = bucket.find(Key{type.namespaced ? namespace_ : "", name});
  std::string rv = meta.value("resourceVersion", "");
  if (it == bucket.end()) {
    // Events may be created by an update; nothing else may.
    if (type.group.empty() && type.resource == "events" && rv.empty()) {
      // ServeCreate() locks the mutex itself. It parses the request body again, so changes made to
      // obj here are not carried over.
      lock.unlock();
      return ServeCreate(req, res, type, namespace_);
    }
    return NotFoundObject(res, type, name);
  }
  // Built-in kinds take an update without a resourceVersion as unconditional; custom resources
  // insist on one.
  if (rv.empty() && !type.builtin) {
    return Invalid(res, type, name, "metadata.resourceVersion", "FieldValueInvalid",
                   "Invalid value: 0x0: must be specified for an update");
  }
  // Guards against overwriting a change the client has not seen: with "12" stored, an update
  // carrying "11" gets 409. The versions are compared as text.
  if (!rv.empty() && rv != it->second["metadata"].value("resourceVersion", "")) {
    return Fail(res, 409, "Conflict",
                "Operation cannot be fulfilled on " + type.QualifiedResource() + " \"" + name +
                    "\": the object has been modified; please apply your changes to the latest "
                    "version and try again",
                Details(type, name));
  }
  // Identity and age come from the stored object, whatever the client sent.
  meta["uid"] = it->second["metadata"].value("uid", "");
  meta["creationTimestamp"] = it->second["metadata"].value("creationTimestamp", "");
  obj["apiVersion"] = type.GroupVersion();
  obj["kind"] = type.kind;
  Normalize(type, obj);
  // Taken for a dry run too, so numbers may be skipped between stored versions.
  meta["resourceVersion"] = NextResourceVersion();
  if (req.get_param_value("dryRun") != "All") {
    it->second = obj;
    // For a definition this passes the new content on to the registry.
    AfterWriteLocked(type, obj, false);
  }
  Reply(res, 200, obj);
}

}  // namespace zorn::testfakes
