// Error values and the result type shared by every module.
//
// An Error carries the user-visible text (the wrapped chain "context: cause"), the chain of causes,
// and one code, the condition callers test for (cancellation, deadline, not found, a gRPC status,
// ...). A failure of a gRPC call keeps its status message, a failure of the Kubernetes API its
// reason and HTTP code, for the texts that quote them. Errors are immutable and cheap to copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorn::base {

// What went wrong, as far as a caller decides anything by it. The canonical codes have gRPC's
// numbers; the codes after them name conditions of our own that none of those fits.
enum class ErrorCode {
  kOk = 0,
  kCanceled = 1,  // "context canceled"
  kUnknown = 2,   // nothing a caller tests for: the code of an error built from a text
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,  // "context deadline exceeded"
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,  // a conflict: the object changed since it was read
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
  kNoKindMatch = 100,  // the API server serves no resource of an object's kind (yet)
};

// The code of a gRPC status code (numeric, as grpc::StatusCode); kUnknown for a number gRPC does
// not define.
ErrorCode CodeOfGRPCStatus(int grpc_code);

// The code of an HTTP status, as HTTP APIs map theirs onto gRPC's codes (400 kInvalidArgument, 401
// kUnauthenticated, 403 kPermissionDenied, 404 kNotFound, 409 kAborted, 429 kResourceExhausted,
// 499 kCanceled, 500 kInternal, 501 kUnimplemented, 503 kUnavailable, 504 kDeadlineExceeded);
// kUnknown for any other status.
ErrorCode CodeOfHTTPStatus(long http_code);  // NOLINT(runtime/int)

// The code of a Kubernetes API failure: by its Status reason where the reason names a condition,
// else by its HTTP status code (CodeOfHTTPStatus).
ErrorCode CodeOfKubeFailure(std::string_view reason, int http_code);

class Error {
 public:
  // A leaf error with a fixed message.
  explicit Error(std::string message);

  static Error Canceled();
  static Error DeadlineExceeded();

  // A new error whose text is `context + ": " + cause.Text()`. The cause's code, gRPC status and
  // Kubernetes reason are carried over, so callers can test them through any number of wraps.
  static Error Wrap(const Error& cause, std::string_view context);
  Error Wrapped(std::string_view context) const { return Wrap(*this, context); }

  const std::string& Text() const { return state_->text; }
  const std::string& Message() const { return state_->message; }  // own message without cause
  const Error* Cause() const { return state_->cause.get(); }
  ErrorCode Code() const { return state_->code; }
  bool IsCanceled() const { return state_->code == ErrorCode::kCanceled; }
  bool IsDeadlineExceeded() const { return state_->code == ErrorCode::kDeadlineExceeded; }
  bool IsContextError() const { return IsCanceled() || IsDeadlineExceeded(); }

  // The gRPC status code (numeric, as grpc::StatusCode) when the failure is a gRPC status (see
  // GRPCStatusError), kept through wraps; nothing for any other failure.
  std::optional<int> GRPCCode() const { return state_->grpc_code; }
  // The status message of a gRPC status error (see GRPCStatusError); empty otherwise.
  const std::string& GRPCMessage() const { return state_->grpc_message; }

  // Kubernetes API failure: the Status object's reason ("NotFound", "AlreadyExists", ...) and
  // HTTP code; the code becomes CodeOfKubeFailure(reason, http_code).
  const std::string& KubeReason() const { return state_->kube_reason; }
  int HTTPCode() const { return state_->http_code; }
  Error WithKubeReason(std::string reason, int http_code) const;

  Error WithCode(ErrorCode code) const;

 private:
  struct State {
    std::string text;
    std::string message;
    std::shared_ptr<const Error> cause;
    ErrorCode code = ErrorCode::kUnknown;
    std::optional<int> grpc_code;
    std::string grpc_message;
    std::string kube_reason;
    int http_code = 0;
  };
  friend Error GRPCStatusError(int code, std::string message);
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// The name of a gRPC status code as gRPC spells it ("OK", "Canceled", "Unknown", ...,
// "Unauthenticated"); a number without a name is written "Code(N)".
std::string GRPCCodeName(int code);

// A gRPC status error: text "rpc error: code = <name> desc = <message>", Code() =
// CodeOfGRPCStatus(code), GRPCCode() = code, GRPCMessage() = message.
Error GRPCStatusError(int code, std::string message);

// printf-style formatting into a std::string (%s takes const char*).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shorthand for a leaf error built from a printf format.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace zorn::base
