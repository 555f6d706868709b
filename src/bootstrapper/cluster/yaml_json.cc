#include "bootstrapper/cluster/yaml_json.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logconfig/json_text.h"

namespace zorn::bootstrapper::cluster {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 512;
// Aliases are expanded into copies, so a short document can stand for a huge one ("billion
// laughs"): the converted nodes and the text they hold are both bounded, in proportion to the
// input (a document without aliases stays far below) and absolutely.
constexpr size_t kBaseNodes = 1u << 16;
// For an input of 1000 bytes the limits are 65536 + 4 * 1000 = 69536 nodes and 1048576 + 16 * 1000
// = 1064576 text bytes. The absolute node limit takes over from 245760 bytes of input.
constexpr size_t kNodesPerInputByte = 4;
constexpr size_t kMaxNodes = 1u << 20;
constexpr size_t kBaseTextBytes = 1u << 20;
constexpr size_t kTextBytesPerInputByte = 16;
constexpr size_t kMaxTextBytes = 32u << 20;

const std::string kTagPrefix = "tag:yaml.org,2002:";

struct Failure {
  std::string text;
};

class Budget {
 public:
  explicit Budget(size_t input_bytes)
      : max_nodes_(std::min(kMaxNodes, kBaseNodes + kNodesPerInputByte * input_bytes)),
        max_text_bytes_(std::min(kMaxTextBytes, kBaseTextBytes + kTextBytesPerInputByte * input_bytes)) {}
  void Charge(size_t bytes) {
    if (++nodes_ > max_nodes_ || (text_bytes_ += bytes) > max_text_bytes_) throw Failure{"yaml: document is too large"};
  }

 private:
  size_t max_nodes_, max_text_bytes_;
  size_t nodes_ = 0, text_bytes_ = 0;
};

// Go-style integer parsing with base prefixes: 0x, 0o, 0b, or a leading 0 for octal.
std::optional<json> ParseInteger(const std::string& in) {
  if (in.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (in[0] == '+' || in[0] == '-') {
    neg = in[0] == '-';
    i = 1;
  }
  int base = 10;
  if (in.size() - i >= 2 && in[i] == '0') {
    const char p = in[i + 1];
    if (p == 'x' || p == 'X')
      base = 16, i += 2;
    else if (p == 'o' || p == 'O')
      base = 8, i += 2;
    else if (p == 'b' || p == 'B')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  if (i >= in.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    int d = 0;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  if (neg) {
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return json(static_cast<int64_t>(-static_cast<__int128>(v)));
  }
  if (v <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return json(static_cast<int64_t>(v));
  if (v <= std::numeric_limits<uint64_t>::max() && in[0] != '+') return json(static_cast<uint64_t>(v));
  return std::nullopt;
}

// A float as JSON: whole values that fit an integer become integers.
json FloatValue(double f) {
  // The range is half open because -2^63 fits int64 and 2^63 does not; casting a double outside it
  // is undefined. So 1e3 becomes 1000, while 1.5 and 1e19 stay floats.
  if (std::isfinite(f) && std::trunc(f) == f && f >= -9.2233720368547758e18 && f < 9.2233720368547758e18) {
    return json(static_cast<int64_t>(f));
  }
  return json(f);
}

// Whether `in` is a decimal float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? in YAML
// style, \.[0-9]+([eE][-+]?[0-9]+)? otherwise. Scanned, since scalars have no bound on their length.
bool IsFloatText(const std::string& in, bool yaml_style) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < in.size() && in[i] >= '0' && in[i] <= '9') ++i;
    return i - start;
  };
  if (yaml_style && i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
  if (i < in.size() && in[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (!yaml_style || digits() == 0) return false;
    if (i < in.size() && in[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
    ++i;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == in.size();
}

std::optional<double> ParseFloat(const std::string& in, bool yaml_style) {
  if (!IsFloatText(in, yaml_style)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double f = std::strtod(in.c_str(), &end);
  if (end != in.c_str() + in.size()) return std::nullopt;
  if (std::isinf(f)) return std::nullopt;  // out of range: stays text
  return f;
}

enum class Kind { kNull, kBool, kInt, kFloat, kString, kNonFinite };

struct Resolved {
  Kind kind;
  json value;
};

// Types a scalar by its text alone, testing the fixed words before the numbers and falling back to
// string. The words follow YAML 1.1, so a plain `on` or `n` becomes a boolean, as a value and as a
// key.
Resolved ResolvePlain(const std::string& in) {
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return {Kind::kNull, json(nullptr)};
  static constexpr const char* kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr const char* kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue)
    if (in == t) return {Kind::kBool, json(true)};
  for (const char* f : kFalse)
    if (in == f) return {Kind::kBool, json(false)};
  for (const char* s :
       {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"}) {
    if (in == s) return {Kind::kNonFinite, json(in)};
  }
  const char c = in[0];
  if (c == '.') {
    if (auto f = ParseFloat(in, false)) return {Kind::kFloat, FloatValue(*f)};
  } else if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
    // Underscores separate digits: 1_000 becomes 1000. When neither parse succeeds, the text is
    // returned with its underscores. A scalar that begins with a point skips this step.
    std::string plain;
    for (char ch : in)
      if (ch != '_') plain += ch;
    if (auto i = ParseInteger(plain)) return {Kind::kInt, *i};
    if (auto f = ParseFloat(plain, true)) return {Kind::kFloat, FloatValue(*f)};
  }
  return {Kind::kString, json(in)};
}

json ConvertScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". So 8080 in quotes stays a
  // string, and without them becomes a number. Text under !!binary is passed on undecoded.
  if (tag == "!" || tag == kTagPrefix + "str" || tag == kTagPrefix + "binary") return json(text);
  if (tag != "?" && !tag.empty() && tag.rfind(kTagPrefix, 0) != 0) return json(text);  // unknown local tag
  Resolved r = ResolvePlain(text);
  if (r.kind == Kind::kNonFinite) throw Failure{"json: unsupported value: " + text};
  if (tag.rfind(kTagPrefix, 0) == 0) {
    const std::string want = tag.substr(kTagPrefix.size());
    const bool ok = (want == "int" && r.kind == Kind::kInt) ||
                    (want == "float" && (r.kind == Kind::kFloat || r.kind == Kind::kInt)) ||
                    (want == "bool" && r.kind == Kind::kBool) || (want == "null" && r.kind == Kind::kNull) ||
                    (want == "map" || want == "seq" || want == "timestamp");
    // An explicit tag has to agree with the resolved kind: "!!float 3" is accepted and gives 3,
    // "!!int 1.5" fails.
    if (!ok) throw Failure{"yaml: cannot decode !!" + want + " `" + text + "`"};
  }
  return std::move(r.value);
}

std::string KeyText(const YAML::Node& key) {
  if (key.IsNull()) return "null";
  if (!key.IsScalar()) throw Failure{"unsupported map key: only scalar keys can be converted to JSON"};
  // JSON keys are strings, so a typed key is written back as text: 0x10 becomes "16" and yes
  // becomes "true".
  json v = ConvertScalar(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return logconfig::DumpJSON(v);
}

json Convert(const YAML::Node& n, int depth, Budget* budget);

// Fills in the keys `out` lacks, so the caller has to store the mapping's own keys first. In a
// sequence the earlier map wins: merging {a: 1} and {a: 2, b: 3} into {b: 4} gives a = 1, b = 4.
void MergeInto(json* out, const YAML::Node& src, int depth, Budget* budget) {
  auto merge_one = [&](const YAML::Node& m) {
    if (!m.IsMap()) throw Failure{"yaml: map merge requires map or sequence of maps as the value"};
    json v = Convert(m, depth + 1, budget);
    for (auto& [k, val] : v.items()) {
      if (!out->contains(k)) (*out)[k] = val;
    }
  };
  if (src.IsSequence()) {
    for (const auto& m : src) merge_one(m);
  } else {
    merge_one(src);
  }
}

json Convert(const YAML::Node& n, int depth, Budget* budget) {
  // The root is at depth 0, so nodes down to depth 512 are accepted. The limit bounds this
  // recursion's use of the stack.
  if (depth > kMaxDepth) throw Failure{"yaml: exceeded max depth"};
  // Charged on each visit and before the node is converted, so a node reached through ten aliases
  // is paid for ten times.
  budget->Charge(n.IsScalar() ? n.Scalar().size() : 0);
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      return ConvertScalar(n);
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : n) arr.push_back(Convert(item, depth + 1, budget));
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      std::vector<YAML::Node> merges;
      for (const auto& kv : n) {
        // A plain "<<" is set aside until the loop is done, so its position in the mapping does
        // not matter; a quoted one is an ordinary key.
        if (kv.first.IsScalar() && kv.first.Tag() == "?" && kv.first.Scalar() == "<<") {
          merges.push_back(kv.second);
          continue;
        }
        budget->Charge(kv.first.IsScalar() ? kv.first.Scalar().size() : 0);
        // When two keys give the same text, such as 1 and "1", the later value replaces the
        // earlier.
        obj[KeyText(kv.first)] = Convert(kv.second, depth + 1, budget);
      }
      for (const auto& m : merges) MergeInto(&obj, m, depth, budget);
      return obj;
    }
  }
  return json(nullptr);
}

// Only the places where documents start matter when counting them.
class DocumentStarts : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;
  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

struct DocumentCount {
  int count = 0;                       // 0, 1, or 2 for "more than one"
  std::optional<YAML::Mark> stuck_at;  // where the parser stopped making progress
};

// Counts the documents of `text`, up to two. The parser does not always move on at a token that
// cannot start a node (a "," or "]" at the top level): it then reports an empty document at the
// same place over and over, and loading every document would never end and never stop taking
// memory. A document that starts where the previous one started is therefore an error.
DocumentCount CountDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts handler;
  DocumentCount result;
  // Up to three starts are read, so that a stall after one good document is still seen: starts at
  // 0, 5, 5 are reported as stuck, 0, 5, 9 as more than one.
  while (handler.starts.size() < 3 && parser.HandleNextDocument(handler)) {
    const size_t n = handler.starts.size();
    if (n >= 2 && handler.starts[n - 1].pos == handler.starts[n - 2].pos) {
      result.stuck_at = handler.starts[n - 1];
      return result;
    }
  }
  result.count = static_cast<int>(std::min<size_t>(handler.starts.size(), 2));
  return result;
}

}  // namespace

base::Result<nlohmann::json> YAMLToJSON(std::string_view yaml) {
  try {
    const std::string text(yaml);
    // A section is one document; a second one means the text did not parse as intended (a
    // stray "-" line before a mapping, say), so it is refused rather than silently dropped.
    const DocumentCount docs = CountDocuments(text);
    // Tested before the count, which is 0 when the parser got stuck and would pass for an empty
    // section. Marks count from 0, the message from 1.
    if (docs.stuck_at) {
      return base::Errorf("yaml: line %d, column %d: did not find expected node content", docs.stuck_at->line + 1,
                          docs.stuck_at->column + 1);
    }
    if (docs.count == 0) return json(nullptr);
    if (docs.count > 1) return base::Error("yaml: more than one document in a manifest section");
    Budget budget(text.size());
    return Convert(YAML::Load(text), 0, &budget);
  } catch (const Failure& f) {
    return base::Error(f.text);
  } catch (const YAML::Exception& e) {
    return base::Error(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

// Returns a copy of `doc` unchanged once its outline fits. A missing `apiVersion` is accepted,
// while `kind` has to be a string that is not empty: a number reports the wrong type, null or ""
// reports a missing kind.
base::Result<nlohmann::json> DecodeUnstructured(const nlohmann::json& doc) {
  if (doc.is_null()) return base::Error("Object 'Kind' is missing in 'null'");
  if (!doc.is_object()) {
    return base::Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into a Kubernetes object");
  }
  auto kind = doc.find("kind");
  if (kind != doc.end() && !kind->is_string() && !kind->is_null()) return base::Error("kind must be a string");
  auto api = doc.find("apiVersion");
  if (api != doc.end() && !api->is_string() && !api->is_null()) return base::Error("apiVersion must be a string");
  if (kind == doc.end() || !kind->is_string() || kind->get<std::string>().empty()) {
    return base::Error("Object 'Kind' is missing in '" + logconfig::DumpJSON(doc) + "'");
  }
  return doc;
}

}  // namespace zorn::bootstrapper::cluster
