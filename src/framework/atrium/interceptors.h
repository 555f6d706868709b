// Client interceptors of the management-service connection.
//
// The chain, outermost first:
//   1. call logging: "finished client unary call" once a unary call has finished (warning for
//      Unimplemented, Internal, Unavailable and DataLoss, info otherwise), "finished client
//      streaming call" once a stream has been opened;
//   2. payload logging, only while UnsafeLogPayloads is true (read at each call): request and
//      response messages in their protobuf JSON form (text form in text logs).
// Metadata (the bearer token among it) is never logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/client_interceptor.h>

#include "framework/atrium/settings.h"
#include "logconfig/logger.h"

namespace zorn::framework::atrium {

using InterceptorFactories = std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

InterceptorFactories NewInterceptorFactories(const logconfig::Logger& log, std::shared_ptr<const AtriumConfig> config);

// A message as a log field value: protobuf JSON (lowerCamelCase names, enum names, defaults
// left out, one line) and the one-line text form.
logconfig::RawJSON MessageField(const google::protobuf::Message& message);

// Elapsed time in milliseconds with the precision of a 32-bit float, from whole microseconds.
double ElapsedMilliseconds(std::chrono::steady_clock::duration elapsed);

}  // namespace zorn::framework::atrium
