/*
 * Ties one gRPC call to a context and turns its failed status into an error. The constructor sets
 * deadline and credentials, so it must finish before the call starts; StatusError then reads the
 * context again.
 */
#include "api/call.h"

#include <chrono>

namespace zorn::api {

GRPCCall::GRPCCall(const base::Context& ctx, const CallCredentials& credentials) : ctx_(ctx) {
  if (auto deadline = ctx.Deadline()) {
    // The deadline is on base::Clock and gRPC takes system time, so the remainder is carried over:
    // 5 s left becomes system now plus 5 s.
    auto left = *deadline - base::Clock::now();
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  credentials.ApplyTo(client_);
  on_done_ = ctx.OnDone([this] { client_.TryCancel(); });
}

base::Error GRPCCall::StatusError(const grpc::Status& status) const {
  // The call's deadline came from our context: report it as the context's own failure even when
  // gRPC's timer fired a moment before the context's.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx_.Deadline()) {
    return ContextCallError(base::Error::DeadlineExceeded());
  }
  // Other codes, such as UNAVAILABLE, pass through even after the context has ended.
  if (auto err = ctx_.Err()) {
    if (status.error_code() == grpc::StatusCode::CANCELLED ||
        status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      return ContextCallError(*err);
    }
  }
  return base::GRPCStatusError(static_cast<int>(status.error_code()), status.error_message());
}

base::Error ContextCallError(const base::Error& ctx_err) {
  int code = ctx_err.IsDeadlineExceeded() ? static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)
                                          : static_cast<int>(grpc::StatusCode::CANCELLED);
  return base::GRPCStatusError(code, ctx_err.Text());
}

}  // namespace zorn::api
