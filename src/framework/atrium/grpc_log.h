// The gRPC library's own log output, routed into the structured log.
//
// gRPC writes its diagnostics (handshake failures, assertion texts, tracer output) through one
// process-wide log function that prints to standard error unless replaced. RouteGRPCLog replaces
// it: every message becomes one entry of the given logger with "component" = "grpc" and
// "grpc.source" = "<file>:<line>"; gRPC's ERROR severity is written at error level, INFO and
// DEBUG at debug level. Authorization values in a message are replaced by "xxxxx".
//
// The library's verbosity is set with the routing (DEBUG when the logger writes debug entries,
// ERROR otherwise), which also keeps the GRPC_VERBOSITY environment variable from taking effect.
#pragma once

#include <string>
#include <string_view>

#include <grpc/support/log.h>

#include "logconfig/logger.h"

namespace zorn::framework::atrium {

inline constexpr const char* kGRPCLogComponent = "grpc";

// Installs the routing with `log` as the destination ("component" replaced). Call it before
// anything initialises gRPC; a later call changes the destination. Messages are written from
// whichever thread gRPC logs on.
void RouteGRPCLog(const logconfig::Logger& log);

// Our level for a gRPC severity.
logconfig::Level GRPCLogLevel(gpr_log_severity severity);

// `text` with every credential value replaced by "xxxxx": the rest of the line after "Bearer "
// (any case, one or more blanks) and after an "authorization" name followed by ":" or "="
// (quotes and blanks around them allowed), "proxy-authorization" included.
std::string RedactCredentials(std::string_view text);

// The entry one gRPC message becomes, written to the routed logger (for tests: the same path as
// the installed log function).
void WriteGRPCLogEntry(const gpr_log_func_args& args);

}  // namespace zorn::framework::atrium
