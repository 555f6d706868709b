/*
 * Checks how an access token stored in a Kubernetes Secret becomes bearer call credentials. The
 * stored value is base64 text around a JSON object, so a read passes through fetching, decoding,
 * parsing and a check that the token fits a request header. The tests put a Secret into an
 * in-memory client, call the reader and compare either the credentials or the error of the step
 * that failed. Error texts are also searched for pieces of the token.
 */
#include "framework/auth/access_token.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/call_credentials.h"
#include "fakes/kube/fake_client.h"

namespace zorn::framework::auth {
namespace {

// Standard base64 with padding. For "{}" the two bytes 7B 7D give the six-bit values 30, 55 and
// 52, hence "e30=".
std::string B64(const std::string& in) {
  static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as an addition because size() is unsigned: size() - 2 would wrap around for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for bytes above 0x7F, as in the non-ASCII token row. Where char is signed,
    // such a byte would otherwise be sign-extended and spoil the upper bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Without a value the data map still exists but is empty, so the test meets a missing key rather
// than a missing map.
kube::Secret SecretWith(std::optional<std::string> value) {
  kube::Secret s;
  s.metadata.name = "zorn-access-secret";
  s.metadata.namespace_ = "zorn-ns";
  s.data.emplace();
  if (value) (*s.data)["access_token_info"] = *value;
  return s;
}

class AccessTokenReaderTest : public ::testing::Test {
 protected:
  // The name and namespace must match those in SecretWith, or the lookup finds nothing.
  AccessTokenReaderTest() {
    auto config = std::make_shared<AuthConfig>();
    config->cluster_rid = "rid";
    config->auth_access_secret_name = "zorn-access-secret";
    config->auth_access_secret_namespace = "zorn-ns";
    reader_ = NewAccessTokenReader(config);
  }

  std::shared_ptr<AccessTokenReader> reader_;
  testfakes::MemoryKubeClient kube_;
};

struct GoodCase {
  std::string name;
  std::string value;
  std::string token;
};

TEST_F(AccessTokenReaderTest, DecodesTokenIntoBearerCredentials) {
  const std::vector<GoodCase> cases = {
      {"plain", B64(R"({"access_token":"tok-1"})"), "tok-1"},
      {"mixed case member", B64(R"({"Access_Token":"tok-2","other":1})"), "tok-2"},
      {"trailing line break", B64(R"({"access_token":"tok-3"})") + "\n", "tok-3"},
      {"line breaks inside",
       [] {
         // The breaks fall after 8 and 20 characters, both multiples of four, so they lie between
         // base64 groups. Both CRLF and a lone LF are covered.
         std::string b = B64(R"({"access_token":"a-rather-long-token-value"})");
         return b.substr(0, 8) + "\r\n" + b.substr(8, 12) + "\n" + b.substr(20);
       }(),
       "a-rather-long-token-value"},
      {"no token member", B64(R"({"other":"x"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the Secret under the same name, so a reader that kept an earlier value would return
    // the previous row's token.
    kube_.PutSecret(SecretWith(c.value));
    auto credentials = reader_->ReadCallCredentials(base::Context::Background(), kube_);
    ASSERT_TRUE(credentials.ok()) << credentials.error().Text();
    EXPECT_EQ(*credentials, *api::CallCredentials::Bearer(c.token));
  }
  // Every call reads the Secret again, by its configured namespace and name.
  std::vector<std::string> reads;
  for (const auto& call : kube_.Calls()) reads.push_back(call.method + " " + call.target);
  // Exactly one lookup per row is expected.
  EXPECT_EQ(reads, std::vector<std::string>(cases.size(), "GetSecret zorn-ns/zorn-access-secret"));
}

struct BadCase {
  std::string name;
  std::optional<std::string> value;  // absent: the key is missing
  std::string error;                 // the whole text, or empty to check the step alone
  std::string step;
};

TEST_F(AccessTokenReaderTest, ReportsDecodeFailures) {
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
    kube_.PutSecret(SecretWith(c.value));
    auto credentials = reader_->ReadCallCredentials(base::Context::Background(), kube_);
    ASSERT_FALSE(credentials.ok());
    // A row with a full text is compared as a whole. The others pin only the step and its prefix,
    // leaving the parser's wording open.
    if (!c.error.empty()) {
      EXPECT_EQ(credentials.error().Text(), c.error);
    } else {
      EXPECT_EQ(credentials.error().Message(), c.step);
      EXPECT_THAT(credentials.error().Text(), ::testing::StartsWith(c.step + ": "));
    }
    // No part of a token reaches the error.
    EXPECT_EQ(credentials.error().Text().find("secret"), std::string::npos);
  }
}

// Each test gets a new fixture and so an empty client; with no PutSecret, the lookup itself fails.
// The added "read secret" context must not hide the cause, because IsNotFound still has to
// recognise it.
TEST_F(AccessTokenReaderTest, ReportsSecretReadFailure) {
  auto credentials = reader_->ReadCallCredentials(base::Context::Background(), kube_);
  ASSERT_FALSE(credentials.ok());
  EXPECT_EQ(credentials.error().Text(), "read secret: secrets \"zorn-access-secret\" not found");
  EXPECT_TRUE(kube::IsNotFound(credentials.error()));
}

}  // namespace
}  // namespace zorn::framework::auth
