#include "bootstrapper/cluster/grpc_error.h"

#include <string>

namespace zorn::bootstrapper::cluster {

base::Error WrapGRPCError(const base::Error& cause, std::string_view context) {
  const int code = cause.GRPCCode().value_or(static_cast<int>(base::ErrorCode::kUnknown));
  // A status error gives its status message; a status error wrapped since (or any other error)
  // gives its whole text. A gRPC code is set only on status errors, which have no cause of their
  // own: a code on an error with a cause came up from a status error through a wrap.
  const bool is_status = cause.GRPCCode().has_value() && cause.Cause() == nullptr;
  const std::string& message = is_status ? cause.GRPCMessage() : cause.Text();
  return base::GRPCStatusError(code, std::string(context) + ": " + message);
}

}  // namespace zorn::bootstrapper::cluster
