// Running one unary gRPC call under our cancellable context.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "base/context.h"
#include "base/error.h"
#include "api/metadata.h"

namespace zorn::api {

// A grpc::ClientContext bound to a base::Context: the context's deadline becomes the call's
// deadline, the end of the context cancels the call in progress, and the context's outgoing
// metadata (api/metadata.h) is sent with the request. One CallContext serves one call.
class CallContext {
 public:
  explicit CallContext(const base::Context& ctx);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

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

// The error of a call that was not started because its outgoing metadata cannot be sent.
base::Error InvalidMetadataError(const base::Error& cause);

// Runs `call(grpc::ClientContext*, Response*) -> grpc::Status` under `ctx`.
template <typename Response, typename Call>
base::Result<Response> Invoke(const base::Context& ctx, Call&& call) {
  if (auto err = ctx.Err()) return ContextCallError(*err);
  // gRPC aborts on metadata it cannot send; such a call fails here instead.
  if (const Metadata* md = OutgoingMetadata(ctx); md != nullptr) {
    if (base::Status st = CheckMetadata(*md); !st.ok()) return InvalidMetadataError(st.error());
  }
  CallContext cc(ctx);
  Response resp;
  grpc::Status st = call(cc.get(), &resp);
  if (!st.ok()) return cc.StatusError(st);
  return resp;
}

}  // namespace zorn::api
