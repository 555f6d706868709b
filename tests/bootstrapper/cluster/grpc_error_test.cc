/*
 * Checks that wrapping an error puts the context in front of the gRPC message and keeps the code,
 * or takes Unknown when the cause has none.
 */
#include "bootstrapper/cluster/grpc_error.h"

#include <gtest/gtest.h>

namespace zorn::bootstrapper::cluster {
namespace {

TEST(WrapGRPCErrorTest, KeepsCodeAndPrefixesMessage) {
  base::Error e = WrapGRPCError(base::GRPCStatusError(7, "denied"), "list agent artifacts");
  EXPECT_EQ(e.Text(), "rpc error: code = PermissionDenied desc = list agent artifacts: denied");
  EXPECT_EQ(e.GRPCCode(), 7);
  EXPECT_EQ(e.GRPCMessage(), "list agent artifacts: denied");

  // A second wrap adds its prefix inside the message, so the "rpc error" header appears once.
  base::Error twice = WrapGRPCError(e, "outer");
  EXPECT_EQ(twice.Text(), "rpc error: code = PermissionDenied desc = outer: list agent artifacts: denied");
}

TEST(WrapGRPCErrorTest, PlainCauseBecomesUnknown) {
  base::Error e = WrapGRPCError(base::Error("secrets is forbidden").Wrapped("ctx"), "check if images exist");
  EXPECT_EQ(e.Text(), "rpc error: code = Unknown desc = check if images exist: ctx: secrets is forbidden");
  EXPECT_EQ(e.GRPCCode(), 2);
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
