// The registry client against a scripted registry: Bearer token challenges, Docker schema 1,
// anonymous pulls, the plain-HTTP rule and cancellation.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/registry_client.h"

namespace zorn::framework::imageregistry {
namespace {

constexpr const char* kManifest =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{},"layers":[]})";

class ScriptedRegistry {
  ScriptedRegistry(const ScriptedRegistry&) = delete;
  ScriptedRegistry& operator=(const ScriptedRegistry&) = delete;

 public:
  ScriptedRegistry() {
    srv_.Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++token_requests;
      last_scope = req.get_param_value("scope");
      last_service = req.get_param_value("service");
      const std::string auth = req.get_header_value("Authorization");
      if (auth.empty()) {
        res.set_content(R"({"token":"anonymous-token"})", "application/json");
      } else if (auth == "Basic dXNlcjpwYXNz") {  // user:pass
        res.set_content(R"({"access_token":"good-token"})", "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"bad credentials"}]})", "application/json");
      }
    });
    srv_.Get(R"(/v2/(.+)/manifests/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++manifest_requests;
      last_accept = req.get_header_value("Accept");
      const std::string repo = req.matches[1];
      const std::string ref = req.matches[2];
      if (auto it = answers.find(repo); it != answers.end()) {
        res.status = it->second.status;
        if (!it->second.body.empty()) res.set_content(it->second.body, "application/json");
        return;
      }
      if (repo == "odd/realm") {  // a realm no client may use, with a password written in it
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"ftp://robot:s3cret@127.0.0.1/token\",service=\"x\"");
        return;
      }
      if (repo == "slow/image") {  // held until the registry stops (at most 3 s)
        std::unique_lock<std::mutex> l(mu_);
        ++slow_requests_;
        changed_.notify_all();
        changed_.wait_for(l, std::chrono::seconds(3), [this] { return stopping_; });
        return;
      }
      if (repo == "trickle/image") {  // the head at once, then a byte of the body every 100 ms (at most 4 s)
        res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> l(mu_);
          if (offset >= 40 || changed_.wait_for(l, std::chrono::milliseconds(100), [this] { return stopping_; })) {
            sink.done();
            return true;
          }
          return sink.write(" ", 1);
        });
        return;
      }
      const std::string auth = req.get_header_value("Authorization");
      const bool anonymous_ok = repo.rfind("public/", 0) == 0 && auth == "Bearer anonymous-token";
      if (auth != "Bearer good-token" && !anonymous_ok) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"" + base_ +
                                               "/token\",service=\"scripted\",scope=\"repository:" + repo + ":pull\"");
        res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                        "application/json");
        return;
      }
      if (repo == "old/schema1") {
        res.set_content(R"({"schemaVersion":1,"name":"old/schema1"})",
                        "application/vnd.docker.distribution.manifest.v1+prettyjws");
        return;
      }
      if (!content_digest.empty()) res.set_header("Docker-Content-Digest", content_digest);
      res.set_content(kManifest, "application/vnd.oci.image.manifest.v1+json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ScriptedRegistry() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits (at most 10 s) until a request for slow/image is held.
  bool WaitForSlowRequest() {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(10), [this] { return slow_requests_ > 0; });
  }

  std::atomic<int> token_requests{0};
  std::atomic<int> manifest_requests{0};
  std::string last_scope, last_service, last_accept;
  // The Docker-Content-Digest header of manifest answers; none when empty. Set before a request.
  std::string content_digest;
  // Fixed answers to manifest requests of a repository, whatever the credentials. Set before a
  // request.
  struct Answer {
    int status = 0;
    std::string body;
  };
  std::map<std::string, Answer> answers;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int slow_requests_ = 0;
  httplib::Server srv_;
  int port_ = 0;
  std::string base_;
  std::thread thread_;
};

class ScriptedRegistryTest : public ::testing::Test {
 protected:
  base::Status Check(const std::vector<std::string>& images, bool with_creds, const std::string& pass = "pass") {
    RegistryClient client(NewRegistryTransport({}), with_creds ? Credentials{"user", pass} : Credentials{});
    for (const auto& image : images) {
      auto ref = ParseReference(reg_.HostPort() + "/" + image);
      if (!ref.ok()) return ref.error();
      if (auto st = client.CheckImage(ctx_, *ref); !st.ok()) return st;
    }
    return base::Ok();
  }
  ScriptedRegistry reg_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ScriptedRegistryTest, BearerTokenWithCredentialsAndReuse) {
  base::Status st = Check({"team/agent:v1", "team/agent:v2"}, true);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(reg_.token_requests.load(), 1);
  EXPECT_EQ(reg_.manifest_requests.load(), 3);  // challenge, retry, then the cached token
  EXPECT_EQ(reg_.last_scope, "repository:team/agent:pull");
  EXPECT_EQ(reg_.last_service, "scripted");
  EXPECT_EQ(reg_.last_accept, ManifestAcceptHeader());
  EXPECT_EQ(ManifestAcceptHeader(),
            "application/vnd.docker.distribution.manifest.v1+json, "
            "application/vnd.docker.distribution.manifest.v1+prettyjws, "
            "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json, "
            "application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.index.v1+json");
}

TEST_F(ScriptedRegistryTest, BearerTokenWithWrongCredentialsFails) {
  base::Status st = Check({"team/agent:v1"}, true, "nope");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "GET http://" + reg_.HostPort() + "/token: UNAUTHORIZED: bad credentials");
  EXPECT_EQ(st.error().Code(), base::ErrorCode::kUnauthenticated);
}

// Each answer of the registry that is not a manifest: the text quotes the registry's errors (or the
// status line), and the code is the condition the registry's own error code names, else the HTTP
// status's.
TEST_F(ScriptedRegistryTest, AnswersCarryTheRegistrysCondition) {
  using base::ErrorCode;
  struct Case {
    int status;
    std::string body;
    std::string detail;  // the text after "GET <url>: "
    ErrorCode code;
  };
  auto doc = [](const std::string& errors) { return R"({"errors":[)" + errors + "]}"; };
  const Case cases[] = {
      {404, doc(R"({"code":"MANIFEST_UNKNOWN","message":"manifest unknown"})"), "MANIFEST_UNKNOWN: manifest unknown",
       ErrorCode::kNotFound},
      {404, doc(R"({"code":"NAME_UNKNOWN","message":"repository name not known to registry"})"),
       "NAME_UNKNOWN: repository name not known to registry", ErrorCode::kNotFound},
      {404, doc(R"({"code":"BLOB_UNKNOWN"})"), "BLOB_UNKNOWN", ErrorCode::kNotFound},
      {404, "", "unexpected status code 404 Not Found", ErrorCode::kNotFound},
      {401, doc(R"({"code":"UNAUTHORIZED","message":"authentication required"})"),
       "UNAUTHORIZED: authentication required", ErrorCode::kUnauthenticated},
      {401, "", "unexpected status code 401 Unauthorized", ErrorCode::kUnauthenticated},
      {403, doc(R"({"code":"DENIED","message":"requested access to the resource is denied"})"),
       "DENIED: requested access to the resource is denied", ErrorCode::kPermissionDenied},
      {403, "", "unexpected status code 403 Forbidden", ErrorCode::kPermissionDenied},
      {429, doc(R"({"code":"TOOMANYREQUESTS","message":"pull rate limit"})"), "TOOMANYREQUESTS: pull rate limit",
       ErrorCode::kResourceExhausted},
      {429, "", "unexpected status code 429 Too Many Requests", ErrorCode::kResourceExhausted},
      {503, doc(R"({"code":"UNAVAILABLE","message":"service unavailable"})"), "UNAVAILABLE: service unavailable",
       ErrorCode::kUnavailable},
      {502, "<html>bad gateway</html>", "unexpected status code 502 Bad Gateway", ErrorCode::kUnavailable},
      {500, "", "unexpected status code 500 Internal Server Error", ErrorCode::kInternal},
      {405, doc(R"({"code":"UNSUPPORTED","message":"The operation is unsupported."})"),
       "UNSUPPORTED: The operation is unsupported.", ErrorCode::kUnimplemented},
      // The registry's code decides over the HTTP status.
      {404, doc(R"({"code":"TAG_INVALID","message":"manifest tag did not match URI"})"),
       "TAG_INVALID: manifest tag did not match URI", ErrorCode::kInvalidArgument},
      // The first error that names a condition decides; the text shows them all.
      {400, doc(R"({"code":"UNKNOWN","message":"unknown error"},{"code":"DENIED","message":"no pull"})"),
       "UNKNOWN: unknown error; DENIED: no pull", ErrorCode::kPermissionDenied},
      {400, doc(R"({"code":"UNKNOWN","message":"unknown error"})"), "UNKNOWN: unknown error",
       ErrorCode::kInvalidArgument},
      {418, doc(R"({"code":"SOMETHING_ELSE"})"), "SOMETHING_ELSE", ErrorCode::kUnknown},
      {418, "", "unexpected status code 418 I'm a teapot", ErrorCode::kUnknown},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string repo = "answer/" + std::to_string(i);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    reg_.answers[repo] = {c.status, c.body};
    base::Status direct = Check({repo + ":v1"}, false);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().Text(), "GET http://" + reg_.HostPort() + "/v2/" + repo + "/manifests/v1: " + c.detail);
    EXPECT_EQ(direct.error().Code(), c.code);
    // Through the check the attach makes, wrapped with its context.
    base::Status checked = CheckIfImagesExist(ctx_, reg_.HostPort(), {repo + ":v1"}, nullptr);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().Text(), "get image from the registry: " + direct.error().Text());
    EXPECT_EQ(checked.error().Code(), c.code);
  }
}

TEST_F(ScriptedRegistryTest, AnonymousPullGetsAnAnonymousToken) {
  EXPECT_TRUE(Check({"public/tool:v1"}, false).ok());
  base::Status denied = Check({"team/agent:v1"}, false);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().Text().find("UNAUTHORIZED: authentication required"), std::string::npos);
}

TEST_F(ScriptedRegistryTest, RefusedRealmIsShownWithoutItsPassword) {
  base::Status st = Check({"odd/realm:v1"}, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "GET http://" + reg_.HostPort() +
                "/v2/odd/realm/manifests/v1: invalid token realm \"ftp://robot:xxxxx@127.0.0.1/token\"");
}

TEST_F(ScriptedRegistryTest, SchemaOneIsRefused) {
  base::Status st = Check({"old/schema1:v1"}, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "unsupported manifest media type application/vnd.docker.distribution.manifest.v1+prettyjws of " +
                reg_.HostPort() + "/old/schema1:v1: Docker schema 1 images are not supported");
}

// The digest of an image is the registry's own Docker-Content-Digest header, taken only in the
// form a reference can carry; the client never makes one up.
TEST_F(ScriptedRegistryTest, DigestIsTheRegistrysHeaderWhenItIsASha256Digest) {
  const std::string good = "sha256:" + std::string(64, 'a');
  const struct {
    std::string header;
    std::string digest;
  } cases[] = {
      {"", ""},
      {good, good},
      {"sha256:" + std::string(64, 'A'), ""},
      {"sha256:" + std::string(63, 'a'), ""},
      {"sha512:" + std::string(128, 'a'), ""},
      {good + " x", ""},
  };
  auto ref = ParseReference(reg_.HostPort() + "/public/tool:v1");
  ASSERT_TRUE(ref.ok()) << ref.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    reg_.content_digest = c.header;
    RegistryClient client(NewRegistryTransport({}), Credentials{});
    auto digest = client.CheckImageDigest(ctx_, *ref);
    ASSERT_TRUE(digest.ok()) << digest.error().Text();
    EXPECT_EQ(*digest, c.digest);
    ImageDigests digests;
    ASSERT_TRUE(
        CheckIfImagesExist(ctx_, reg_.HostPort(), {"public/tool:v1"}, nullptr, NewRegistryTransport, &digests).ok());
    EXPECT_EQ(digests, (c.digest.empty() ? ImageDigests{} : ImageDigests{{"public/tool:v1", c.digest}}));
  }
}

TEST_F(ScriptedRegistryTest, EndpointWithSchemeAndPathOverPlainHTTPOnLoopback) {
  ImagePullConfig none;
  base::Status st = CheckIfImagesExist(ctx_, "https://" + reg_.HostPort() + "/public//", {"tool:v1"}, &none);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(reg_.token_requests.load(), 1);
}

TEST_F(ScriptedRegistryTest, CancellationInterruptsTheRequest) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status st = base::Error("not run");
  std::chrono::steady_clock::time_point returned;
  std::thread caller([&, ctx = ctx] {
    st = CheckIfImagesExist(ctx, reg_.HostPort(), {"slow/image:v1"}, nullptr);
    returned = std::chrono::steady_clock::now();
  });
  const bool held = reg_.WaitForSlowRequest();
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image from the registry: GET http://" + reg_.HostPort() +
                                   "/v2/slow/image/manifests/v1: context canceled");
  EXPECT_TRUE(st.error().IsCanceled());
  EXPECT_LT(returned - cancelled_at, std::chrono::milliseconds(1000));
}

// The transport's request timeout bounds a request whose answer does not come, or comes a byte
// at a time; a request naming a bound of its own keeps it.
TEST_F(ScriptedRegistryTest, RequestTimeoutEndsARequestWhoseAnswerDoesNotCome) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::string repository;
    milliseconds transport_timeout;
    milliseconds request_timeout;  // of the request itself
    milliseconds bound;            // the one that ends it
  };
  const Case cases[] = {
      {"no answer, the transport's bound", "slow/image", milliseconds(300), milliseconds(0), milliseconds(300)},
      {"no answer, the request's own bound", "slow/image", milliseconds(300), milliseconds(600), milliseconds(600)},
      {"a trickling answer", "trickle/image", milliseconds(500), milliseconds(0), milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.request_timeout = c.transport_timeout;
    auto transport = NewRegistryTransport(options);
    ASSERT_NE(transport, nullptr);
    http::Request req;
    req.url = "http://" + reg_.HostPort() + "/v2/" + c.repository + "/manifests/v1";
    req.timeout = c.request_timeout;
    const auto start = std::chrono::steady_clock::now();
    auto resp = transport->Do(ctx_, req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok()) << resp->status;
    EXPECT_EQ(resp.error().Text(), http::kTimeoutText);
    EXPECT_FALSE(resp.error().IsContextError());
    EXPECT_GE(took, c.bound);
    EXPECT_LT(took, c.bound + milliseconds(1000));
  }

  // Through the check, as the attach makes it.
  const TransportFactory bounded = [](TransportOptions options) {
    options.request_timeout = milliseconds(300);
    return NewRegistryTransport(options);
  };
  const auto start = std::chrono::steady_clock::now();
  base::Status st = CheckIfImagesExist(ctx_, reg_.HostPort(), {"slow/image:v1"}, nullptr, bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1300));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "get image from the registry: GET http://" + reg_.HostPort() +
                                   "/v2/slow/image/manifests/v1: net/http: request canceled (Client.Timeout exceeded)");
}

}  // namespace
}  // namespace zorn::framework::imageregistry
