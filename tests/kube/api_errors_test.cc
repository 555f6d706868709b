#include "kube/api_errors.h"
#include "kube/client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

struct Case {
  int code;
  std::string body;
  RequestInfo info;
  std::string text;
  std::string reason;
  int http_code;
  base::ErrorCode error_code;
};

TEST(APIErrorsTest, StatusBodiesAndGenericAnswers) {
  const std::vector<Case> cases = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
       R"("message":"configmaps \"stack-config\" not found","reason":"NotFound",)"
       R"("details":{"name":"stack-config","kind":"configmaps"},"code":404})",
       {"GET", "configmaps", "stack-config"},
       "configmaps \"stack-config\" not found",
       "NotFound",
       404,
       base::ErrorCode::kNotFound},
      {409,
       R"({"kind":"Status","status":"Failure","message":"deployments.apps \"a\" already exists",)"
       R"("reason":"AlreadyExists","code":409})",
       {"POST", "deployments.apps", ""},
       "deployments.apps \"a\" already exists",
       "AlreadyExists",
       409,
       base::ErrorCode::kAlreadyExists},
      // A Status without a reason keeps the usual reason of its code.
      {403,
       R"({"kind":"Status","status":"Failure","message":"nope","code":403})",
       {"GET", "secrets", "s"},
       "nope",
       "Forbidden",
       403,
       base::ErrorCode::kPermissionDenied},
      {404,
       "404 page not found",
       {"GET", "configmaps", "x"},
       "the server could not find the requested resource (get configmaps x)",
       "NotFound",
       404,
       base::ErrorCode::kNotFound},
      {409,
       "",
       {"POST", "events", ""},
       "the server reported a conflict (post events)",
       "AlreadyExists",
       409,
       base::ErrorCode::kAlreadyExists},
      {409,
       "",
       {"PUT", "events", "e"},
       "the server reported a conflict (put events e)",
       "Conflict",
       409,
       base::ErrorCode::kAborted},
      {401,
       "Unauthorized",
       {"GET", "", ""},
       "the server has asked for the client to provide credentials",
       "Unauthorized",
       401,
       base::ErrorCode::kUnauthenticated},
      {503,
       "",
       {"GET", "nodes", ""},
       "the server is currently unable to handle the request (get nodes)",
       "ServiceUnavailable",
       503,
       base::ErrorCode::kUnavailable},
      {502,
       "bad gateway\n",
       {"GET", "", ""},
       "an error on the server (\"bad gateway\") has prevented the request from succeeding",
       "InternalError",
       502,
       base::ErrorCode::kInternal},
      // A gateway answering in Latin-1: the stray byte becomes U+FFFD, the rest is quoted as usual.
      {502,
       "Bad gateway \xe9\r\n",
       {"GET", "nodes", ""},
       "an error on the server (\"Bad gateway \xef\xbf\xbd\") has prevented the request from succeeding (get nodes)",
       "InternalError",
       502,
       base::ErrorCode::kInternal},
      {500,
       "\xff\xfe\"<>\x01",
       {"GET", "", ""},
       "an error on the server (\"\xef\xbf\xbd\xef\xbf\xbd\\\"<>\\u0001\") has prevented the request from succeeding",
       "InternalError",
       500,
       base::ErrorCode::kInternal},
      {418,
       "",
       {"GET", "", ""},
       "the server responded with the status code 418 but did not return more information",
       "Unknown",
       418,
       base::ErrorCode::kUnknown},
  };
  for (const auto& c : cases) {
    base::Error e = ErrorFromResponse(c.code, c.body, c.info);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.KubeReason(), c.reason) << c.text;
    EXPECT_EQ(e.HTTPCode(), c.http_code) << c.text;
    EXPECT_EQ(e.Code(), c.error_code) << c.text;
  }
  EXPECT_TRUE(IsNotFound(NewNotFound("events", "Gone")));
  EXPECT_TRUE(IsConflict(ErrorFromResponse(409, "", {"PUT", "events", "e"})));
  EXPECT_FALSE(IsConflict(ErrorFromResponse(409, "", {"POST", "events", ""})));
  EXPECT_TRUE(IsAlreadyExists(ErrorFromResponse(409, "", {"POST", "events", ""})));
  EXPECT_TRUE(IsForbidden(ErrorFromResponse(403, "", {"GET", "secrets", "s"})));
  EXPECT_EQ(NewNotFound("events", "Gone").Text(), "events \"Gone\" not found");
}

}  // namespace
}  // namespace zorn::kube
