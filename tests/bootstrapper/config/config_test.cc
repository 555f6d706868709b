/*
 * Checks the bootstrapper's default configuration and the flag set made from it. Defaults depend
 * on the environment passed in, and the flag set writes parsed values straight into the
 * configuration it came from, so the tests parse arguments and then read the configuration back.
 * Duration parsing, error text and usage text are compared exactly, since users see them.
 */
#include "bootstrapper/config/config.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/environment.h"

namespace zorn::bootstrapper::config {
namespace {

TEST(BootstrapperConfigTest, DefaultsAndMergedSet) {
  const base::InMemoryEnvironment env{{"POD_NAMESPACE", "team-ns"}};
  BootstrapperConfig c = DefaultBootstrapperConfig(env);
  ASSERT_NE(c.scheme, nullptr);
  EXPECT_EQ(c.zorn, nullptr);
  EXPECT_EQ(c.rest_cfg, nullptr);
  EXPECT_EQ(c.k8s_client, nullptr);
  // The namespace half comes from POD_NAMESPACE; without that variable a fixed default is used, as
  // the next test shows.
  EXPECT_EQ(c.ImagePull().String(), "team-ns/zorn-imagepull-secret");
  ASSERT_NE(c.zorn_cfg.atrium_config, nullptr);

  flags::FlagSet fs = c.Flags(env);
  EXPECT_EQ(fs.name(), "zorn-bootstrapper-flags");
  const char* const k_names[] = {"server",
                                 "server-name",
                                 "zorn-ca",
                                 "connect-timeout",
                                 "request-timeout",
                                 "poll-interval",
                                 "poll-jitter",
                                 "unsafe-log-payloads",
                                 "feature-flag-configmap",
                                 "feature-flag-namespace",
                                 "cluster-id",
                                 "zorn-access-secret",
                                 "access-secret-namespace",
                                 "proxy-secret-namespace",
                                 "proxy-secret-name",
                                 "imagepull-secret-namespace",
                                 "imagepull-secret-name",
                                 "metrics-bind-port",
                                 "cluster-type",
                                 "log-level",
                                 "log-format"};
  // This finds missing flags only: a newly added flag does not fail the test until it is listed
  // here.
  for (const char* n : k_names) EXPECT_NE(fs.Lookup(n), nullptr) << n;
  EXPECT_EQ(fs.UsageText().rfind("Usage of zorn-bootstrapper-flags:\n", 0), 0u);
}

TEST(BootstrapperConfigTest, ImagePullFlagsSetTheOneRecord) {
  const base::InMemoryEnvironment env;
  BootstrapperConfig c = DefaultBootstrapperConfig(env);
  flags::FlagSet fs = c.Flags(env);
  EXPECT_EQ(c.ImagePull().String(), "corvid-system-yarrow/zorn-imagepull-secret");
  // Covers both spellings, a value as the next argument and a value after "=". The cluster type is
  // kept as typed, while the log format is stored in lower case.
  ASSERT_TRUE(fs.Parse({"--imagepull-secret-namespace", "ns1", "--imagepull-secret-name=n1", "--cluster-type",
                        "WORKLOAD", "--log-format", "JSON"})
                  .ok());
  EXPECT_EQ(c.ImagePull().String(), "ns1/n1");
  EXPECT_EQ(c.zorn_cfg.cluster_type, "WORKLOAD");
  EXPECT_EQ(c.zorn_cfg.log.format, "json");
}

// --request-timeout as the bound of each API server and registry request: whole milliseconds,
// rounded up; zero or less is no bound.
TEST(BootstrapperConfigTest, RequestTimeoutFlag) {
  using std::chrono::milliseconds;
  const base::InMemoryEnvironment env;
  struct Case {
    std::vector<std::string> args;
    milliseconds want;
  };
  // 1500us is 1.5 ms and becomes 2. Rounding down would turn a timeout such as 500us into 0, which
  // means no bound. A bare "0" is accepted without a unit, unlike the "30" tried below.
  const Case cases[] = {
      {{}, milliseconds(60000)},
      {{"--request-timeout", "1s"}, milliseconds(1000)},
      {{"--request-timeout=1m30s"}, milliseconds(90000)},
      {{"--request-timeout", "1500us"}, milliseconds(2)},
      {{"--request-timeout", "0"}, milliseconds(0)},
      {{"--request-timeout", "0s"}, milliseconds(0)},
      {{"--request-timeout", "-5s"}, milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args.back());
    // Parsing changes the configuration, so each case starts from a new one; otherwise the default
    // case would depend on its place in the list.
    BootstrapperConfig cfg = DefaultBootstrapperConfig(env);
    EXPECT_EQ(cfg.RequestTimeout(), milliseconds(60000));
    flags::FlagSet fs = cfg.Flags(env);
    ASSERT_TRUE(fs.Parse(c.args).ok());
    EXPECT_EQ(cfg.RequestTimeout(), c.want);
  }

  BootstrapperConfig cfg = DefaultBootstrapperConfig(env);
  flags::FlagSet fs = cfg.Flags(env);
  std::ostringstream err, out;
  // Sends the flag set's output to these streams and not to the test's own.
  fs.SetOutput(&err, &out);
  auto bad = fs.Parse({"--request-timeout", "30"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "invalid argument \"30\" for \"--request-timeout\" flag: time: missing unit in duration \"30\"");
  const std::string usage = fs.UsageText();
  // The default of 60000 ms is printed as 1m0s, and the column spacing is part of the comparison.
  EXPECT_NE(usage.find("      --request-timeout duration            Timeout of each Kubernetes API and image registry "
                       "request (0: none). (default 1m0s)\n"),
            std::string::npos)
      << usage;
}

}  // namespace
}  // namespace zorn::bootstrapper::config
