// The structured logger: entries of a message, a level and named fields, written one per line.
//
// A Logger is a cheap value: a shared output (sink) plus the fixed fields of this logger.
// WithField/WithFields/WithError derive new loggers; the sink serialises writes so each entry
// is one whole line even when several threads log at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zorn::logconfig {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
const char* LevelName(Level l);

// An enum value: written as its number in JSON and as its name in text.
struct EnumValue {
  int64_t number = 0;
  std::string name;
};

// A value already in JSON form (a protobuf message, for payload logging), written raw in JSON
// and as `text` in text lines.
struct RawJSON {
  std::string json;
  std::string text;
};

using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool, base::Error, EnumValue, RawJSON>;
using Fields = std::map<std::string, FieldValue>;

enum class Format { kJSON, kText, kColor };

// Where entries go: an output stream, a threshold, a line format and a clock.
//
// Formats:
//  - kJSON: one JSON object per line with the fields and "level", "msg", "time" in sorted key
//    order; <, > and & are escaped as \u003c, \u003e, \u0026; an error is written as its text, an
//    EnumValue as its number, a RawJSON inline.
//  - kText: time="<RFC 3339>" level=<level> msg=<msg>, then the fields sorted by key, each
//    key=value; a value is quoted (Go %q style) when it holds anything but letters, digits and
//    - . _ / @ ^ +; an empty value is bare; an EnumValue is written as its name.
//  - kColor: the terminal form: coloured four-letter level, [time], the message padded to 44
//    columns, then coloured keys with their values.
// A field named "time", "msg" or "level" is renamed "fields.time" etc. so it cannot clash.
// Timestamps have seconds precision and the local zone offset ("Z" for UTC).
class Sink {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;
  Sink(std::ostream* out, Level level, Format format);
  Level level() const { return level_; }
  Format format() const { return format_; }
  // For golden tests.
  void SetTimeSource(TimeSource t) { now_ = std::move(t); }
  void SetTimeZoneUTC(bool utc) { zone_ = utc ? Zone::kUTC : Zone::kLocal; }
  void SetTimeZoneOffset(int offset_seconds) {
    zone_ = Zone::kFixed;
    offset_ = offset_seconds;
  }
  void Write(Level level, std::string_view msg, const Fields& fields);
  // The line (with its newline) that Write would print at time `t`.
  std::string FormatEntry(Level level, std::string_view msg, const Fields& fields,
                          std::chrono::system_clock::time_point t) const;

 private:
  enum class Zone { kLocal, kUTC, kFixed };
  std::string Timestamp(std::chrono::system_clock::time_point t) const;
  std::ostream* out_;
  Level level_;
  Format format_;
  TimeSource now_;
  Zone zone_ = Zone::kLocal;
  int offset_ = 0;
  std::mutex mu_;
};

// A JSON string literal as this logger writes it (HTML-special characters, U+2028 and U+2029
// escaped; invalid UTF-8 replaced by U+FFFD).
std::string JSONQuote(std::string_view s);

class Logger {
 public:
  // A logger that writes nowhere (for tests and defaults).
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  Logger WithField(const std::string& key, FieldValue value) const;
  Logger WithFields(const Fields& fields) const;
  Logger WithError(const base::Error& err) const { return WithField("error", err); }

  bool Enabled(Level l) const;
  void Log(Level l, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }

  const Fields& fields() const { return fields_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;
  Fields fields_;
};

}  // namespace zorn::logconfig
