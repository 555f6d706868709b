// Running one unary gRPC call under our cancellable context.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "api/call_credentials.h"
#include "base/context.h"
#include "base/error.h"

namespace zorn::api {

// One call's grpc::ClientContext bound to a base::Context: the context's deadline becomes the
// call's deadline, the end of the context cancels the call in progress, and the call presents
// `credentials`. One GRPCCall serves one call.
class GRPCCall {
 public:
  GRPCCall(const base::Context& ctx, const CallCredentials& credentials);
  GRPCCall(const GRPCCall&) = delete;
  GRPCCall& operator=(const GRPCCall&) = delete;
  ~GRPCCall() = default;

  grpc::ClientContext* get() { return &client_; }

  // The error of a failed call: a gRPC status error with the call's code and message. When the
  // call failed because our context ended, the code is Canceled or DeadlineExceeded and the
  // message is the context's own error text.
  base::Error StatusError(const grpc::Status& status) const;

 private:
  base::Context ctx_;
  grpc::ClientContext client_;
  base::DoneRegistration on_done_;  // declared after client_: unregistered before it goes away
};

// The error of a call that was not started because `ctx` had already ended.
base::Error ContextCallError(const base::Error& ctx_err);

// Runs `call(grpc::ClientContext*, Response*) -> grpc::Status` under `ctx`, presenting
// `credentials`.
template <typename Response, typename Call>
base::Result<Response> Invoke(const base::Context& ctx, const CallCredentials& credentials, Call&& call) {
  if (auto err = ctx.Err()) return ContextCallError(*err);
  GRPCCall cc(ctx, credentials);
  Response resp;
  grpc::Status st = call(cc.get(), &resp);
  if (!st.ok()) return cc.StatusError(st);
  return resp;
}

}  // namespace zorn::api
