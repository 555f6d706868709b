/*
 * Turns API objects into the Table that kubectl prints for a plain `get`, so that the cells are
 * computed on the server side. ToTable asks PrinterFor for the columns and row function of the
 * resource type, runs that function over the objects with a single `now`, and attaches to each row
 * as much of the object as the caller asked for. Ages go from a timestamp string through ParseTime
 * and HumanDuration, which Since joins. Absent fields mostly give empty or placeholder cells
 * rather than errors.
 */
#include "fakes/kube/tables.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace zorn::testfakes {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// The format must take exactly one long (%ld). Text beyond the 64-byte buffer would be cut off.
std::string Fmt(const char* f, long a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}
std::string Fmt(const char* f, long a, long b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Looks for the path first because at() throws when it is missing. A value of another type counts
// as missing, so callers have only "" to handle.
std::string Str(const json& obj, const json::json_pointer& p) {
  if (!obj.contains(p)) return "";
  const json& v = obj.at(p);
  return v.is_string() ? v.get<std::string>() : "";
}

// duration_cast rounds toward zero, so a timestamp 1.5 seconds ahead of `now` becomes -1 and
// prints as "0s", not "<invalid>".
std::string Since(const std::string& timestamp, Clock::time_point now) {
  Clock::time_point t;
  if (timestamp.empty() || !ParseTime(timestamp, &t)) return "<unknown>";
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - t));
}

struct Column {
  const char* name;
  const char* type;
  const char* format;
  const char* description;
};

using RowFn = std::function<json(const json& obj, Clock::time_point now)>;

// Cells are matched to columns by position alone, so `row` must return one cell per column, in the
// same order.
struct Printer {
  std::vector<Column> columns;
  RowFn row;
};

const Column kName = {"Name", "string", "name",
                      "Name must be unique within a namespace. More info: "
                      "https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names"};
const Column kAge = {"Age", "string", "",
                     "CreationTimestamp is a timestamp representing the server time when this "
                     "object was created."};

json Age(const json& obj, Clock::time_point now) {
  return Since(Str(obj, "/metadata/creationTimestamp"_json_pointer), now);
}

// Adds up both maps: two keys in data and one in binaryData give 3. A map that is null or of
// another type counts as 0.
size_t DataCount(const json& obj) {
  size_t n = 0;
  for (const char* key : {"data", "binaryData"}) {
    if (obj.contains(key) && obj[key].is_object()) n += obj[key].size();
  }
  return n;
}

// "Unknown" stands only when there is no Ready condition; one whose status is not "True", even
// "Unknown", gives "NotReady". A cordoned node shows as, for example, "Ready,SchedulingDisabled".
std::string NodeStatus(const json& node) {
  std::string status = "Unknown";
  if (node.contains("/status/conditions"_json_pointer)) {
    for (const json& c : node.at("/status/conditions"_json_pointer)) {
      if (c.value("type", "") == "Ready") status = c.value("status", "") == "True" ? "Ready" : "NotReady";
    }
  }
  if (node.contains("/spec/unschedulable"_json_pointer) && node.at("/spec/unschedulable"_json_pointer) == true) {
    status += ",SchedulingDisabled";
  }
  return status;
}

// A role is either the end of a label key or the value of kubernetes.io/role, so the same role can
// turn up twice. Sorting comes before unique, which drops only neighbouring duplicates. The value
// "worker" together with the key node-role.kubernetes.io/control-plane gives
// "control-plane,worker".
std::string NodeRoles(const json& node) {
  std::vector<std::string> roles;
  const std::string prefix = "node-role.kubernetes.io/";
  if (node.contains("/metadata/labels"_json_pointer)) {
    for (const auto& [k, v] : node.at("/metadata/labels"_json_pointer).items()) {
      if (k.rfind(prefix, 0) == 0 && k.size() > prefix.size()) {
        roles.push_back(k.substr(prefix.size()));
      } else if (k == "kubernetes.io/role" && v.is_string() && !v.get<std::string>().empty()) {
        roles.push_back(v.get<std::string>());
      }
    }
  }
  if (roles.empty()) return "<none>";
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  std::string out;
  for (const auto& r : roles) out += (out.empty() ? "" : ",") + r;
  return out;
}

// An event may carry eventTime and a series in place of firstTimestamp, lastTimestamp and count; a
// series overrides both the count and the last time. A count of 2, first seen 5 minutes and last
// seen 30 seconds ago, gives "30s (x2 over 5m)". A count of 1, or none, prints the first age
// alone.
json EventRow(const json& ev, Clock::time_point now) {
  std::string first = Str(ev, "/firstTimestamp"_json_pointer);
  std::string first_seen = first.empty() ? Since(Str(ev, "/eventTime"_json_pointer), now) : Since(first, now);
  std::string last = Str(ev, "/lastTimestamp"_json_pointer);
  std::string last_seen = last.empty() ? first_seen : Since(last, now);
  long count = ev.contains("count") && ev["count"].is_number_integer() ? ev["count"].get<long>() : 0;
  if (ev.contains("/series/count"_json_pointer)) {
    count = ev.at("/series/count"_json_pointer).get<long>();
    last_seen = Since(Str(ev, "/series/lastObservedTime"_json_pointer), now);
  } else if (count == 0) {
    count = 1;
  }
  std::string interval = first_seen;
  if (count > 1) {
    interval = last_seen + Fmt(" (x%ld over ", count) + first_seen + ")";
  }
  std::string kind = Str(ev, "/involvedObject/kind"_json_pointer);
  // The parameter is an unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string name = Str(ev, "/involvedObject/name"_json_pointer);
  std::string target = name.empty() ? kind : kind + "/" + name;
  return json::array({interval, ev.value("type", ""), ev.value("reason", ""), target, ev.value("message", "")});
}

// Custom resources and CustomResourceDefinitions are taken first; their "Created At" cell is the
// raw timestamp, not an age. The others are chosen by "<group>/<resource>", where the empty core
// group leaves a leading slash, as in "/nodes". A type without a branch of its own gets name and
// age.
Printer PrinterFor(const ResourceType& t) {
  if (!t.builtin || (t.group == "apiextensions.k8s.io" && t.resource == "customresourcedefinitions")) {
    return {{kName,
             {"Created At", "date", "",
              "CreationTimestamp is a timestamp representing the "
              "server time when this object was created."}},
            [](const json& o, Clock::time_point) {
              return json::array(
                  {Str(o, "/metadata/name"_json_pointer), Str(o, "/metadata/creationTimestamp"_json_pointer)});
            }};
  }
  const std::string key = t.group + "/" + t.resource;
  if (key == "/nodes") {
    return {{kName,
             {"Status", "string", "", "The status of the node"},
             {"Roles", "string", "", "The roles of the node"},
             kAge,
             {"Version", "string", "", "Kubelet Version reported by the node."}},
            [](const json& o, Clock::time_point now) {
              return json::array({Str(o, "/metadata/name"_json_pointer), NodeStatus(o), NodeRoles(o), Age(o, now),
                                  Str(o, "/status/nodeInfo/kubeletVersion"_json_pointer)});
            }};
  }
  if (key == "/events") {
    return {{{"Last Seen", "string", "", "Time when last event from this series was observed."},
             {"Type", "string", "", "Type of this event."},
             {"Reason", "string", "",
              "Short, machine understandable string that describes the "
              "reason for the transition into the object's current status."},
             {"Object", "string", "", "The object that this event is about."},
             {"Message", "string", "",
              "A human-readable description of the status of this "
              "operation."}},
            EventRow};
  }
  if (key == "/configmaps") {
    return {
        {kName, {"Data", "string", "", "Data contains the configuration data."}, kAge},
        [](const json& o, Clock::time_point now) {
          return json::array({Str(o, "/metadata/name"_json_pointer), static_cast<int64_t>(DataCount(o)), Age(o, now)});
        }};
  }
  if (key == "/secrets") {
    return {{kName,
             {"Type", "string", "", "The type of the secret"},
             {"Data", "string", "", "The number of entries in the secret"},
             kAge},
            [](const json& o, Clock::time_point now) {
              return json::array({Str(o, "/metadata/name"_json_pointer), o.value("type", "Opaque"),
                                  static_cast<int64_t>(DataCount(o)), Age(o, now)});
            }};
  }
  if (key == "/namespaces") {
    return {{kName, {"Status", "string", "", "The status of the namespace"}, kAge},
            [](const json& o, Clock::time_point now) {
              return json::array(
                  {Str(o, "/metadata/name"_json_pointer), Str(o, "/status/phase"_json_pointer), Age(o, now)});
            }};
  }
  return {{kName, kAge}, [](const json& o, Clock::time_point now) {
            return json::array({Str(o, "/metadata/name"_json_pointer), Age(o, now)});
          }};
}

}  // namespace

// Precision falls as the duration grows: 119 seconds give "119s", 125 give "2m5s", 605 give "10m",
// 200 minutes "3h20m", 50 hours "2d2h" and 800 days "2y70d". A second unit of zero is left out,
// and a year counts as 365 days. One second below zero still prints as "0s"; anything lower is
// "<invalid>".
std::string HumanDuration(std::chrono::seconds d) {
  long seconds = static_cast<long>(d.count());
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60L * 2) return Fmt("%lds", seconds);
  long minutes = seconds / 60;
  if (minutes < 10) {
    long s = seconds % 60;
    return s == 0 ? Fmt("%ldm", minutes) : Fmt("%ldm%lds", minutes, s);
  }
  if (minutes < 60L * 3) return Fmt("%ldm", minutes);
  long hours = minutes / 60;
  if (hours < 8) {
    long m = minutes % 60;
    return m == 0 ? Fmt("%ldh", hours) : Fmt("%ldh%ldm", hours, m);
  }
  if (hours < 48) return Fmt("%ldh", hours);
  if (hours < 24L * 8) {
    long h = hours % 24;
    return h == 0 ? Fmt("%ldd", hours / 24) : Fmt("%ldd%ldh", hours / 24, h);
  }
  if (hours < 24L * 365 * 2) return Fmt("%ldd", hours / 24);
  if (hours < 24L * 365 * 8) {
    long dy = (hours / 24) % 365;
    return dy == 0 ? Fmt("%ldy", hours / 24 / 365) : Fmt("%ldy%ldd", hours / 24 / 365, dy);
  }
  return Fmt("%ldy", hours / 24 / 365);
}

// Reads an RFC 3339 time, drops a fraction of a second and writes *out only on success. %n stores
// how many characters were read but does not count in sscanf's result, hence the 6 for seven
// arguments.
bool ParseTime(const std::string& text, Clock::time_point* out) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return false;
  }
  std::string rest = text.substr(static_cast<size_t>(consumed));
  size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  }
  long offset = 0;
  if (rest.substr(i) == "Z") {
    offset = 0;
  } else {
    int oh = 0, om = 0;
    char sign = 0;
    if (std::sscanf(rest.c_str() + i, "%c%2d:%2d", &sign, &oh, &om) != 3 || (sign != '+' && sign != '-')) {
      return false;
    }
    // The offset is subtracted below to reach UTC: 02:00:00+02:00 has the offset 7200 and becomes
    // 00:00:00Z.
    offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  }
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where mktime
  // would apply the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = timegm(&tm);
  *out = Clock::from_time_t(t - offset);
  return true;
}

json ToTable(const ResourceType& type, const std::vector<json>& objects, const json& list_metadata,
             const std::string& table_api_version, IncludeObject include, Clock::time_point now) {
  Printer p = PrinterFor(type);
  json columns = json::array();
  for (const Column& c : p.columns) {
    columns.push_back(
        {{"name", c.name}, {"type", c.type}, {"format", c.format}, {"description", c.description}, {"priority", 0}});
  }
  // An explicit array makes an empty list come out as [], where a default json value would be
  // null.
  json rows = json::array();
  for (const json& obj : objects) {
    json row = {{"cells", p.row(obj, now)}};
    if (include == IncludeObject::kMetadata) {
      row["object"] = {{"kind", "PartialObjectMetadata"},
                       {"apiVersion", "meta.k8s.io/v1"},
                       {"metadata", obj.value("metadata", json::object())}};
    } else if (include == IncludeObject::kObject) {
      // Built-in list items may lack apiVersion and kind, so both are set from the type. This is
      // done on a copy, since the caller's objects are const.
      json full = obj;
      full["apiVersion"] = type.GroupVersion();
      full["kind"] = type.kind;
      row["object"] = std::move(full);
    }
    rows.push_back(std::move(row));
  }
  return {{"kind", "Table"},
          {"apiVersion", table_api_version},
          {"metadata", list_metadata},
          {"columnDefinitions", columns},
          {"rows", rows}};
}

}  // namespace zorn::testfakes
