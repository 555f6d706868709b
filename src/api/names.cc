/*
 * Checks cluster names, object names, labels and annotations, and returns the text of the first
 * failure, or nothing when the input passes. Names are decoded as Unicode characters, so
 * lower-case letters beyond ASCII can pass, while label and annotation keys and label values are
 * held to ASCII. Keys are split at the slash and their prefix and name parts judged separately.
 * Length is tested before content, so an overlong input gets the length message.
 */
#include "api/names.h"

#include <vector>

#include "api/unicode.h"

namespace zorn::api::names {

namespace {

// The byte limits are compared with size(), so a letter of two bytes in UTF-8 counts twice. Each
// limit is inclusive: 195 bytes pass and 196 fail.
constexpr size_t kMaxClusterNameBytes = 195;
constexpr size_t kMaxNameBytes = 63;
constexpr size_t kMaxPairs = 128;
constexpr size_t kMaxPrefixBytes = 253;
constexpr size_t kMaxNamePartBytes = 63;
constexpr const char* kExampleKey = "example.com/MyName";

bool IsLowerOrDigit(char32_t c) { return unicode::IsLower(c) || unicode::IsDigit(c); }

// Walks the characters of `name`; an edge character is one that starts at the first or the last
// byte. Returns the first failure.
template <typename EdgeOk, typename InnerOk>
Text CheckChars(std::string_view name, EdgeOk edge_ok, InnerOk inner_ok, const char* edge_text,
                const char* inner_text) {
  size_t i = 0;
  while (i < name.size()) {
    auto d = unicode::DecodeRune(name.substr(i));
    // A last character of several bytes starts before size() - 1, so inner_ok judges it and a
    // failure gives inner_text. In a three-byte name made of "a" and a two-byte letter, that
    // letter starts at 1, not 2.
    bool edge = i == 0 || i == name.size() - 1;
    if (edge) {
      if (!edge_ok(d.rune)) return std::string(edge_text);
    } else if (!inner_ok(d.rune)) {
      return std::string(inner_text);
    }
    i += d.width;
  }
  return std::nullopt;
}

// Written as explicit ranges so that the locale has no say; bytes of non-ASCII characters fall
// outside all three.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[[:alnum:]]([[:alnum:]._-]*[[:alnum:]])*$
bool IsNamePart(std::string_view s) {
  // The empty test must come first, since front() and back() need at least one character.
  if (s.empty() || !IsAsciiAlnum(s.front()) || !IsAsciiAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Labels of at least two characters, joined by single dots, each starting and ending with an
// ASCII letter or digit and holding only letters, digits and '-'.
bool IsPrefix(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The size test also catches empty labels from a leading, trailing or double dot, and protects
    // front() and back(). "example.com" passes as "example" and "com"; "a.com" fails on its first
    // label.
    if (label.size() < 2 || !IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Keeps empty parts and returns at least one: "" gives one empty part, "a/" gives "a" and "". The
// views point into s, so they must not outlive its characters.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// `kind` is "label" or "annotation".
Text CheckKey(std::string_view key, const std::string& kind) {
  auto parts = SplitSlash(key);
  // Safe on an empty key, because SplitSlash never returns an empty list. Without a slash the
  // whole key is the name part.
  std::string_view name = parts.back();
  // More than one slash ends up here, even side by side: "a//b" has three parts.
  if (parts.size() > 2) {
    return "a YARROW " + kind +
           " key must consist of alphanumeric characters, '_', '-' or '.' and must start and end with an "
           "alphanumeric character with an optional DNS subdomain prefix and '/' (e.g. '" +
           kExampleKey + "')";
  }
  if (parts.size() == 2) {
    std::string_view prefix = parts[0];
    // A key such as "/x" splits into "" and "x" and is refused here, while "x" alone is accepted
    // without a prefix.
    if (prefix.empty()) {
      return "the prefix part of a YARROW " + kind + " key cannot be empty if a slash (/) is present";
    }
    if (prefix.size() > kMaxPrefixBytes) {
      return "the prefix part of a YARROW " + kind + " key cannot be more than " + std::to_string(kMaxPrefixBytes) +
             " characters";
    }
    if (!IsPrefix(prefix)) {
      return "the prefix part of a YARROW " + kind +
             " key must consist of lower case alphanumeric characters, '-' or '.', and must start and end with "
             "an alphanumeric character";
    }
  }
  // Reached by the empty key and by one that ends in its slash, such as "example.com/".
  if (name.empty()) return "the name part of a YARROW " + kind + " key cannot be empty";
  if (name.size() > kMaxNamePartBytes) {
    return "the name part of a YARROW " + kind + " key cannot be more than " + std::to_string(kMaxNamePartBytes) +
           " characters";
  }
  if (!IsNamePart(name)) {
    return "the name part of a YARROW " + kind +
           " key must consist of lower case alphanumeric characters, '_', '-' or '.', and must start and end with "
           "an alphanumeric character";
  }
  return std::nullopt;
}

Text CheckLabelValue(std::string_view value) {
  if (value.size() > kMaxNamePartBytes) {
    return "a YARROW label value cannot be more than " + std::to_string(kMaxNamePartBytes) + " characters";
  }
  // An empty value is refused here as well, since IsNamePart needs at least one character.
  if (!IsNamePart(value)) {
    return std::string(
        "a YARROW label value must consist of lower case alphanumeric characters, '_', '-' or '.', and must start "
        "and end with an alphanumeric character");
  }
  return std::nullopt;
}

}  // namespace

Text CheckClusterNameOptional(std::string_view name) {
  // Empty means the name was not given, which is allowed; a caller that requires a name must test
  // for that itself.
  if (name.empty()) return std::nullopt;
  if (name.size() > kMaxClusterNameBytes) {
    return "a cluster name cannot be longer than " + std::to_string(kMaxClusterNameBytes) + " characters";
  }
  return CheckChars(
      name, IsLowerOrDigit, [](char32_t c) { return IsLowerOrDigit(c) || c == '-' || c == '.'; },
      "only alphanumeric characters are allowed at start and end of cluster name",
      "only alphanumeric characters, '-' and '.' are allowed in cluster name");
}

Text CheckNameOptional(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.size() > kMaxNameBytes) {
    return "a name cannot be longer than " + std::to_string(kMaxNameBytes) + " characters";
  }
  // The same walk as for cluster names, but without '.': "a-b" passes, "a.b" gets the second
  // message and "-a" the first.
  return CheckChars(
      name, IsLowerOrDigit, [](char32_t c) { return IsLowerOrDigit(c) || c == '-'; },
      "only alphanumeric characters are allowed at start and end of name",
      "only alphanumeric characters and '-' are allowed in name");
}

Text CheckLabels(const std::map<std::string, std::string>& labels) {
  if (labels.size() > kMaxPairs) {
    return "YARROW labels cannot be more than " + std::to_string(kMaxPairs) + " pairs";
  }
  // The map is sorted by key, so with several bad pairs the one with the smallest key is reported,
  // and its key before its value.
  for (const auto& [k, v] : labels) {
    if (auto t = CheckKey(k, "label")) return t;
    if (auto t = CheckLabelValue(v)) return t;
  }
  return std::nullopt;
}

Text CheckAnnotations(const std::map<std::string, std::string>& annotations) {
  if (annotations.size() > kMaxPairs) {
    return "YARROW annotations cannot contain more than " + std::to_string(kMaxPairs) + " pairs";
  }
  // Only keys are checked; annotation values may hold any text of any length.
  for (const auto& [k, v] : annotations) {
    if (auto t = CheckKey(k, "annotation")) return t;
  }
  return std::nullopt;
}

}  // namespace zorn::api::names
