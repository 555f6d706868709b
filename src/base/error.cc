#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace zorn::base {

Error::Error(std::string message) {
  auto s = std::make_shared<State>();
  s->text = message;
  s->message = std::move(message);
  state_ = std::move(s);
}

Error Error::Canceled() { return Error("context canceled").WithKind(ErrorKind::kCanceled); }

Error Error::DeadlineExceeded() { return Error("context deadline exceeded").WithKind(ErrorKind::kDeadlineExceeded); }

Error Error::Wrap(const Error& cause, std::string_view context) {
  auto s = std::make_shared<State>(*cause.state_);
  s->message = std::string(context);
  s->text = std::string(context) + ": " + cause.Text();
  s->cause = std::make_shared<const Error>(cause);
  return Error(std::move(s));
}

Error Error::WithKubeReason(std::string reason, int http_code) const {
  auto s = std::make_shared<State>(*state_);
  s->kube_reason = std::move(reason);
  s->http_code = http_code;
  return Error(std::move(s));
}

Error Error::WithKind(ErrorKind kind) const {
  auto s = std::make_shared<State>(*state_);
  s->kind = kind;
  return Error(std::move(s));
}

std::string GrpcCodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error GrpcStatusError(int code, std::string message) {
  Error e("rpc error: code = " + GrpcCodeName(code) + " desc = " + message);
  auto s = std::make_shared<Error::State>(*e.state_);
  s->grpc_code = code;
  s->grpc_message = std::move(message);
  if (code == 1) s->kind = ErrorKind::kCanceled;
  if (code == 4) s->kind = ErrorKind::kDeadlineExceeded;
  return Error(std::move(s));
}

static std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

}  // namespace zorn::base
