/*
 * Checks how a stored access-token Secret becomes the authorization metadata of an outgoing call
 * context. The fixture joins an auth context to an in-memory kube client and to a JSON log sink
 * that writes into a string stream. A test stores a Secret whose value is base64 of a small JSON
 * document, calls GetAtriumAuthContext, then inspects the returned context or error together with
 * the log. Client and stream last for one test, so the table-driven tests overwrite the Secret per
 * case, and the failure table also empties the stream.
 */
#include "framework/auth/context.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/metadata.h"
#include "fakes/kube/fake_client.h"

namespace zorn::framework::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Standard base64 with padding: three bytes become four characters, and a tail of one or two bytes
// is filled up with "==" or "=". For example "{}" is 0x7B 0x7D, which gives the indexes 30, 55 and
// 52 and so "e30=". Empty input gives an empty string.
std::string B64(const std::string& in) {
  static const char* k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter for bytes from 0x80 up, as in the non-ASCII token case: a signed
    // char would widen to a negative number and spoil the bits of its neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(k_alphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {k_alphabet[(v >> 18) & 63], k_alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k_alphabet[(v >> 18) & 63], k_alphabet[(v >> 12) & 63], k_alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

kube::Secret SecretWith(std::optional<std::string> value) {
  kube::Secret s;
  s.metadata.name = "zorn-access-secret";
  s.metadata.namespace_ = "zorn-ns";
  // The data map exists even when no value is given, so the missing-key case tests an absent key
  // and not an absent map.
  s.data.emplace();
  if (value) (*s.data)["access_token_info"] = *value;
  return s;
}

class AuthContextTest : public ::testing::Test {
 protected:
  AuthContextTest() {
    auto config = std::make_shared<AuthConfig>();
    config->cluster_rid = "rid";
    config->auth_access_secret_name = "zorn-access-secret";
    config->auth_access_secret_namespace = "zorn-ns";
    sink_ = std::make_shared<logconfig::Sink>(&out_, logconfig::Level::kInfo, logconfig::Format::kJSON);
    auth_ = NewAuthContext(config, logconfig::Logger(sink_).WithField("sub-component", std::string("auth")));
  }

  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out_.str());
    // One log record is one line of JSON; parse throws on anything else, which fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // The sink keeps a pointer to this stream. Members are destroyed in reverse order, so the stream
  // must stay declared before sink_ and auth_ to outlive them.
  std::ostringstream out_;
  std::shared_ptr<logconfig::Sink> sink_;
  std::shared_ptr<AuthContext> auth_;
  testfakes::MemoryKubeClient kube_;
};

struct GoodCase {
  std::string name;
  std::string value;
  std::string header;
};

TEST_F(AuthContextTest, DecodesTokenIntoAuthorizationMetadata) {
  // The member name is matched without regard to case, other members are ignored, and a document
  // with no token member still succeeds, with a header of "Bearer " and nothing after it.
  const std::vector<GoodCase> cases = {
      {"plain", B64(R"({"access_token":"tok-1"})"), "Bearer tok-1"},
      {"mixed case member", B64(R"({"Access_Token":"tok-2","other":1})"), "Bearer tok-2"},
      {"trailing line break", B64(R"({"access_token":"tok-3"})") + "\n", "Bearer tok-3"},
      {"line breaks inside",
       [] {
         std::string b = B64(R"({"access_token":"a-rather-long-token-value"})");
         // Breaks go in after characters 8 and 20, one as CR LF and one as LF, so both kinds must
         // be skipped inside the base64 text and not just at its end.
         return b.substr(0, 8) + "\r\n" + b.substr(8, 12) + "\n" + b.substr(20);
       }(),
       "Bearer a-rather-long-token-value"},
      {"no token member", B64(R"({"other":"x"})"), "Bearer "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube_.PutSecret(SecretWith(c.value));
    auto ctx = auth_->GetAtriumAuthContext(base::Context::Background(), kube_);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    const api::Metadata* md = api::OutgoingMetadata(*ctx);
    ASSERT_NE(md, nullptr);
    EXPECT_THAT(*md, ElementsAre(Pair("authorization", c.header)));
  }
  // The sink's level is info, so a successful call must write nothing at info or above.
  EXPECT_TRUE(out_.str().empty()) << out_.str();
  // Every call reads the Secret again, by its configured namespace and name.
  std::vector<std::string> reads;
  for (const auto& call : kube_.Calls()) reads.push_back(call.method + " " + call.target);
  EXPECT_EQ(reads, std::vector<std::string>(cases.size(), "GetSecret zorn-ns/zorn-access-secret"));
}

struct BadCase {
  std::string name;
  std::optional<std::string> value;  // absent: the key is missing
  std::string error;
  std::string log;
};

TEST_F(AuthContextTest, ReportsDecodeFailures) {
  // An empty `error` means that the cause is not pinned word for word. Offsets count from zero: in
  // "token" the parser accepts "t" and stops at offset 1. For JSON errors they count within the
  // decoded document, for header errors within the token, so "tok-secret" followed by a control
  // byte gives 10.
  const std::vector<BadCase> cases = {
      {"missing key", std::nullopt, "access token unmarshal error: unexpected end of JSON input",
       "access token unmarshal error"},
      {"bad base64", std::string("not*base64"), "access token decode error: illegal base64 data at input byte 3",
       "access token decode error"},
      {"missing padding", B64("{}").substr(0, 3), "access token decode error: illegal base64 data at input byte 3",
       "access token decode error"},
      {"not an object", B64("[1,2]"), "", "access token unmarshal error"},
      {"not JSON", B64("token"), "access token unmarshal error: syntax error at byte offset 1",
       "access token unmarshal error"},
      {"token not a string", B64(R"({"access_token":5})"), "", "access token unmarshal error"},
      // The parser's own message would quote the token read so far.
      {"cut short in the token", B64(R"({"access_token":"tok-secret-part)"),
       "access token unmarshal error: unexpected end of JSON input at byte offset 32", "access token unmarshal error"},
      {"cut short after the token", B64(R"({"access_token":"tok-secret-part")"),
       "access token unmarshal error: unexpected end of JSON input at byte offset 33", "access token unmarshal error"},
      {"line break in the token", B64("{\"access_token\":\"tok-secret\npart\"}"),
       "access token unmarshal error: syntax error at byte offset 27", "access token unmarshal error"},
      {"invalid literal after the token", B64(R"({"access_token":"tok-secret-part",x})"),
       "access token unmarshal error: syntax error at byte offset 34", "access token unmarshal error"},
      // gRPC accepts only printable ASCII in a text header.
      {"control byte in the token", B64(R"({"access_token":"tok-secret\u0007part"})"),
       "access token cannot be sent in a request header: control character at byte offset 10",
       "access token cannot be sent in a request header"},
      {"DEL in the token", B64("{\"access_token\":\"tok-secret\x7fpart\"}"),
       "access token cannot be sent in a request header: control character at byte offset 10",
       "access token cannot be sent in a request header"},
      {"non-ASCII token", B64("{\"access_token\":\"tok-secret\xc3\xa9part\"}"),
       "access token cannot be sent in a request header: non-ASCII byte at byte offset 10",
       "access token cannot be sent in a request header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines() parses the whole stream, so the records of earlier cases must go or the count of one
    // below fails.
    out_.str("");
    kube_.PutSecret(SecretWith(c.value));
    auto ctx = auth_->GetAtriumAuthContext(base::Context::Background(), kube_);
    ASSERT_FALSE(ctx.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(ctx.error().Text(), c.error);
    } else {
      EXPECT_EQ(ctx.error().Message(), c.log);
      EXPECT_THAT(ctx.error().Text(), ::testing::StartsWith(c.log + ": "));
    }
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["msg"], c.log);
    EXPECT_EQ(lines[0]["sub-component"], "auth");
    // The record's error field holds the cause alone, while the returned error reads message,
    // colon, cause; joining the two log fields must give the same text.
    EXPECT_EQ(c.log + ": " + lines[0]["error"].get<std::string>(), ctx.error().Text());
    // No part of a token reaches the error or the log.
    EXPECT_EQ(ctx.error().Text().find("secret"), std::string::npos);
    // The tokens in the table contain "secret" for this search. The Secret's own name contains it
    // too, so decode failures may not name the Secret either.
    EXPECT_EQ(out_.str().find("secret"), std::string::npos) << out_.str();
  }
}

// Nothing is stored in the client here, so the read itself fails.
TEST_F(AuthContextTest, ReportsSecretReadFailure) {
  auto ctx = auth_->GetAtriumAuthContext(base::Context::Background(), kube_);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().Text(), "read secret: secrets \"zorn-access-secret\" not found");
  // The "read secret: " prefix must wrap the cause without hiding its reason, so that callers can
  // still tell a missing Secret from other failures.
  EXPECT_TRUE(kube::IsNotFound(ctx.error()));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["msg"], "failed to read secret zorn-access-secret from namespace zorn-ns");
  EXPECT_EQ(lines[0]["error"], "secrets \"zorn-access-secret\" not found");
}

TEST_F(AuthContextTest, ReplacesEarlierOutgoingMetadataAndKeepsCancellation) {
  kube_.PutSecret(SecretWith(B64(R"({"access_token":"fresh"})")));
  auto [parent, cancel] = base::Context::WithCancel(base::Context::Background());
  auto with_old = api::WithOutgoingMetadata(parent, {{"authorization", "Bearer stale"}, {"x-extra", "1"}});
  auto ctx = auth_->GetAtriumAuthContext(with_old, kube_);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  // The earlier metadata is replaced and not merged: the stale header goes, and so does the
  // unrelated x-extra entry.
  EXPECT_THAT(*api::OutgoingMetadata(*ctx), ElementsAre(Pair("authorization", "Bearer fresh")));
  EXPECT_FALSE(ctx->Done());
  // Cancelling the parent must reach the returned context, which shows that it is derived from the
  // context passed in and not from a new background one.
  cancel();
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->Text(), "context canceled");
}

}  // namespace
}  // namespace zorn::framework::auth
