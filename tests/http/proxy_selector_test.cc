#include "http/proxy_selector.h"

#include <map>

#include <gtest/gtest.h>

namespace zorn::http {
namespace {

struct Case {
  std::string no_proxy;
  std::string url;
  bool proxied;
};

TEST(ProxySelector, NoProxyRules) {
  const std::string mixed = " .example.com , 10.0.0.0/8 ,*.corp.net:443 ";
  const Case cases[] = {
      // The mixed list: names below the first name (not the name itself), the network on any
      // port, names below the second name on port 443 only.
      {mixed, "https://a.example.com", false},
      {mixed, "http://a.b.example.com:8080", false},
      {mixed, "https://example.com", true},
      {mixed, "https://badexample.com", true},
      {mixed, "http://10.1.2.3:9999", false},
      {mixed, "http://11.1.2.3", true},
      {mixed, "https://svc.corp.net", false},
      {mixed, "https://svc.corp.net:443", false},
      {mixed, "http://svc.corp.net", true},
      {mixed, "https://corp.net", true},
      // A plain name matches itself and everything below it.
      {"example.com", "https://example.com", false},
      {"example.com", "https://www.EXAMPLE.com", false},
      {"example.com", "https://notexample.com", true},
      // Names with a port; default ports by scheme.
      {"example.com:8443", "https://example.com:8443", false},
      {"example.com:8443", "https://example.com", true},
      {"example.com:443", "https://example.com", false},
      {"example.com:80", "http://example.com", false},
      {"example.com:80", "https://example.com", true},
      // Addresses, with and without ports, IPv6 in brackets.
      {"192.168.1.5", "http://192.168.1.5:1234", false},
      {"192.168.1.5:8080", "http://192.168.1.5:8080", false},
      {"192.168.1.5:8080", "http://192.168.1.5", true},
      {"[fd00::5]:443", "https://[fd00::5]", false},
      {"fd00::5", "https://[fd00::5]:1", false},
      {"fd00::/16", "https://[fd00:1::2]:1", false},
      {"fd00::/16", "https://[fe00::2]:1", true},
      // Networks and addresses match only their own family: IPv6 entries that cover the
      // IPv4-mapped range never exempt an IPv4 destination, and IPv4 entries never exempt an
      // IPv6 destination, even one written in IPv4-mapped form.
      {"::/0", "http://10.1.2.3", true},
      {"::/0", "https://[fd00::1]", false},
      {"::ffff:0:0/96", "http://192.168.1.5", true},
      {"::ffff:192.168.0.0/112", "http://192.168.1.5", true},
      {"::ffff:192.168.0.0/112", "http://[::ffff:192.168.1.5]", false},
      {"::ffff:192.168.1.5", "http://192.168.1.5", true},
      {"0.0.0.0/0", "https://[fd00::1]", true},
      {"0.0.0.0/0", "http://203.0.113.9", false},
      {"10.0.0.0/8", "http://[::ffff:10.1.2.3]", true},
      {"10.1.2.3", "http://[::ffff:10.1.2.3]", true},
      {"::/0, 10.0.0.0/8", "http://10.1.2.3", false},
      {"::/0, 10.0.0.0/8", "http://11.1.2.3", true},
      // Name entries never match an address.
      {"0.0.1", "http://10.0.0.1", true},
      // "*" matches everything.
      {"foo.com, *", "https://anything.net", false},
      {"*", "http://1.2.3.4", false},
      // Entries with a port but no host are skipped; blanks and empty entries too.
      {":443, ,", "https://example.com", true},
      // Upper case entries are compared in lower case.
      {"EXAMPLE.ORG", "http://Sub.Example.Org", false},
      // localhost and loopback never use the proxy, whatever the list.
      {"", "https://localhost", false},
      {"", "https://127.0.0.1:8443", false},
      {"", "http://127.9.9.9", false},
      {"", "https://[::1]:443", false},
      {"", "https://zorn.example.com", true},
      // International names are compared in their ASCII form.
      {"bücher.example", "https://xn--bcher-kva.example", false},
      {"xn--bcher-kva.example", "https://www.bücher.example", false},
      {"*.münchen.de", "https://stadt.xn--mnchen-3ya.de", false},
      {"bücher.example", "https://buecher.example", true},
  };
  for (const Case& c : cases) {
    ProxySelector selector("http://proxy:3128", "http://proxy:3128", c.no_proxy);
    auto url = base::ParseURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    auto proxy = selector.ProxyFor(*url);
    ASSERT_TRUE(proxy.ok());
    EXPECT_EQ(proxy->has_value(), c.proxied) << "no_proxy=\"" << c.no_proxy << "\" url=" << c.url;
    if (proxy->has_value()) {
      EXPECT_EQ((*proxy)->String(), "http://proxy:3128");
    }
  }
}

TEST(ProxySelector, ProxyPerSchemeAndBareAddresses) {
  // A proxy given as "host:port" is read as an http proxy URL.
  ProxySelector selector("127.0.0.1:3128", "proxy.corp:8443", "");
  auto http = selector.ProxyFor(*base::ParseURL("http://zorn.example.com"));
  ASSERT_TRUE(http.ok() && http->has_value());
  EXPECT_EQ((*http)->String(), "http://127.0.0.1:3128");
  auto https = selector.ProxyFor(*base::ParseURL("https://zorn.example.com"));
  ASSERT_TRUE(https.ok() && https->has_value());
  EXPECT_EQ((*https)->String(), "http://proxy.corp:8443");
  auto other = selector.ProxyFor(*base::ParseURL("wss://zorn.example.com"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  ProxySelector none("", "", "");
  auto r = none.ProxyFor(*base::ParseURL("https://zorn.example.com"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(IDNAToASCII, ConvertsOnlyInternationalLabels) {
  EXPECT_EQ(*IDNAToASCII("Plain.Example"), "Plain.Example");
  EXPECT_EQ(*IDNAToASCII(".bücher.example"), ".xn--bcher-kva.example");
  EXPECT_EQ(*IDNAToASCII("MÜNCHEN.de"), "xn--mnchen-3ya.de");
}

TEST(ProxyFromEnvironment, UpperCaseFirstThenLowerCaseAndLoopbackNever) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string url;
    std::string proxy;  // "" for none
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://api.example:6443", ""},
      {"HTTPS_PROXY for https",
       {{"HTTPS_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"}},
       "https://api.example:6443",
       "http://upper:3128"},
      {"https_proxy when HTTPS_PROXY is empty",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:3128"}},
       "https://api.example:6443",
       "http://lower:3128"},
      {"http_proxy only for http", {{"http_proxy", "proxy:8080"}}, "https://api.example:6443", ""},
      {"http_proxy for http", {{"http_proxy", "proxy:8080"}}, "http://registry.example/v2/", "http://proxy:8080"},
      {"loopback address never", {{"HTTPS_PROXY", "http://p:3128"}}, "https://127.0.0.1:6443", ""},
      {"localhost never", {{"HTTPS_PROXY", "http://p:3128"}}, "https://localhost:6443", ""},
      {"NO_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", ".example"}, {"no_proxy", "other"}},
       "https://api.example:6443",
       ""},
      {"no_proxy when NO_PROXY is unset",
       {{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", "api.example"}},
       "https://api.example:6443",
       ""},
  };
  for (const Case& c : cases) {
    base::InMemoryEnvironment env;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto chosen = ProxyFromEnvironment(env).ProxyFor(*base::ParseURL(c.url));
    ASSERT_TRUE(chosen.ok()) << c.name;
    EXPECT_EQ(chosen->has_value() ? (*chosen)->String() : "", c.proxy) << c.name;
  }
}

}  // namespace
}  // namespace zorn::http
