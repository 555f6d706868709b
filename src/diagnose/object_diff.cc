/*
 * Walks the JSON object a manifest wants and the one the cluster holds side by side and collects
 * the path of each place where they disagree. DifferingFields handles the top level, where the
 * object's kind and the key decide special treatment, and hands each value to a Comparison, whose
 * Compare and CompareMembers call each other down the tree and append to one shared list of paths.
 * A Leaves mode travels down with the recursion and says how two unequal leaves may still match.
 * The walk follows the wanted object, so extra members of the held one are not visited.
 * DescribeDifference turns the finished list into one line of text.
 */
#include "diagnose/object_diff.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "base/strings.h"
#include "diagnose/text.h"
#include "kube/quantity.h"

namespace zorn::diagnose {

namespace {

using nlohmann::json;

// Keys below which Kubernetes keeps quantities.
constexpr std::string_view kQuantityKeys[] = {"resources", "limits",      "requests", "hard",
                                              "capacity",  "allocatable", "storage",  "overhead"};

// Metadata the server sets on every object it stores.
constexpr std::string_view kServerMetadata[] = {"resourceVersion", "uid",           "creationTimestamp",
                                                "generation",      "managedFields", "selfLink"};

// Objects nested deeper than this are not compared (they are a difference at that depth): the
// comparison recurses, and the JSON comes from outside.
constexpr int kMaxDepth = 256;

constexpr size_t kNamedPaths = 5;

// How two leaves that are not equal as written may still mean the same.
enum class Leaves {
  // Plain JSON equality decides. This is also the one mode from which Compare switches to
  // kQuantities.
  kExact,
  kQuantities,  // both read as quantities of equal value
  kEncoded,     // both are Base64 of the same bytes
};

// Returns a pointer into `object`, so it is valid only while that object stays alive and
// unchanged. A missing key and a value that is no object both give nullptr, but a key holding null
// gives a pointer to that null, so callers test for both.
const json* Find(const json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool IsPlainKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The root path is empty, so a first key gets no leading dot: "" and "spec" give "spec", then
// "replicas" gives "spec.replicas". A quoted key follows its parent without a dot.
std::string KeyPath(const std::string& path, const std::string& key) {
  if (!IsPlainKey(key)) return path + "[" + base::Quote(key) + "]";
  return path.empty() ? key : path + "." + key;
}

// Whether `value` sets nothing the server would keep: null, "", 0, false, [], or an object of
// such values.
bool SetsNothing(const json& value, int depth) {
  switch (value.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case json::value_t::boolean:
      return !value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value == 0;
    case json::value_t::array:
      // A list with items sets something even if its items are null or empty: [null] counts, while
      // {"a": null} does not.
      return value.empty();
    case json::value_t::object:
      // Iterating a JSON object yields its member values, and an empty object passes because there
      // is nothing to test. At kMaxDepth the recursion ends and the object counts as setting
      // something.
      return depth < kMaxDepth && std::all_of(value.begin(), value.end(),
                                              [depth](const json& member) { return SetsNothing(member, depth + 1); });
    default:
      return false;
  }
}

std::optional<kube::Quantity> AsQuantity(const json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_number_unsigned()) {
    // Tested before the signed case because is_number_integer is also true for unsigned numbers,
    // and reading one above the int64_t maximum as signed would change its value.
    text = std::to_string(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<int64_t>());
  } else if (value.is_number_float()) {
    text = base::FormatFloat(value.get<double>(), 21);
  } else {
    return std::nullopt;
  }
  auto quantity = kube::Quantity::Parse(text);
  if (!quantity.ok()) return std::nullopt;
  return *quantity;
}

// A string that does not decode matches nothing here, yet two identical undecodable strings still
// count as equal, because SameLeaf tries plain equality first.
bool SameBytes(const json& a, const json& b) {
  if (!a.is_string() || !b.is_string()) return false;
  auto decoded_a = base::Base64Decode(a.get_ref<const std::string&>());
  auto decoded_b = base::Base64Decode(b.get_ref<const std::string&>());
  return decoded_a.ok() && decoded_b.ok() && *decoded_a == *decoded_b;
}

// Two values neither of which is an object or a list.
bool SameLeaf(const json& wanted, const json& held, Leaves leaves) {
  // nlohmann::json compares numbers of different types by value, so 1 and 1.0 already match here
  // in every mode.
  if (wanted == held) return true;
  if (leaves == Leaves::kEncoded) return SameBytes(wanted, held);
  if (leaves != Leaves::kQuantities) return false;
  const auto a = AsQuantity(wanted);
  const auto b = AsQuantity(held);
  return a && b && *a == *b;
}

class Comparison {
 public:
  std::vector<std::string> paths;

  // Compares `wanted`, the value of `key` at `path`, with what the cluster holds there (nullptr:
  // nothing). `leaves`: how a leaf at `path` compares, as the keys above `key` decide it.
  void Compare(const json& wanted, const json* held, const std::string& path, std::string_view key, Leaves leaves,
               int depth) {
    // A wanted null asks for nothing, so it matches whatever the cluster holds, even a set value.
    if (wanted.is_null()) return;
    if (held == nullptr || held->is_null()) {
      if (!SetsNothing(wanted, depth)) Differs(path);
      return;
    }
    // A value at depth 256 is still compared and one at 257 is reported. Nulls and fields not held
    // were settled above, so they never reach this limit.
    if (depth > kMaxDepth) {
      Differs(path);
      return;
    }
    const bool container = wanted.is_object() || wanted.is_array();
    if (!container) {
      if (held->is_object() || held->is_array() || !SameLeaf(wanted, *held, leaves)) Differs(path);
      return;
    }
    if (wanted.is_object() != held->is_object() || wanted.is_array() != held->is_array()) {
      Differs(path);
      return;
    }
    // A quantity key changes the mode for what lies below it, not for a leaf directly at that key:
    // in "limits": {"cpu": "500m"} the cpu value is read as a quantity, while a scalar under such
    // a key keeps the mode it came with. Requiring kExact keeps encoded data from being switched
    // to quantities.
    const bool quantities = leaves == Leaves::kExact && std::find(std::begin(kQuantityKeys), std::end(kQuantityKeys),
                                                                  key) != std::end(kQuantityKeys);
    const Leaves below = quantities ? Leaves::kQuantities : leaves;
    if (wanted.is_object()) {
      CompareMembers(wanted, *held, path, below, depth + 1);
      return;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      const std::string item = path + "[" + std::to_string(i) + "]";
      // Only the first index past the end of the held list is named: five wanted items against two
      // held give the path of item [2] alone. Unlike a missing member, a missing item differs even
      // when the wanted one is null or empty.
      if (i >= held->size()) {
        Differs(item);
        return;
      }
      // The empty key matches no quantity key, so an item keeps the mode its list passed down.
      Compare(wanted[i], &(*held)[i], item, "", below, depth + 1);
    }
  }

  // The members of the objects `wanted` and `held` at `path` but those `skip` names.
  void CompareMembers(const json& wanted, const json& held, const std::string& path, Leaves leaves, int depth,
                      const std::function<bool(const std::string&)>& skip = nullptr) {
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      // The default is an empty std::function, which throws when called, hence the test before the
      // call.
      if (skip && skip(it.key())) continue;
      Compare(it.value(), Find(held, it.key()), KeyPath(path, it.key()), it.key(), leaves, depth);
    }
  }

  // A Secret's stringData against the data the server made of it.
  void CompareStringData(const json& string_data, const json* held_data) {
    const std::string path = "stringData";
    if (!string_data.is_object()) {
      if (!SetsNothing(string_data, 1)) Differs(path);
      return;
    }
    for (auto it = string_data.begin(); it != string_data.end(); ++it) {
      const json& value = it.value();
      // With no data on the held side, each key is treated as not held.
      const json* held = held_data != nullptr ? Find(*held_data, it.key()) : nullptr;
      if (value.is_null()) continue;
      if (held == nullptr || held->is_null()) {
        if (!SetsNothing(value, 2)) Differs(KeyPath(path, it.key()));
        continue;
      }
      if (!value.is_string() || !held->is_string()) {
        Differs(KeyPath(path, it.key()));
        continue;
      }
      // Only the held side is Base64; the wanted one is plain text. A wanted "abc" matches a held
      // "YWJj".
      auto decoded = base::Base64Decode(held->get_ref<const std::string&>());
      if (!decoded.ok() || *decoded != value.get_ref<const std::string&>()) Differs(KeyPath(path, it.key()));
    }
  }

 private:
  void Differs(const std::string& path) { paths.push_back(path.empty() ? "." : path); }
};

}  // namespace

std::vector<std::string> DifferingFields(const json& wanted, const json& held) {
  Comparison comparison;
  // Without an object on both sides there are no members to walk, so the values are compared whole
  // at the empty path, which Differs reports as ".".
  if (!wanted.is_object() || !held.is_object()) {
    comparison.Compare(wanted, &held, "", "", Leaves::kExact, 0);
    return comparison.paths;
  }
  const json* kind = Find(wanted, "kind");
  const bool secret = kind != nullptr && *kind == "Secret";
  const bool config_map = kind != nullptr && *kind == "ConfigMap";
  // Stays nullptr for other kinds, where a stringData key is compared like an ordinary field.
  const json* string_data = secret ? Find(wanted, "stringData") : nullptr;
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    const std::string& key = it.key();
    if (key == "apiVersion" || key == "kind" || key == "status") continue;
    const json& value = it.value();
    const json* held_value = Find(held, key);
    if (secret && key == "stringData") {
      comparison.CompareStringData(value, Find(held, "data"));
      continue;
    }
    const bool encoded = (secret && key == "data") || (config_map && key == "binaryData");
    const Leaves leaves = encoded ? Leaves::kEncoded : Leaves::kExact;
    const std::string path = KeyPath("", key);
    // CompareMembers needs an object on both sides. When the held value is missing or of another
    // type, the branch with Compare below reports the field as one path.
    const bool both_objects = value.is_object() && held_value != nullptr && held_value->is_object();
    if (both_objects && key == "metadata") {
      comparison.CompareMembers(value, *held_value, path, leaves, 2, [](const std::string& member) {
        return std::find(std::begin(kServerMetadata), std::end(kServerMetadata), member) != std::end(kServerMetadata);
      });
    } else if (both_objects && encoded && string_data != nullptr && string_data->is_object()) {
      // A key in both takes stringData's value.
      comparison.CompareMembers(value, *held_value, path, leaves, 2,
                                [string_data](const std::string& member) { return string_data->contains(member); });
    } else {
      comparison.Compare(value, held_value, path, key, leaves, 1);
    }
  }
  return comparison.paths;
}

std::string DescribeDifference(const std::vector<std::string>& paths) {
  if (paths.empty()) return "the same";
  // Taking the smaller number keeps the iterator range inside the list when there are fewer paths
  // than the limit.
  const size_t named = std::min(paths.size(), kNamedPaths);
  std::string text =
      "differs in: " +
      JoinText(std::vector<std::string>(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(named)), ", ");
  if (paths.size() > named) text += " and " + std::to_string(paths.size() - named) + " more";
  return text;
}

}  // namespace zorn::diagnose
