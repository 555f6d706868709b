/*
 * Checks that wrapping an error for gRPC puts the context before the message and keeps the status
 * code, and that an error without a status becomes Unknown.
 */
#include "bootstrapper/cluster/grpc_error.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

TEST(WrapGRPCErrorTest, KeepsCodeAndPrefixesMessage) {
  base::Error e = WrapGrpcError(base::GrpcStatusError(7, "denied"), "list agent artifacts");
  EXPECT_EQ(e.Text(), "rpc error: code = PermissionDenied desc = list agent artifacts: denied");
  EXPECT_EQ(e.GrpcCode(), 7);
  EXPECT_EQ(e.GrpcMessage(), "list agent artifacts: denied");

  // Contexts stack with the outermost first, and the "rpc error" header still appears only once.
  base::Error twice = WrapGrpcError(e, "outer");
  EXPECT_EQ(twice.Text(), "rpc error: code = PermissionDenied desc = outer: list agent artifacts: denied");
}

TEST(WrapGRPCErrorTest, PlainCauseBecomesUnknown) {
  base::Error e = WrapGrpcError(base::Error("secrets is forbidden").Wrapped("ctx"), "check if images exist");
  EXPECT_EQ(e.Text(), "rpc error: code = Unknown desc = check if images exist: ctx: secrets is forbidden");
  EXPECT_EQ(e.GrpcCode(), 2);
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
