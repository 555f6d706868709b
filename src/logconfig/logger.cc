#include "logconfig/logger.h"

#include <ctime>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zorn::logconfig {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Sink::Sink(std::ostream* out, Level level, Format format)
    : out_(out), level_(level), format_(format), now_([] { return std::chrono::system_clock::now(); }) {}

static std::string RFC3339(std::chrono::system_clock::time_point tp, bool utc) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm); else localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = utc ? 0 : tm.tm_gmtoff;
  std::string s(buf);
  if (off == 0) return s + "Z";
  char z[16];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return s + z;
}

static nlohmann::json ToJSON(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Error>) return x.Text();
        else if constexpr (std::is_same_v<T, EnumValue>) return x.number;
        else if constexpr (std::is_same_v<T, RawJSON>) return nlohmann::json::parse(x.json, nullptr, false);
        else return x;
      },
      v);
}

static std::string ToText(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, base::Error>) return x.Text();
        else if constexpr (std::is_same_v<T, EnumValue>) return x.name.empty() ? std::to_string(x.number) : x.name;
        else if constexpr (std::is_same_v<T, RawJSON>) return x.text;
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else {
          std::ostringstream o;
          o << x;
          return o.str();
        }
      },
      v);
}

std::string Sink::FormatEntry(Level level, std::string_view msg, const Fields& fields) const {
  std::string ts = RFC3339(now_(), utc_);
  if (format_ == Format::kJSON) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : fields) j[k] = ToJSON(v);
    j["level"] = LevelName(level);
    j["msg"] = std::string(msg);
    j["time"] = ts;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::string line = "time=\"" + ts + "\" level=" + LevelName(level) + " msg=" + nlohmann::json(std::string(msg)).dump();
  for (const auto& [k, v] : fields) line += " " + k + "=" + ToText(v);
  return line + "\n";
}

void Sink::Write(Level level, std::string_view msg, const Fields& fields) {
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  std::string line = FormatEntry(level, msg, fields);
  std::lock_guard<std::mutex> lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

Logger::Logger() = default;

Logger Logger::WithField(const std::string& key, FieldValue value) const {
  Logger l = *this;
  l.fields_[key] = std::move(value);
  return l;
}

Logger Logger::WithFields(const Fields& fields) const {
  Logger l = *this;
  for (const auto& [k, v] : fields) l.fields_[k] = v;
  return l;
}

bool Logger::Enabled(Level l) const {
  return sink_ && static_cast<int>(l) <= static_cast<int>(sink_->level());
}

void Logger::Log(Level l, std::string_view msg) const {
  if (sink_) sink_->Write(l, msg, fields_);
}

}  // namespace zorn::logconfig
