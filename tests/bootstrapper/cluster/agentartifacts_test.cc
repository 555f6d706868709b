/*
 * Tests the path from an artifact list to checked images: tags are turned into image references,
 * the listed references are flattened into one vector, and that vector is checked against a
 * registry. A fake list service stands at one end, and a fake registry transport at the other,
 * with an in-memory cluster supplying or refusing the pull Secret. Failures from each stage are
 * compared by their whole text, because the wrapping adds a gRPC-style header and a context. The
 * log is captured too: a successful listing writes to it, while the failures tested leave it
 * empty.
 */
#include "bootstrapper/cluster/agentartifacts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/kube/fake_client.h"

namespace zorn::bootstrapper::cluster {
namespace {

namespace pb = api::artifactspb;

// Stands in for the list service. It starts with an empty but successful answer; assigning an
// error to the answer makes the next call fail. The request and credentials of the latest call are
// kept, so a test can check what the client sent after the call has returned.
class FakeArtifacts : public api::AgentArtifactsServiceClient {
 public:
  base::Result<pb::ListAgentArtifactsResponse> answer = pb::ListAgentArtifactsResponse();
  pb::ListAgentArtifactsRequest seen;
  api::CallCredentials seen_credentials;
  base::Result<pb::ListAgentArtifactsResponse> List(const base::Context&, const api::CallCredentials& credentials,
                                                    const pb::ListAgentArtifactsRequest& req) override {
    seen = req;
    seen_credentials = credentials;
    return answer;
  }
};

struct TagCase {
  std::string name;
  std::string tag;
  std::string reference;
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class ImageReferenceTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(ImageReferenceTest, Separator) {
  EXPECT_EQ(ImageReferenceOf("team/agent", GetParam().tag), GetParam().reference);
}

// A SHA-256 digest has 64 hexadecimal digits, so this string has the full form of a digest.
const std::string kDigest = "sha256:" + std::string(64, 'e');

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageReferenceTest,
    ::testing::Values(
        TagCase{"SemverWithV", "v1.4.2", "team/agent:v1.4.2"}, TagCase{"Latest", "latest", "team/agent:latest"},
        TagCase{"SemverWithoutV", "1.4.2", "team/agent@1.4.2"}, TagCase{"MajorOnly", "v1", "team/agent:v1"},
        TagCase{"MajorMinor", "v1.2", "team/agent:v1.2"}, TagCase{"LeadingZero", "v1.02.3", "team/agent@v1.02.3"},
        TagCase{"FourParts", "v1.2.3.4", "team/agent@v1.2.3.4"}, TagCase{"Digest", kDigest, "team/agent@" + kDigest},
        TagCase{"PrereleaseAndBuild", "v1.2.3-rc.1+build.5", "team/agent:v1.2.3-rc.1+build.5"},
        TagCase{"MajorMinorPrerelease", "v1.2-rc.1", "team/agent@v1.2-rc.1"},
        TagCase{"NumericPrereleaseLeadingZero", "v1.2.3-01", "team/agent@v1.2.3-01"},
        TagCase{"LatestCapitalised", "Latest", "team/agent@Latest"},
        TagCase{"UpperCaseV", "V1.2.3", "team/agent@V1.2.3"}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return info.param.name; });

// The version grammar case by case, and tags of 64 KiB (scanned, never matched recursively).
TEST(IsValidVersionTagTest, Grammar) {
  const std::string big(1 << 16, 'a');
  // Valid tags are a v and one to three numbers without leading zeros, split by dots. A prerelease
  // after '-' or a build part after '+' needs all three numbers, so "v1-rc" and "v1.2+b" fail.
  // Their dot-separated identifiers may not be empty. An all-digit prerelease identifier may not
  // start with a spare zero, so "00" fails while "0" and "0a" pass; build identifiers are free of
  // that rule, and "001" passes.
  const std::vector<std::pair<std::string, bool>> cases = {{"v0", true},
                                                           {"v0.0.0", true},
                                                           {"v10.20.30", true},
                                                           {"v01", false},
                                                           {"v1.00", false},
                                                           {"v", false},
                                                           {"v1.", false},
                                                           {"v1..2", false},
                                                           {"v-1", false},
                                                           {"v1.2.3-0", true},
                                                           {"v1.2.3-0a", true},
                                                           {"v1.2.3-00", false},
                                                           {"v1.2.3-a.00", false},
                                                           {"v1.2.3-a.0.b-c", true},
                                                           {"v1.2.3--", true},
                                                           {"v1.2.3-", false},
                                                           {"v1.2.3-rc..1", false},
                                                           {"v1.2.3-rc.", false},
                                                           {"v1.2.3+001", true},
                                                           {"v1.2.3+a.-.0", true},
                                                           {"v1.2.3+", false},
                                                           {"v1.2.3+a..b", false},
                                                           {"v1.2.3+a+b", false},
                                                           {"v1.2.3-a+b-c.d", true},
                                                           {"v1.2+b", false},
                                                           {"v1-rc", false},
                                                           {"v1.2.3_a", false},
                                                           {"v1.2.3 ", false},
                                                           {"v1.2.3-" + big, true},
                                                           {"v1.2.3+" + big, true},
                                                           {"v1.2.3-" + big + ".", false},
                                                           {"v" + std::string(1 << 16, '1'), true},
                                                           {"v1.2.3-" + std::string(1 << 16, '.'), false},
                                                           {"v0" + std::string(1 << 16, '0'), false}};
  // Just the first 40 characters go into the failure text, or a failing 64 KiB tag would flood the
  // output.
  for (const auto& [tag, ok] : cases) EXPECT_EQ(IsValidVersionTag(tag), ok) << tag.substr(0, 40);
}

// Wires a client to the two fakes and to a text log held in memory. The sink keeps a plain pointer
// to the stream, so the stream is declared before the client: members are destroyed in reverse
// order, and the stream outlives the fixture's own reference to the client.
struct Fixture {
  std::shared_ptr<testfakes::MemoryKubeClient> cluster = std::make_shared<testfakes::MemoryKubeClient>();
  std::shared_ptr<FakeArtifacts> artifacts = std::make_shared<FakeArtifacts>();
  std::ostringstream out;
  std::shared_ptr<AgentArtifactsClient> client;
  Fixture() {
    auto sink = std::make_shared<logconfig::Sink>(&out, logconfig::Level::kInfo, logconfig::Format::kText);
    client = std::make_shared<AgentArtifactsClient>(cluster, artifacts, logconfig::Logger(sink));
  }
};

TEST(GetAgentArtifactsTest, ListsTheCoreExtensionsInOrder) {
  Fixture f;
  pb::ListAgentArtifactsResponse resp;
  // The endpoint in the answer must not leak into the result: the references expected below start
  // at the repository path, and the registry is passed separately to the image check.
  resp.set_registry_endpoint("ignored.example");
  auto* e1 = resp.add_extensions();
  e1->set_extension_name("extension-manager");
  auto* r = e1->add_references();
  r->set_repository_path("zorn/manager");
  r->set_tag("v1.4.2");
  r = e1->add_references();
  r->set_repository_path("zorn/sidecar");
  r->set_tag(kDigest);
  auto* e2 = resp.add_extensions();
  e2->set_extension_name("agent-updater");
  r = e2->add_references();
  r->set_repository_path("zorn/updater");
  r->set_tag("latest");
  f.artifacts->answer = resp;

  const api::CallCredentials credentials = *api::CallCredentials::Bearer("tok");
  auto images = f.client->GetAgentArtifacts(base::Context::Background(), credentials);
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(f.artifacts->seen_credentials, credentials);
  // References keep the order of the answer, extension by extension and then reference by
  // reference. The digest is joined with '@', the two other tags with ':'.
  EXPECT_EQ(*images,
            (std::vector<std::string>{"zorn/manager:v1.4.2", "zorn/sidecar@" + kDigest, "zorn/updater:latest"}));
  // Three extensions are asked for although the answer holds two. The absent "extension-updater"
  // is no error; it just adds no images.
  ASSERT_EQ(f.artifacts->seen.search_scope().extension_names_size(), 3);
  EXPECT_EQ(f.artifacts->seen.search_scope().extension_names(0), "extension-manager");
  EXPECT_EQ(f.artifacts->seen.search_scope().extension_names(1), "extension-updater");
  EXPECT_EQ(f.artifacts->seen.search_scope().extension_names(2), "agent-updater");
  // Each extension in this answer gets its own log line, with its images separated by spaces, so
  // the updater's line does not repeat the manager's images.
  const std::string log = f.out.str();
  EXPECT_NE(log.find("fetched referenced images: [zorn/manager:v1.4.2 zorn/sidecar@" + kDigest + "]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fetched referenced images: [zorn/updater:latest]"), std::string::npos) << log;
  EXPECT_NE(log.find("extension=agent-updater"), std::string::npos) << log;
}

TEST(GetAgentArtifactsTest, EmptyAnswerAndFailures) {
  Fixture f;
  // The untouched fake answers with no extensions, which is a success with an empty vector.
  // Passing that vector on to the image check succeeds as well, even though no Secret and no
  // registry were set up.
  auto none = f.client->GetAgentArtifacts(base::Context::Background(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(
      f.client
          ->CheckIfImagesExist(base::Context::Background(), {"ns", "zorn-imagepull-secret"}, "reg:5000", *none, nullptr)
          .ok());

  // Code 14 is Unavailable in gRPC. The context is inserted after "desc =", so the code stays in
  // front and the text still reads as one gRPC status.
  f.artifacts->answer = base::GRPCStatusError(14, "connection refused");
  auto failed = f.client->GetAgentArtifacts(base::Context::Background(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "rpc error: code = Unavailable desc = list agent artifacts: connection refused");
  EXPECT_EQ(f.out.str(), "") << "the caller reports the failure";
}

TEST(CheckIfImagesExistTest, FailuresAreWrapped) {
  Fixture f;
  // A Secret that cannot be read stops the check, in contrast to one that does not exist, which
  // the second half of this test covers. The plain cause has no gRPC code, so the wrap shows
  // Unknown.
  f.cluster->Fail("GetSecret", base::Error("secrets \"zorn-imagepull-secret\" is forbidden"));
  auto st = f.client->CheckIfImagesExist(base::Context::Background(), {"ns", "zorn-imagepull-secret"}, "reg:5000",
                                         {"a:v1"}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "rpc error: code = Unknown desc = check if images exist: secrets \"zorn-imagepull-secret\" is forbidden");
  EXPECT_EQ(st.error().Code(), base::ErrorCode::kUnknown) << "a Secret that cannot be read is no registry answer";

  f.cluster->ClearFailures();  // no Secret: anonymous
  st = f.client->CheckIfImagesExist(base::Context::Background(), {"ns", "zorn-imagepull-secret"}, "reg:5000",
                                    {ImageReferenceOf("team/agent", "1.4.2")}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "rpc error: code = Unknown desc = check if images exist: parse image: could not parse reference "
            "\"reg:5000/team/agent@1.4.2\": invalid digest \"1.4.2\"");
  EXPECT_EQ(f.out.str(), "") << "the caller reports the failures";
}

// A registry that gives one answer to every request.
class OneAnswer : public http::Transport {
 public:
  OneAnswer(int status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<http::Response> Do(const base::Context&, const http::Request& req) override {
    http::Response r;
    r.effective_url = req.url;
    r.status = status_;
    r.body = body_;
    return r;
  }

 private:
  int status_;
  std::string body_;
};

// The registry check's failure keeps the registry's condition through the gRPC-style wrap, so the
// diagnosis tells a missing image from a refused one by its code.
TEST(CheckIfImagesExistTest, RegistryFailuresKeepTheirCode) {
  struct Case {
    int status;
    std::string body;
    std::string detail;
    base::ErrorCode code;
  };
  // When the body holds a registry error, its code and message form the detail. The 503 has an
  // empty body, so the detail falls back to the bare status number.
  const Case cases[] = {
      {404, R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
       "MANIFEST_UNKNOWN: manifest unknown", base::ErrorCode::kNotFound},
      {401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
       "UNAUTHORIZED: authentication required", base::ErrorCode::kUnauthenticated},
      {403, R"({"errors":[{"code":"DENIED","message":"denied"}]})", "DENIED: denied",
       base::ErrorCode::kPermissionDenied},
      {503, "", "unexpected status code 503", base::ErrorCode::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto cluster = std::make_shared<testfakes::MemoryKubeClient>();
    // The last argument is a factory for transports, which puts the canned registry in place of a
    // network. It captures the case by reference; that is sound because the client is local to the
    // loop body and ends before the case does.
    AgentArtifactsClient client(cluster, std::make_shared<FakeArtifacts>(), logconfig::Logger(),
                                [&c](const framework::imageregistry::TransportOptions&) {
                                  return std::make_shared<OneAnswer>(c.status, c.body);
                                });
    auto st = client.CheckIfImagesExist(base::Context::Background(), {"ns", "zorn-imagepull-secret"}, "reg.example",
                                        {"team/agent:v1"}, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              "rpc error: code = Unknown desc = check if images exist: get image from the registry: GET "
              "https://reg.example/v2/team/agent/manifests/v1: " +
                  c.detail);
    // The error carries two codes at once. The gRPC code is 2, Unknown, in all four cases,
    // matching the text, while Code() still differs with the HTTP status: 404 gives not found, 403
    // gives permission denied.
    EXPECT_EQ(st.error().GRPCCode(), 2);
    EXPECT_EQ(st.error().Code(), c.code);
  }
}

}  // namespace
}  // namespace zorn::bootstrapper::cluster
