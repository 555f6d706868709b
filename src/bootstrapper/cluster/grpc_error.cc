#include "bootstrapper/cluster/grpc_error.h"

#include <string>

namespace zorn::bootstrapper::cluster {

namespace {
constexpr int kCodeUnknown = 2;
}

base::Error wrapGRPCError(const base::Error& cause, std::string_view context) {
  const int code = cause.GrpcCode().value_or(kCodeUnknown);
  // A status error gives its status message; a status error wrapped since (or any other error)
  // gives its whole text.
  const bool is_status = cause.GrpcCode().has_value() && cause.Text().rfind("rpc error: code = ", 0) == 0;
  const std::string& message = is_status ? cause.GrpcMessage() : cause.Text();
  return base::GrpcStatusError(code, std::string(context) + ": " + message);
}

}  // namespace zorn::bootstrapper::cluster
