/*
 * Builds immutable error values and maps gRPC, HTTP and Kubernetes failures onto one set of codes.
 * Each function that derives an error copies the shared state, changes the copy and puts it into a
 * new handle, so existing errors are unaffected. The Kubernetes mapping tries the reason first and
 * falls back on the HTTP table. The printf helpers share one formatter that measures before it
 * writes.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace zorn::base {

Error::Error(std::string message) {
  auto s = std::make_shared<State>();
  s->text = message;
  s->message = std::move(message);
  state_ = std::move(s);
}

Error Error::Canceled() { return Error("context canceled").WithCode(ErrorCode::kCanceled); }

Error Error::DeadlineExceeded() { return Error("context deadline exceeded").WithCode(ErrorCode::kDeadlineExceeded); }

Error Error::Wrap(const Error& cause, std::string_view context) {
  // Starting from a copy of the cause's state carries its code, gRPC status and Kubernetes reason
  // along. The three fields set next replace the cause's own: wrapping "x" in "read" gives message
  // "read" and text "read: x".
  auto s = std::make_shared<State>(*cause.state_);
  s->message = std::string(context);
  s->text = std::string(context) + ": " + cause.Text();
  s->cause = std::make_shared<const Error>(cause);
  return Error(std::move(s));
}

Error Error::WithKubeReason(std::string reason, int http_code) const {
  auto s = std::make_shared<State>(*state_);
  // The code is worked out before the reason is moved away.
  s->code = CodeOfKubeFailure(reason, http_code);
  s->kube_reason = std::move(reason);
  s->http_code = http_code;
  return Error(std::move(s));
}

Error Error::WithCode(ErrorCode code) const {
  auto s = std::make_shared<State>(*state_);
  s->code = code;
  return Error(std::move(s));
}

ErrorCode CodeOfGRPCStatus(int grpc_code) {
  const int last = static_cast<int>(ErrorCode::kUnauthenticated);
  // The range check comes before the cast, so 17 gives kUnknown, and so does 100, although
  // kNoKindMatch has that value.
  return grpc_code >= 0 && grpc_code <= last ? static_cast<ErrorCode>(grpc_code) : ErrorCode::kUnknown;
}

ErrorCode CodeOfHTTPStatus(long http_code) {  // NOLINT(runtime/int): as http::Response holds it
  static constexpr std::pair<long, ErrorCode> kHTTPStatuses[] = {
      // NOLINT(runtime/int)
      {400, ErrorCode::kInvalidArgument}, {401, ErrorCode::kUnauthenticated},  {403, ErrorCode::kPermissionDenied},
      {404, ErrorCode::kNotFound},        {409, ErrorCode::kAborted},          {429, ErrorCode::kResourceExhausted},
      {499, ErrorCode::kCanceled},        {500, ErrorCode::kInternal},         {501, ErrorCode::kUnimplemented},
      {503, ErrorCode::kUnavailable},     {504, ErrorCode::kDeadlineExceeded},
  };
  for (const auto& [status, code] : kHTTPStatuses) {
    if (http_code == status) return code;
  }
  return ErrorCode::kUnknown;
}

ErrorCode CodeOfKubeFailure(std::string_view reason, int http_code) {
  // The reasons of the Kubernetes API that name a condition; "Conflict" and "AlreadyExists" share
  // 409, and a timeout may come as 500 or 504.
  static constexpr std::pair<std::string_view, ErrorCode> kReasons[] = {
      {"NotFound", ErrorCode::kNotFound},
      {"AlreadyExists", ErrorCode::kAlreadyExists},
      {"Conflict", ErrorCode::kAborted},
      {"Forbidden", ErrorCode::kPermissionDenied},
      {"Unauthorized", ErrorCode::kUnauthenticated},
      {"Invalid", ErrorCode::kInvalidArgument},
      {"BadRequest", ErrorCode::kInvalidArgument},
      {"TooManyRequests", ErrorCode::kResourceExhausted},
      {"RequestEntityTooLarge", ErrorCode::kResourceExhausted},
      {"MethodNotAllowed", ErrorCode::kUnimplemented},
      {"Timeout", ErrorCode::kDeadlineExceeded},
      {"ServerTimeout", ErrorCode::kDeadlineExceeded},
      {"ServiceUnavailable", ErrorCode::kUnavailable},
      {"InternalError", ErrorCode::kInternal},
  };
  for (const auto& [name, code] : kReasons) {
    if (reason == name) return code;
  }
  // An empty or unlisted reason is decided by the status: with 404 it gives kNotFound, with 410
  // kUnknown.
  return CodeOfHTTPStatus(http_code);
}

std::string GRPCCodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The names are indexed by code, so their order must follow the numbers of ErrorCode. 17 is past
  // the end and gives "Code(17)".
  if (code >= 0 && code < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error GRPCStatusError(int code, std::string message) {
  // Code 5 with "no key" gives "rpc error: code = NotFound desc = no key". Text() and Message()
  // both hold this full line, while GRPCMessage() holds "no key" alone. The message is still
  // needed here, so it is moved later.
  Error e("rpc error: code = " + GRPCCodeName(code) + " desc = " + message);
  auto s = std::make_shared<Error::State>(*e.state_);
  s->code = CodeOfGRPCStatus(code);
  // Keeps the raw number even when the mapped code is kUnknown.
  s->grpc_code = code;
  s->grpc_message = std::move(message);
  return Error(std::move(s));
}

static std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring call uses up its argument list, so it gets a copy and ap stays fresh for the
  // writing call.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // Covers both an empty result and a formatting error, which is negative; either gives an empty
  // string.
  if (n <= 0) return std::string();
  // One extra byte takes the terminating null that vsnprintf writes: for "ab", n is 2, the buffer
  // 3, and the resize drops the null again.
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
