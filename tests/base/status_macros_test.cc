#include "base/status_macros.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

// The unique_ptr makes any copy of the value inside the macro a compile error. The reason and HTTP
// code on the failure let the tests see that they survive the early return.
Result<std::unique_ptr<int>> Number(bool ok) {
  if (!ok) return Error("no number").WithKubeReason("NotFound", 404);
  return std::make_unique<int>(7);
}

Status Check(bool ok) { return ok ? Ok() : Error::Canceled(); }

Result<int> Doubled(bool ok, bool with_context) {
  if (with_context) {
    ZORN_ASSIGN_OR_RETURN(auto n, Number(ok), "read number");
    return *n * 2;
  }
  ZORN_ASSIGN_OR_RETURN(std::unique_ptr<int> n, Number(ok));  // a move-only value
  return *n * 2;
}

Status Checked(bool ok, bool with_context) {
  if (with_context) {
    // The context may be an expression that builds a std::string, not just a literal.
    ZORN_RETURN_IF_ERROR(Check(ok), std::string("check ") + "twice");
    return Ok();
  }
  ZORN_RETURN_IF_ERROR(Check(ok));
  ZORN_RETURN_IF_ERROR(Number(ok));  // a result's error returns too
  return Ok();
}

TEST(StatusMacrosTest, AssignOrReturn) {
  auto doubled = Doubled(true, true);
  ASSERT_TRUE(doubled.ok());
  EXPECT_EQ(*doubled, 14);

  auto plain = Doubled(false, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "no number");
  EXPECT_EQ(plain.error().KubeReason(), "NotFound");

  auto wrapped = Doubled(false, true);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().Text(), "read number: no number");
  EXPECT_EQ(wrapped.error().KubeReason(), "NotFound");
  EXPECT_EQ(wrapped.error().HTTPCode(), 404);
}

TEST(StatusMacrosTest, ReturnIfError) {
  EXPECT_TRUE(Checked(true, false).ok());
  EXPECT_TRUE(Checked(true, true).ok());

  Status plain = Checked(false, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().IsCanceled());
  EXPECT_EQ(plain.error().Text(), "context canceled");

  Status wrapped = Checked(false, true);
  ASSERT_FALSE(wrapped.ok());
  // The wrap changes the text but not the code, so callers can still recognise a cancellation.
  EXPECT_TRUE(wrapped.error().IsCanceled());
  EXPECT_EQ(wrapped.error().Text(), "check twice: context canceled");
}

}  // namespace
}  // namespace zorn::base
