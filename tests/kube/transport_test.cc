#include "kube/transport.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

using namespace std::chrono_literals;

// The transport below the API server's: records what it is asked to send, answers with `result`.
class RecordingTransport : public http::Transport {
 public:
  base::Result<http::Response> Do(const base::Context&, const http::Request& req) override {
    sent.push_back(req);
    return result;
  }

  std::vector<http::Request> sent;
  base::Result<http::Response> result = http::Response{.status = 200};
};

std::shared_ptr<RESTConfig> Config(const std::string& host) {
  auto cfg = std::make_shared<RESTConfig>();
  cfg->host = host;
  cfg->bearer_token = "t0ken";
  return cfg;
}

std::string Header(const http::Request& req, const std::string& name) {
  for (const auto& [n, v] : req.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(APIServerTransportTest, DecoratesTheTransportItIsGiven) {
  auto cfg = Config("https://api.example:6443/prefix/");
  cfg->cert_data = "CERT PEM";
  cfg->key_data = "KEY PEM";
  cfg->timeout_millis = 1500;
  auto below = std::make_shared<RecordingTransport>();
  auto transport = APIServerTransport::New(cfg, below);
  ASSERT_TRUE(transport.ok()) << transport.error().Text();

  http::Request req;
  req.method = "POST";
  req.url = "/api/v1/namespaces/ns/events";
  req.body = "{}";
  auto resp = (*transport)->Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(below->sent.size(), 1u);
  const http::Request& sent = below->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.example:6443/prefix/api/v1/namespaces/ns/events");
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(Header(sent, "Authorization"), "Bearer t0ken");
  EXPECT_EQ(Header(sent, "Accept"), kDefaultAccept);
  EXPECT_EQ(Header(sent, "Content-Type"), "application/json");
  EXPECT_EQ(sent.timeout, 1500ms);
  ASSERT_TRUE(sent.client_key_pair.has_value());
  EXPECT_EQ(sent.client_key_pair->cert_pem, "CERT PEM");
  EXPECT_EQ(sent.client_key_pair->key_pem, "KEY PEM");

  // A failure below reads with the request it failed.
  below->result = base::Error("connection refused");
  auto failed = (*transport)->Do(base::Context::Background(), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "Post \"https://api.example:6443/prefix/api/v1/namespaces/ns/events\": connection refused");
}

TEST(APIServerTransportTest, TheConfiguredHostIsTheOriginOfEveryRequest) {
  struct Case {
    std::string host, url;
  };
  const Case cases[] = {
      {"api.example:6443", "https://api.example:6443/api"},
      {"http://10.0.0.1", "http://10.0.0.1:80/api"},
      {"https://[fd00::1]", "https://[fd00::1]:443/api"},
      {"HTTPS://API.example:8443//", "https://API.example:8443/api"},
      {"https://api.example/a%2Fb/", "https://api.example:443/a%2Fb/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto below = std::make_shared<RecordingTransport>();
    auto transport = APIServerTransport::New(Config(c.host), below);
    ASSERT_TRUE(transport.ok()) << transport.error().Text();
    http::Request req;
    req.url = "/api";
    ASSERT_TRUE((*transport)->Do(base::Context::Background(), req).ok());
    ASSERT_EQ(below->sent.size(), 1u);
    EXPECT_EQ(below->sent[0].url, c.url);
    EXPECT_FALSE(below->sent[0].client_key_pair.has_value());
  }
}

TEST(APIServerTransportTest, RefusesAHostItCannotReachAndAMissingTransport) {
  struct Case {
    std::string host, want;
  };
  const Case cases[] = {
      {"", "host must be a URL or a host:port pair"},
      {"ftp://example", "host must be a URL or a host:port pair: \"ftp://example\""},
      {"https://a b", "host must be a URL or a host:port pair: \"https://a b\""},
      {"https://u:secret@a b", "host must be a URL or a host:port pair: \"https://u:xxxxx@a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto transport = APIServerTransport::New(Config(c.host), std::make_shared<RecordingTransport>());
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.error().Text(), c.want);
  }
  auto none = APIServerTransport::New(Config("api.example:6443"), nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no HTTP transport");
}

}  // namespace
}  // namespace zorn::kube
