/*
 * Sends gRPC's process-wide log output to a structured logger. RouteGRPCLog stores the destination
 * and installs a callback; each message then passes through WriteGRPCLogEntry, which copies the
 * destination under a lock, checks the level, masks credentials and writes the entry. The
 * destination is shared by all threads and may be replaced at any time.
 */
#include "framework/atrium/grpc_log.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace zorn::framework::atrium {
namespace {

// The destination. Never destroyed: gRPC's threads may log while the process exits.
struct Route {
  std::mutex mu;
  std::shared_ptr<const logconfig::Logger> log;
};

Route& TheRoute() {
  static Route* route = new Route;
  return *route;
}

void LogFunction(gpr_log_func_args* args) {
  if (args != nullptr) WriteGRPCLogEntry(*args);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string BaseName(const char* file) {
  if (file == nullptr) return "";
  const char* slash = std::strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

// Where the value after a credential marker at `pos` of `lower` starts, or npos when the text
// at `pos` is not a marker.
size_t ValueStart(const std::string& lower, size_t pos) {
  static constexpr std::string_view kBearer = "bearer";
  static constexpr std::string_view kAuthorization = "authorization";
  if (lower.compare(pos, kBearer.size(), kBearer) == 0) {
    size_t i = pos + kBearer.size();
    // Without a blank the word is just part of a longer one, as in "bearertoken".
    if (i >= lower.size() || !IsBlank(lower[i])) return std::string::npos;
    while (i < lower.size() && IsBlank(lower[i])) ++i;
    return i;
  }
  if (lower.compare(pos, kAuthorization.size(), kAuthorization) == 0) {
    size_t i = pos + kAuthorization.size();
    while (i < lower.size() && (IsBlank(lower[i]) || lower[i] == '"' || lower[i] == '\'')) ++i;
    if (i >= lower.size() || (lower[i] != ':' && lower[i] != '=')) return std::string::npos;
    ++i;
    while (i < lower.size() && (IsBlank(lower[i]) || lower[i] == '"' || lower[i] == '\'')) ++i;
    return i;
  }
  return std::string::npos;
}

}  // namespace

logconfig::Level GRPCLogLevel(gpr_log_severity severity) {
  return severity == GPR_LOG_SEVERITY_ERROR ? logconfig::Level::kError : logconfig::Level::kDebug;
}

// Scans a lower-case copy but cuts from the original, which works because ASCII lowering keeps
// every position. "authorization: Bearer abc" matches at 0, its value starts at 15, and the result
// is "authorization: xxxxx".
std::string RedactCredentials(std::string_view text) {
  const std::string lower = base::ToLowerASCII(text);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = ValueStart(lower, pos);
    if (start == std::string::npos) {
      ++pos;
      continue;
    }
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(copied, start - copied));
    out += "xxxxx";
    // Resumes at the line break, which is therefore kept, and later lines are scanned as well.
    copied = pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

void WriteGRPCLogEntry(const gpr_log_func_args& args) {
  std::shared_ptr<const logconfig::Logger> log;
  {
    Route& route = TheRoute();
    std::lock_guard<std::mutex> lock(route.mu);
    // Only the pointer is copied under the lock; the copy keeps the logger alive if RouteGRPCLog
    // replaces it during the write.
    log = route.log;
  }
  if (!log) return;
  logconfig::Level level = GRPCLogLevel(args.severity);
  // Tested before the text is scanned, so suppressed messages cost little.
  if (!log->Enabled(level)) return;
  std::string message = RedactCredentials(args.message != nullptr ? args.message : "");
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  log->WithField("grpc.source", BaseName(args.file) + ":" + std::to_string(args.line)).Log(level, message);
}

void RouteGRPCLog(const logconfig::Logger& log) {
  auto routed = std::make_shared<const logconfig::Logger>(log.WithField("component", std::string(kGRPCLogComponent)));
  bool debug = routed->Enabled(logconfig::Level::kDebug);
  {
    Route& route = TheRoute();
    std::lock_guard<std::mutex> lock(route.mu);
    route.log = std::move(routed);
  }
  // Chosen from the logger's level at the time of this call. The destination is already stored, so
  // the callback finds a logger from its first message on.
  gpr_set_log_verbosity(debug ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(LogFunction);
}

}  // namespace zorn::framework::atrium
