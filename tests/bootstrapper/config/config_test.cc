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
  EXPECT_EQ(c.ImagePull().String(), "team-ns/zorn-imagepull-secret");
  ASSERT_NE(c.zorn_cfg.atrium_config, nullptr);

  flags::FlagSet fs = c.Flags(env);
  EXPECT_EQ(fs.name(), "zorn-bootstrapper-flags");
  const char* const k_names[] = {"server",
                                 "server-name",
                                 "zorn-ca",
                                 "connect-timeout",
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
  for (const char* n : k_names) EXPECT_NE(fs.Lookup(n), nullptr) << n;
  EXPECT_EQ(fs.UsageText().rfind("Usage of zorn-bootstrapper-flags:\n", 0), 0u);
}

TEST(BootstrapperConfigTest, ImagePullFlagsSetTheOneRecord) {
  const base::InMemoryEnvironment env;
  BootstrapperConfig c = DefaultBootstrapperConfig(env);
  flags::FlagSet fs = c.Flags(env);
  EXPECT_EQ(c.ImagePull().String(), "corvid-system-yarrow/zorn-imagepull-secret");
  ASSERT_TRUE(fs.Parse({"--imagepull-secret-namespace", "ns1", "--imagepull-secret-name=n1", "--cluster-type",
                        "WORKLOAD", "--log-format", "JSON"})
                  .ok());
  EXPECT_EQ(c.ImagePull().String(), "ns1/n1");
  EXPECT_EQ(c.zorn_cfg.cluster_type, "WORKLOAD");
  EXPECT_EQ(c.zorn_cfg.log.format, "json");
}

}  // namespace
}  // namespace zorn::bootstrapper::config
