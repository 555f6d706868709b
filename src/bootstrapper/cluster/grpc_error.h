// Turning call failures into gRPC status errors that name the failed operation.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zorn::bootstrapper::cluster {

// A gRPC status error with the cause's status code (Unknown when the cause carries none) whose
// message is `context`, ": " and the cause's status message (its own text when it has no status).
base::Error WrapGRPCError(const base::Error& cause, std::string_view context);

}  // namespace zorn::bootstrapper::cluster
