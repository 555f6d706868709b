#include "base/url.h"

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

struct URLCase {
  std::string name;
  std::string input;
  std::string scheme, opaque, user, host, path, query, fragment;
  std::string rendered;  // String()
  std::string hostname, port;
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const URLCase& c, std::ostream* os) { *os << c.name; }

class ParseURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(ParseURLTest, SplitsAndRenders) {
  const URLCase& c = GetParam();
  auto u = ParseURL(c.input);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->opaque, c.opaque);
  EXPECT_EQ(u->user.has_value() ? u->user->String() : "", c.user);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->raw_query, c.query);
  EXPECT_EQ(u->fragment, c.fragment);
  EXPECT_EQ(u->String(), c.rendered);
  EXPECT_EQ(u->Hostname(), c.hostname);
  EXPECT_EQ(u->Port(), c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseURLTest,
    ::testing::Values(
        URLCase{"HostAndPort", "http://proxy.example:3128", "http", "", "", "proxy.example:3128", "", "", "",
                "http://proxy.example:3128", "proxy.example", "3128"},
        URLCase{"UpperCaseSchemeWithPathQueryFragment", "HTTPS://Proxy.Example/a/b?x=1#frag", "https", "", "",
                "Proxy.Example", "/a/b", "x=1", "frag", "https://Proxy.Example/a/b?x=1#frag", "Proxy.Example", ""},
        URLCase{"EscapedUserInfo", "http://us%40r:p%3Ass@host:80/", "http", "", "us%40r:p%3Ass", "host:80", "/", "", "",
                "http://us%40r:p%3Ass@host:80/", "host", "80"},
        URLCase{"IPv6Host", "https://[fd00::1]:8443", "https", "", "", "[fd00::1]:8443", "", "", "",
                "https://[fd00::1]:8443", "fd00::1", "8443"},
        // A bare name is a path: no host component.
        URLCase{"BareName", "pop.example.com", "", "", "", "", "pop.example.com", "", "", "pop.example.com", "", ""},
        // "name:port" reads as a scheme with an opaque part.
        URLCase{"NameAndPort", "pop.example.com:443", "pop.example.com", "443", "", "", "", "", "",
                "pop.example.com:443", "", ""},
        URLCase{"SchemeRelative", "//pop.example.com:443", "", "", "", "pop.example.com:443", "", "", "",
                "//pop.example.com:443", "pop.example.com", "443"},
        URLCase{"Empty", "", "", "", "", "", "", "", "", "", "", ""},
        URLCase{"Socks5", "socks5://h:1080", "socks5", "", "", "h:1080", "", "", "", "socks5://h:1080", "h", "1080"},
        URLCase{"EscapedPath", "http://h/a%20b", "http", "", "", "h", "/a b", "", "", "http://h/a%20b", "h", ""}),
    [](const ::testing::TestParamInfo<URLCase>& info) { return info.param.name; });

TEST(ParseURL, ErrorsQuoteTheInput) {
  struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"http://a b", R"(parse "http://a b": invalid character " " in host name)"},
      {"http://proxy:3128\r", R"(parse "http://proxy:3128\r": net/url: invalid control character in URL)"},
      {"http://h:port", R"(parse "http://h:port": invalid port ":port" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://a<b>@h", R"(parse "http://a<b>@h": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.input);
    ASSERT_FALSE(u.ok()) << c.input;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(ParseURL, RedactedMasksOnlyThePassword) {
  auto u = ParseURL("http://user:secret@proxy:3128");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(u->String(), "http://user:secret@proxy:3128");
  u->user = Userinfo("a@b", "p/q");
  EXPECT_EQ(u->String(), "http://a%40b:p%2Fq@proxy:3128");
}

TEST(RedactURL, HidesThePasswordWhetherOrNotTheTextParses) {
  struct {
    std::string input;
    std::string redacted;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"https://user:secret@proxy/path?q=1#f", "https://user:xxxxx@proxy/path?q=1#f"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://user:@proxy", "http://user:xxxxx@proxy"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"//user:secret@proxy", "//user:xxxxx@proxy"},
      // Characters that end the authority in a parser do not end the hidden part.
      {"http://user:se/cr?et#x@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"http://user:se@cret@proxy", "http://user:xxxxx@proxy"},
      {"http://user:se cret@pro xy", "http://user:xxxxx@pro xy"},
      {"http://user:se\rcret@proxy", "http://user:xxxxx@proxy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.input), c.redacted) << c.input;
  }
  // A parsed URL gives the same text as its own redaction.
  auto u = ParseURL("http://user:secret@proxy:3128/p");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(RedactURL(u->String()), u->Redacted());
}

TEST(ParseURL, ErrorsNeverQuoteAPassword) {
  struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"http://user:s3cret@h:port", R"(parse "http://user:xxxxx@h:port": invalid port after host)"},
      {"http://user:s3c/ret@proxy:3128", R"(parse "http://user:xxxxx@proxy:3128": invalid port after host)"},
      {"http://user:s3%zzret@proxy", R"(parse "http://user:xxxxx@proxy": invalid URL escape)"},
      {"http://user:s3\rcret@proxy", R"(parse "http://user:xxxxx@proxy": net/url: invalid control character in URL)"},
      {"http://user:s3cret@pro xy", R"(parse "http://user:xxxxx@pro xy": invalid character in host name)"},
      {"http://user:s3cret@[::1", R"(parse "http://user:xxxxx@[::1": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.input);
    ASSERT_FALSE(u.ok()) << c.input;
    EXPECT_EQ(u.error().Text(), c.error);
    EXPECT_EQ(u.error().Text().find("s3"), std::string::npos);
  }
}

TEST(ParseURL, RequestURIIsThePathAndQueryAsSent) {
  struct {
    std::string url, want;
  } cases[] = {
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"https://h:8443/api/v1/nodes?limit=20&continue=a%2Fb#frag", "/api/v1/nodes?limit=20&continue=a%2Fb"},
      {"http://h/a%2Fb/c?", "/a%2Fb/c?"},
      {"http://h/a b", "/a%20b"},
      {"http:opaque?q", "opaque?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->RequestURI(), c.want);
  }
}

// The examples of RFC 3986, section 5.4, and the Location values servers send in redirects.
TEST(ParseURL, ResolveReferenceAgainstABase) {
  struct {
    std::string base, ref, want;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"https://r.example:5000/v2/x/blobs/d", "https://cdn.example/blob?sig=1", "https://cdn.example/blob?sig=1"},
      {"http://127.0.0.1:8080/query", "final?next=https://other.example/blob",
       "http://127.0.0.1:8080/final?next=https://other.example/blob"},
      {"http://u:p@h/dir/page", "?page=2", "http://u:p@h/dir/page?page=2"},
      {"http://h", "a", "http://h/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    auto base = ParseURL(c.base);
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(base.ok()) << base.error().Text();
    ASSERT_TRUE(ref.ok()) << ref.error().Text();
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want);
  }
}

TEST(SplitHostPort, GoodAndBad) {
  auto ok = SplitHostPort("[::1]:443");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "::1");
  EXPECT_EQ(ok->second, "443");
  struct {
    std::string in, err;
  } bad[] = {{"host", "address host: missing port in address"},
             {"a:b:c", "address a:b:c: too many colons in address"},
             {"[::1", "address [::1: missing ']' in address"}};
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

}  // namespace
}  // namespace zorn::base
