#include "framework/imageregistry/reference.h"

#include <gtest/gtest.h>

#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "fakes/kube/fake_client.h"

namespace zorn::framework::imageregistry {
namespace {

struct RefCase {
  std::string name;
  std::string in;
  std::string registry, repository, tag, digest;  // registry empty: parse fails
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class ReferenceTest : public ::testing::TestWithParam<RefCase> {};

TEST_P(ReferenceTest, Parses) {
  const RefCase& c = GetParam();
  auto r = ParseReference(c.in);
  if (c.registry.empty()) {
    EXPECT_FALSE(r.ok()) << c.in;
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->registry, c.registry);
  EXPECT_EQ(r->repository, c.repository);
  EXPECT_EQ(r->tag, c.tag);
  EXPECT_EQ(r->digest, c.digest);
}

const std::string kHex(64, 'a');

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceTest,
                         ::testing::Values(RefCase{"RegistryWithPort", "reg.example:5000/base/team/agent:v1",
                                                   "reg.example:5000", "base/team/agent", "v1", ""},
                                           RefCase{"DefaultTag", "reg/team/agent", "reg", "team/agent", "latest", ""},
                                           RefCase{"IPRegistryWithDigest", "10.0.0.1/a@sha256:" + kHex, "10.0.0.1", "a",
                                                   "", "sha256:" + kHex},
                                           RefCase{"NotADigest", "reg/a@1.4.2", "", "", "", ""},
                                           RefCase{"ShortDigest", "reg/a@sha256:abc", "", "", "", ""},
                                           RefCase{"UpperCaseRepository", "reg/Team/agent:v1", "", "", "", ""},
                                           RefCase{"SpaceInTag", "reg/a:bad tag", "", "", "", ""},
                                           RefCase{"NoRegistry", "agent:v1", "", "", "", ""},
                                           RefCase{"TagStartingWithDot", "reg/a:.v1", "", "", "", ""}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return info.param.name; });

// The reference grammar, case by case: each line is accepted or refused as a whole.
TEST(ReferenceTest, Grammar) {
  const std::string hex64(64, 'f');
  const std::vector<std::pair<std::string, bool>> cases = {
      // Registry: DNS labels or a bracketed IPv6 literal, then an optional port of 1 to 5 digits.
      {"a/b", true},
      {"A-1.b-2.C/b", true},
      {"reg:1/b", true},
      {"reg:12345/b", true},
      {"reg:123456/b", false},
      {"reg:/b", false},
      {"reg:x1/b", false},
      {"-reg/b", false},
      {"reg-/b", false},
      {"re..g/b", false},
      {".reg/b", false},
      {"reg./b", false},
      {"re_g/b", false},
      {"[::1]/b", true},
      {"[fd00::1.2.3.4]:5000/b", true},
      {"[]/b", false},
      {"[::1/b", false},
      {"[::g]/b", false},
      {"[::1]x/b", false},
      {"[::1]:/b", false},
      {"reg:1:2/b", false},
      {"/b", false},
      // Repository: lower-case components joined by ".", "_", "__" or a run of "-".
      {"r/a.b", true},
      {"r/a_b", true},
      {"r/a__b", true},
      {"r/a___b", false},
      {"r/a---b", true},
      {"r/a..b", false},
      {"r/a._b", false},
      {"r/a-_b", false},
      {"r/a-", false},
      {"r/-a", false},
      {"r/_a", false},
      {"r/a_", false},
      {"r/a//b", false},
      {"r/a/", false},
      {"r/a/b/c9", true},
      {"r/aB", false},
      {"r/" + std::string(255, 'a'), true},
      {"r/" + std::string(256, 'a'), false},
      // Tag: a word character, then up to 127 of word characters, "." and "-".
      {"r/a:_v", true},
      {"r/a:-v", false},
      {"r/a:v.-_", true},
      {"r/a:" + std::string(128, 'v'), true},
      {"r/a:" + std::string(129, 'v'), false},
      {"r/a:", false},
      {"r/a:v+1", false},
      // Digest: algorithm components joined by ".", "+", "_" or "-", a colon, an encoded part.
      {"r/a@x+y.z_w-v:AZaz09=_-", true},
      {"r/a@x:", false},
      {"r/a@:abc", false},
      {"r/a@x+:abc", false},
      {"r/a@x++y:abc", false},
      {"r/a@X:abc", false},
      {"r/a@x:a:b", false},
      {"r/a@x:a.b", false},
      {"r/a@sha256:" + hex64, true},
      {"r/a@sha256:" + hex64 + "f", false},
      {"r/a@sha256:" + std::string(64, 'F'), false},
      {"r/a@sha512:" + hex64, true}};
  for (const auto& [ref, ok] : cases) EXPECT_EQ(ParseReference(ref).ok(), ok) << ref;
}

// Inputs of 64 KiB and more are scanned; nothing recurses per character. Only the tag and the
// repository have a length limit.
TEST(ReferenceTest, LongInputs) {
  const std::string big(1 << 16, 'a');
  const std::vector<std::pair<std::string, bool>> refs = {
      {"reg/a:" + big, false},
      {"reg/a@" + big + ":x", true},
      {"reg/a@" + big + ":" + big + "!", false},
      {"reg/a@sha256:" + big, false},
      {big + "/a:v1", true},
      {big + "-/a:v1", false},
      {std::string(1 << 16, '.') + "/a", false},
      {"[" + std::string(1 << 16, ':') + "]/a", true},
      {"[" + std::string(1 << 16, ':') + "/a", false},
      {"reg/" + big, false},
      {"reg/" + std::string(1 << 16, '-'), false},
      {"reg/" + std::string(1 << 16, '/'), false},
  };
  for (const auto& [ref, ok] : refs) EXPECT_EQ(ParseReference(ref).ok(), ok) << ref.substr(0, 32);
  for (const std::string& host : {big + ".local", big, big + ".localhost:5000", "127.0.0.1" + big}) {
    EXPECT_EQ(UsesPlainHTTP(host), host.find(".local") != std::string::npos) << host.substr(0, 32);
  }
}

TEST(ReferenceTest, ErrorText) {
  EXPECT_EQ(ParseReference("reg/a@1.4.2").error().Text(),
            "could not parse reference \"reg/a@1.4.2\": invalid digest \"1.4.2\"");
}

TEST(PlainHTTPTest, Hosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost:5000", true},
      {"localhost", false},
      {"127.0.0.1:5000", true},
      {"127.0.0.2:5000", false},
      {"[::1]:5000", true},
      {"printer.local", true},
      {"reg.localhost:80", true},
      {"reg.local.example", false},
      {"10.1.2.3:5000", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"192.168.1.1:443", true},
      {"192.169.1.1", false},
      {"registry.example.com", false},
      // The loopback literals match the whole host, with or without a port, never a part of it.
      {"127.0.0.1", true},
      {"[::1]", true},
      {"::1", true},
      {"mirror-127.0.0.1.corp", false},
      {"mirror-127.0.0.1.corp:5000", false},
      {"127.0.0.1.nip.io", false},
      {"x127.0.0.1", false},
      {"[::1]x:5000", false},
      {"[::12]:5000", false},
      {"[fe80::1]:5000", false},
      {"::1:5000", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:x", false},
      {"[::1]:123456", false},
      // .local and .localhost names, an optional port of 1 to 5 digits.
      {"printer.local:5000", true},
      {"printer.local:123456", false},
      {"printer.local:", false},
      {"local", false},
      {".local", true},
      {"a.local\n", false},
      {"a\n.local", false},
      // Private IPv4 addresses need a well-formed port when one is given.
      {"10.1.2.3:", false},
      {"10.1.2.3:port", false},
      {"10.1.2.3:1:2", false}};
  for (const auto& [host, plain] : cases) EXPECT_EQ(UsesPlainHTTP(host), plain) << host;
}

TEST(DotSegmentTest, Paths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b:v1", false},  {"..", true},     {".", true},      {"../x:v1", true}, {"a/./b", true}, {"a/..", true},
      {"/..", true},      {"a/../b", true}, {"..a/b", false}, {"a/b..", false},  {"a/.b", false}, {"a/...", false},
      {"a/..:v1", false}, {"", false},      {"/base", false}, {"a//b", false}};
  for (const auto& [path, dot] : cases) EXPECT_EQ(HasDotSegment(path), dot) << path;
}

// A reference with dot segments is refused before any transport is made, so credentials found for
// the configured registry never go to the host it would climb to.
TEST(CheckIfImagesExistTest, DotSegmentsNeverLeaveTheRegistry) {
  int made = 0;
  TransportFactory counting = [&made](const TransportOptions& o) {
    ++made;
    return NewRegistryTransport(o);
  };
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string endpoint;
    std::vector<std::string> images;
    std::string error;
  };
  const Case cases[] = {
      {"reg:5000/base",
       {"../../other:5000/x:v1"},
       "parse image: could not parse reference \"../../other:5000/x:v1\": \".\" and \"..\" path segments are not "
       "allowed"},
      {"reg:5000/base",
       {"team/agent:v1", "team/../../x:v1"},
       "parse image: could not parse reference \"team/../../x:v1\": \".\" and \"..\" path segments are not allowed"},
      {"reg:5000/base",
       {"./agent:v1"},
       "parse image: could not parse reference \"./agent:v1\": \".\" and \"..\" path segments are not allowed"},
      {"https://reg:5000/base/../..",
       {"other:5000/x:v1"},
       "failed to parse image registry: \".\" and \"..\" path segments are not allowed"},
      {"reg:5000/./base",
       {"agent:v1"},
       "failed to parse image registry: \".\" and \"..\" path segments are not allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckIfImagesExist(ctx, c.endpoint, c.images, nullptr, counting).error().Text(), c.error) << c.endpoint;
  }
  EXPECT_EQ(made, 0);
}

// The reference the check fetches for an image, as the diagnosis lists it; where the check refuses
// the image, the same error.
TEST(ImageReferenceTest, NamesWhatTheCheckFetches) {
  const std::string digest = "sha256:" + std::string(64, 'c');
  struct Case {
    std::string endpoint;
    std::string image;
    std::string reference;  // empty: `error`
    std::string error;
  };
  const Case cases[] = {
      {"reg:5000", "team/agent:v1.4.2", "reg:5000/team/agent:v1.4.2", ""},
      {"https://robot:s3cret@reg:5000/base//", "team/agent:v1", "reg:5000/base/team/agent:v1", ""},
      {"http://mirror.example/zorn", "agent", "mirror.example/zorn/agent:latest", ""},
      {"reg:5000", "team/agent@" + digest, "reg:5000/team/agent@" + digest, ""},
      {"reg:5000", "team/agent@1.4.2", "",
       "parse image: could not parse reference \"reg:5000/team/agent@1.4.2\": invalid digest \"1.4.2\""},
      {"reg:5000/base", "../../other:5000/x:v1", "",
       "parse image: could not parse reference \"../../other:5000/x:v1\": \".\" and \"..\" path segments are not "
       "allowed"},
      {"reg:5000/./base", "agent:v1", "",
       "failed to parse image registry: \".\" and \"..\" path segments are not allowed"},
  };
  TransportFactory none = [](const TransportOptions&) -> std::shared_ptr<http::Transport> { return nullptr; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.image);
    auto reference = ImageReference(c.endpoint, c.image);
    if (c.reference.empty()) {
      ASSERT_FALSE(reference.ok()) << *reference;
      EXPECT_EQ(reference.error().Text(), c.error);
      auto st = CheckIfImagesExist(base::Context::Background(), c.endpoint, {c.image}, nullptr, none);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      ASSERT_TRUE(reference.ok()) << reference.error().Text();
      EXPECT_EQ(*reference, c.reference);
    }
  }
}

TEST(CleanPathTest, Joins) {
  EXPECT_EQ(CleanPath("reg:5000//base/" + std::string("/team/agent:v1")), "reg:5000/base/team/agent:v1");
  EXPECT_EQ(CleanPath("reg/base/"), "reg/base");
  EXPECT_EQ(CleanPath("reg/./a/../b"), "reg/b");
  EXPECT_EQ(CleanPath(""), ".");
}

// Answers the one Secret read with a chosen result; any other call fails.
class SecretsOnly : public testfakes::UnexpectedKubeClient {
 public:
  base::Result<kube::Secret> result = base::Error("unset");
  std::string asked;
  base::Result<kube::Secret> GetSecret(const base::Context&, const std::string& ns, const std::string& name) override {
    asked = ns + "/" + name;
    return result;
  }
};

TEST(GetImagePullConfigTest, LoadsTheSecret) {
  SecretsOnly k;
  const ImagePullSecretConfig id{"corvid", "zorn-imagepull-secret"};
  kube::Secret s;
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", "{}"}, {"ca-cert", "PEM"}};
  k.result = s;
  auto cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(k.asked, "corvid/zorn-imagepull-secret");
  EXPECT_EQ(cfg->Identity().String(), "corvid/zorn-imagepull-secret");
  EXPECT_TRUE(cfg->IsAuthenticated());
  EXPECT_EQ(cfg->GetDockerConfigJSON(), "{}");
  EXPECT_TRUE(cfg->HasCACert());
  EXPECT_EQ(cfg->GetCACert(), "PEM");

  s.data = std::map<std::string, std::string>{{"ca-cert", ""}};
  k.result = s;
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->IsAuthenticated());
  EXPECT_TRUE(cfg->HasCACert());

  s.data.reset();
  k.result = s;
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->IsAuthenticated());
  EXPECT_FALSE(cfg->HasCACert());

  k.result = base::Error("secrets \"x\" not found").WithKubeReason(kube::kReasonNotFound, 404);
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->IsAuthenticated());

  k.result = base::Error("secrets is forbidden").WithKubeReason(kube::kReasonForbidden, 403);
  cfg = GetImagePullConfig(base::Context::Background(), k, id);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "secrets is forbidden");
}

// A docker config that does not parse is reported by kind and offset; the parser's own message
// would quote the password it had read so far.
TEST(CheckIfImagesExistTest, BrokenDockerConfigNeverQuotesAPassword) {
  const std::string head = R"({"auths":{"reg:5000":{"username":"u","password":"pa55-secret)";
  const struct {
    std::string config;
    std::string error;
  } cases[] = {
      {head, "failed to unmarshal docker config: unexpected end of JSON input at byte offset 60"},
      {head + "\"", "failed to unmarshal docker config: unexpected end of JSON input at byte offset 61"},
      {head + "\n\"}}}", "failed to unmarshal docker config: syntax error at byte offset 60"},
      {head + "\" x}}}", "failed to unmarshal docker config: syntax error at byte offset 62"},
  };
  TransportFactory none = [](const TransportOptions&) -> std::shared_ptr<http::Transport> { return nullptr; };
  for (const auto& c : cases) {
    SecretsOnly k;
    kube::Secret s;
    s.data = std::map<std::string, std::string>{{".dockerconfigjson", c.config}};
    k.result = s;
    auto cfg = GetImagePullConfig(base::Context::Background(), k, {"ns", "n"});
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    auto st = CheckIfImagesExist(base::Context::Background(), "reg:5000", {"a:v1"}, &*cfg, none);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(st.error().Text().find("pa55"), std::string::npos);
  }
}

TEST(CheckIfImagesExistTest, EarlyFailuresAndNoImages) {
  int made = 0;
  TransportFactory counting = [&made](const TransportOptions& o) {
    ++made;
    return NewRegistryTransport(o);
  };
  const base::Context ctx = base::Context::Background();
  EXPECT_TRUE(CheckIfImagesExist(ctx, "::bad url", {}, nullptr, counting).ok());
  EXPECT_EQ(made, 0);

  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:port", {"a:v1"}, nullptr, counting)
                .error()
                .Text()
                .rfind("failed to parse image registry: ", 0),
            0u);

  SecretsOnly k;
  kube::Secret s;
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", "not json"}};
  k.result = s;
  auto cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a:v1"}, &*cfg, counting)
                .error()
                .Text()
                .rfind("failed to unmarshal docker config: ", 0),
            0u);
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{"reg:5000":{"username":1}}})"}};
  k.result = s;
  cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a:v1"}, &*cfg, counting)
                .error()
                .Text()
                .rfind("failed to unmarshal docker config: ", 0),
            0u);
  s.data = std::map<std::string, std::string>{{".dockerconfigjson", R"({"auths":{"reg":{}}})"}};
  k.result = s;
  cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a:v1"}, &*cfg, counting).error().Text(),
            "registry not found in the docker config");

  s.data = std::map<std::string, std::string>{{".dockerconfigjson", ""}};
  k.result = s;
  cfg = GetImagePullConfig(ctx, k, {"ns", "n"});
  EXPECT_EQ(CheckIfImagesExist(ctx, "reg:5000", {"a@1.4.2"}, &*cfg, counting).error().Text(),
            "parse image: could not parse reference \"reg:5000/a@1.4.2\": invalid digest \"1.4.2\"");
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace zorn::framework::imageregistry
