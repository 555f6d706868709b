#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorn::base {
namespace {

TEST(ErrorTest, WrapBuildsChainAndKeepsAttributes) {
  Error leaf = Error("configmaps \"stack-config\" not found").WithKubeReason("NotFound", 404);
  Error e = leaf.Wrapped("getting agent details").Wrapped("failed to discover cluster metadata context");
  EXPECT_EQ(e.Text(),
            "failed to discover cluster metadata context: getting agent details: "
            "configmaps \"stack-config\" not found");
  EXPECT_EQ(e.KubeReason(), "NotFound");
  EXPECT_EQ(e.HTTPCode(), 404);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "getting agent details: configmaps \"stack-config\" not found");
  EXPECT_EQ(Errorf("%s is mandatory proxy setting", "http-url").Text(), "http-url is mandatory proxy setting");
}

TEST(ErrorTest, GRPCStatusErrorText) {
  Error e = GRPCStatusError(14, "connection refused");
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(e.GRPCCode(), 14);
  EXPECT_EQ(e.GRPCMessage(), "connection refused");
  EXPECT_EQ(GRPCStatusError(16, "x").Text(), "rpc error: code = Unauthenticated desc = x");
  EXPECT_EQ(GRPCCodeName(42), "Code(42)");
}

TEST(ResultTest, ValueOrError) {
  // A Result is built implicitly from a value or from an Error, which lets a function return
  // either one directly.
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
}

TEST(ErrorCodeTest, GRPCStatusesKeepTheirNumberAndName) {
  struct Case {
    int grpc_code;
    ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, ErrorCode::kOk, "rpc error: code = OK desc = m"},
      {1, ErrorCode::kCanceled, "rpc error: code = Canceled desc = m"},
      {4, ErrorCode::kDeadlineExceeded, "rpc error: code = DeadlineExceeded desc = m"},
      {5, ErrorCode::kNotFound, "rpc error: code = NotFound desc = m"},
      {10, ErrorCode::kAborted, "rpc error: code = Aborted desc = m"},
      {14, ErrorCode::kUnavailable, "rpc error: code = Unavailable desc = m"},
      {16, ErrorCode::kUnauthenticated, "rpc error: code = Unauthenticated desc = m"},
      // A number gRPC does not define is no condition anyone tests, but the text and the
      // status keep it.
      {17, ErrorCode::kUnknown, "rpc error: code = Code(17) desc = m"},
      {-1, ErrorCode::kUnknown, "rpc error: code = Code(-1) desc = m"},
  };
  for (const auto& c : cases) {
    Error e = GRPCStatusError(c.grpc_code, "m");
    EXPECT_EQ(e.Code(), c.code) << c.text;
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.GRPCCode(), c.grpc_code);
    EXPECT_EQ(e.GRPCMessage(), "m");
  }
  for (int n = 0; n <= 16; ++n) EXPECT_EQ(static_cast<int>(CodeOfGRPCStatus(n)), n);
  EXPECT_TRUE(GRPCStatusError(1, "m").IsCanceled());
  EXPECT_TRUE(GRPCStatusError(4, "m").IsDeadlineExceeded());
}

TEST(ErrorCodeTest, KubernetesFailuresByReasonThenHTTPStatus) {
  struct Case {
    std::string reason;
    int http_code;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"NotFound", 404, ErrorCode::kNotFound},
      {"AlreadyExists", 409, ErrorCode::kAlreadyExists},
      {"Conflict", 409, ErrorCode::kAborted},
      {"Forbidden", 403, ErrorCode::kPermissionDenied},
      {"Unauthorized", 401, ErrorCode::kUnauthenticated},
      {"Invalid", 422, ErrorCode::kInvalidArgument},
      {"BadRequest", 400, ErrorCode::kInvalidArgument},
      {"TooManyRequests", 429, ErrorCode::kResourceExhausted},
      {"RequestEntityTooLarge", 413, ErrorCode::kResourceExhausted},
      {"MethodNotAllowed", 405, ErrorCode::kUnimplemented},
      {"Timeout", 504, ErrorCode::kDeadlineExceeded},
      {"ServerTimeout", 500, ErrorCode::kDeadlineExceeded},
      {"ServiceUnavailable", 503, ErrorCode::kUnavailable},
      {"InternalError", 502, ErrorCode::kInternal},
      // A reason that names no condition: the HTTP status decides.
      {"", 404, ErrorCode::kNotFound},
      {"Gone", 409, ErrorCode::kAborted},
      {"Expired", 429, ErrorCode::kResourceExhausted},
      {"Unknown", 400, ErrorCode::kInvalidArgument},
      {"Unknown", 401, ErrorCode::kUnauthenticated},
      {"Unknown", 403, ErrorCode::kPermissionDenied},
      {"Unknown", 499, ErrorCode::kCanceled},
      {"Unknown", 500, ErrorCode::kInternal},
      {"Unknown", 501, ErrorCode::kUnimplemented},
      {"Unknown", 503, ErrorCode::kUnavailable},
      {"Unknown", 504, ErrorCode::kDeadlineExceeded},
      {"Unknown", 410, ErrorCode::kUnknown},
      {"Unknown", 418, ErrorCode::kUnknown},
      {"", 0, ErrorCode::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOfKubeFailure(c.reason, c.http_code), c.code) << c.reason << " " << c.http_code;
    // A reason that names no condition leaves the HTTP status to decide, as for any HTTP API.
    if (c.reason.empty() || c.reason == "Unknown") EXPECT_EQ(CodeOfHTTPStatus(c.http_code), c.code) << c.http_code;
    Error e = Error("m").WithKubeReason(c.reason, c.http_code);
    EXPECT_EQ(e.Code(), c.code) << c.reason << " " << c.http_code;
    EXPECT_EQ(e.KubeReason(), c.reason);
    EXPECT_EQ(e.HTTPCode(), c.http_code);
    EXPECT_FALSE(e.GRPCCode().has_value());
  }
}

TEST(ErrorCodeTest, OwnCodesAndWraps) {
  EXPECT_EQ(Error("plain").Code(), ErrorCode::kUnknown);
  EXPECT_EQ(Errorf("n=%d", 1).Code(), ErrorCode::kUnknown);
  EXPECT_EQ(Error::Canceled().Code(), ErrorCode::kCanceled);
  EXPECT_EQ(Error::Canceled().Text(), "context canceled");
  EXPECT_EQ(Error::DeadlineExceeded().Code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(Error::DeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_TRUE(Error::DeadlineExceeded().IsContextError());
  EXPECT_FALSE(Error("plain").IsContextError());

  // Codes, statuses and reasons travel through any number of wraps; the text grows.
  Error no_kind = Error("no matches for kind").WithCode(ErrorCode::kNoKindMatch);
  Error wrapped = no_kind.Wrapped("b").Wrapped("a");
  EXPECT_EQ(wrapped.Code(), ErrorCode::kNoKindMatch);
  EXPECT_EQ(wrapped.Text(), "a: b: no matches for kind");
  EXPECT_EQ(wrapped.Message(), "a");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "b: no matches for kind");

  Error status = GRPCStatusError(7, "denied").Wrapped("call");
  EXPECT_EQ(status.Code(), ErrorCode::kPermissionDenied);
  EXPECT_EQ(status.GRPCCode(), 7);
  EXPECT_EQ(status.GRPCMessage(), "denied");
}

}  // namespace
}  // namespace zorn::base
