/*
 * Turns a message, a level and a map of fields into one line of JSON, plain text or coloured text
 * and writes it to a stream. Logger::Log hands its fields to the shared Sink, whose Write drops
 * entries past the threshold, formats the rest without the lock and takes mu_ just for the output.
 * FormatEntry first renames clashing fields, then renders each value through JSONValue or
 * TextValue. The clock and time zone are read outside the lock, so set them before threads share
 * the sink.
 */
#include "logconfig/logger.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "logconfig/json_text.h"

namespace zorn::logconfig {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// JSON number text: plain for 1e-6 <= |v| < 1e21, else exponent form without a padded exponent.
std::string JSONFloat(double v) {
  // JSON has no number form for NaN or infinity, so these become quoted strings.
  if (std::isnan(v) || std::isinf(v)) return JSONQuote(base::FormatFloat(v, 21));
  double a = std::fabs(v);
  char buf[512];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    size_t n = s.size();
    // to_chars pads the exponent to two digits, so 1e-07 loses its zero and becomes 1e-7. Large
    // values need no such step: they start at 1e+21, which has no padding.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Walks the value itself instead of dumping it whole, so that nested strings get JSONQuote's
// escapes and nested floats JSONFloat's form. Object members keep their parsed order; integers,
// booleans and null go to DumpJSON.
void AppendJSON(std::string& out, const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += JSONQuote(it.key());
        out += ':';
        AppendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      out += JSONQuote(j.get_ref<const std::string&>());
      return;
    case nlohmann::ordered_json::value_t::number_float:
      out += JSONFloat(j.get<double>());
      return;
    default:
      out += DumpJSON(j);
      return;
  }
}

std::string JSONValue(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Error>) {
          return JSONQuote(x.Text());
        } else if constexpr (std::is_same_v<T, EnumValue>) {
          return std::to_string(x.number);
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          // With exceptions off, bad JSON gives a discarded value and is logged as a quoted
          // string. Good JSON is rendered anew instead of copied, which drops line breaks between
          // its tokens and keeps the entry on one line.
          nlohmann::ordered_json j = nlohmann::ordered_json::parse(x.json, nullptr, false);
          if (j.is_discarded()) return JSONQuote(x.json);
          std::string out;
          AppendJSON(out, j);
          return out;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return JSONQuote(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return JSONFloat(x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

std::string TextValue(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Error>) {
          return x.Text();
        } else if constexpr (std::is_same_v<T, EnumValue>) {
          return x.name.empty() ? std::to_string(x.number) : x.name;
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return base::FormatFloat(x, 21);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// Any byte outside the plain set forces quotes, so a space, an equals sign or a byte of a
// non-ASCII character cannot blur where a value ends. An empty string has no such byte and stays
// bare.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

// The fields with keys that clash with the fixed keys renamed.
Fields ResolveClashes(const Fields& fields) {
  if (!fields.count("time") && !fields.count("msg") && !fields.count("level")) return fields;
  Fields out;
  for (const auto& [k, v] : fields) {
    if (k == "time" || k == "msg" || k == "level") {
      // "fields.time" sorts before "time", so when an entry holds both, the renamed value is
      // written second and replaces the other. The same order holds for msg and level.
      out["fields." + k] = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

int LevelColor(Level l) {
  switch (l) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;  // grey
    case Level::kWarning:
      return 33;  // yellow
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;  // red
    default:
      return 34;  // blue
  }
}

// Pads `s` with blanks to `width` characters (code points).
std::string PadRight(std::string_view s, size_t width) {
  // Counting bytes would overcount non-ASCII text: "é" is two bytes in UTF-8 but one code point.
  // Text already at the width or past it is returned uncut.
  size_t count = 0;
  for (std::string_view rest = s; !rest.empty();) {
    size_t w = 0;
    base::DecodeRune(rest, w);
    rest.remove_prefix(w);
    ++count;
  }
  std::string out(s);
  if (count < width) out.append(width - count, ' ');
  return out;
}

}  // namespace

const char* LevelName(Level l) {
  switch (l) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    size_t w = 0;
    char32_t r = base::DecodeRune(s, w);
    // A bad byte is recognised by U+FFFD with width 1. A real U+FFFD in the text is three bytes
    // wide, so it fails this test and is copied unchanged.
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, w));
    }
    s.remove_prefix(w);
  }
  out += '"';
  return out;
}

Sink::Sink(std::ostream* out, Level level, Format format)
    : out_(out), level_(level), format_(format), now_([] { return std::chrono::system_clock::now(); }) {}

std::string Sink::Timestamp(std::chrono::system_clock::time_point tp) const {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  long off = 0;
  switch (zone_) {
    case Zone::kUTC:
      gmtime_r(&t, &tm);
      break;
    case Zone::kFixed: {
      std::time_t shifted = t + offset_;
      gmtime_r(&shifted, &tm);
      off = offset_;
      break;
    }
    case Zone::kLocal:
      localtime_r(&t, &tm);
      off = tm.tm_gmtoff;
      break;
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf);
  if (off == 0) return s + "Z";
  // The sign is printed apart from the magnitude, so both divisions work on a positive number:
  // -19800 gives 5 hours and 1800 / 60 = 30 minutes, printed as -05:30.
  long a = std::labs(off);
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return s + z;
}

std::string Sink::FormatEntry(Level level, std::string_view msg, const Fields& raw_fields,
                              std::chrono::system_clock::time_point t) const {
  const Fields fields = ResolveClashes(raw_fields);
  const std::string ts = Timestamp(t);
  std::string line;
  if (format_ == Format::kJSON) {
    // Every key sorts as bytes; merge the fixed keys into the sorted field keys.
    std::map<std::string, std::string> members;
    for (const auto& [k, v] : fields) members[k] = JSONValue(v);
    // ResolveClashes has already moved fields with the three fixed names, so these assignments add
    // keys and do not overwrite a field's value.
    members["level"] = JSONQuote(LevelName(level));
    members["msg"] = JSONQuote(msg);
    members["time"] = JSONQuote(ts);
    line += '{';
    bool first = true;
    for (const auto& [k, v] : members) {
      if (!first) line += ',';
      first = false;
      line += JSONQuote(k);
      line += ':';
      line += v;
    }
    line += "}\n";
    return line;
  }
  if (format_ == Format::kColor) {
    const int color = LevelColor(level);
    std::string level_text = base::ToLowerASCII(LevelName(level));
    for (char& c : level_text) c = static_cast<char>(c - 'a' + 'A');
    // Cuts the name to four letters: "WARNING" becomes WARN and "ERROR" becomes ERRO. Each level
    // name has at least four, so resize does not pad with NUL bytes.
    level_text.resize(4);
    std::string_view m = msg;
    // A trailing newline would push the padding and fields onto a second line.
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    line += "\x1b[" + std::to_string(color) + "m" + level_text + "\x1b[0m[" + ts + "] " + PadRight(m, 44) + " ";
    for (const auto& [k, v] : fields) {
      line += " \x1b[" + std::to_string(color) + "m" + k + "\x1b[0m=";
      AppendTextValue(line, TextValue(v));
    }
    line += '\n';
    return line;
  }
  line += "time=";
  AppendTextValue(line, ts);
  line += " level=";
  AppendTextValue(line, LevelName(level));
  line += " msg=";
  AppendTextValue(line, msg);
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    AppendTextValue(line, TextValue(v));
  }
  line += '\n';
  return line;
}

void Sink::Write(Level level, std::string_view msg, const Fields& fields) {
  // Lower numbers are more severe. With the threshold at kInfo (4), kWarning (3) passes and kDebug
  // (5) returns before any formatting.
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  std::string line = FormatEntry(level, msg, fields, now_());
  std::lock_guard<std::mutex> lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

Logger::Logger() = default;

Logger Logger::WithField(const std::string& key, FieldValue value) const {
  // The copy has its own field map but shares the sink, so the original logger is unchanged; a key
  // already present takes the new value.
  Logger l = *this;
  l.fields_[key] = std::move(value);
  return l;
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger l = *this;
  for (const auto& [k, v] : fields) l.fields_[k] = v;
  return l;
}

// Uses the same comparison as Sink::Write, so callers can skip building a costly message that
// would be dropped; without a sink it is false.
bool Logger::Enabled(Level l) const { return sink_ && static_cast<int>(l) <= static_cast<int>(sink_->level()); }

void Logger::Log(Level l, std::string_view msg) const {
  if (sink_) sink_->Write(l, msg, fields_);
}

}  // namespace zorn::logconfig
