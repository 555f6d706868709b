#include "framework/config/config.h"

#include <string>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "kube/pod_namespace.h"

namespace zorn::framework::config {
namespace {

using namespace std::chrono_literals;

// Outside a cluster: no variables, no service-account files.
TEST(FrameworkConfigTest, DefaultsWithoutPodNamespace) {
  Config c = DefaultConfig(base::InMemoryEnvironment());
  const auto& a = *c.atrium_config;
  EXPECT_EQ(a.server_url, "localhost:7710");
  EXPECT_EQ(a.server_name, "");
  EXPECT_EQ(a.ca_bundle, "");
  EXPECT_FALSE(a.unsafe_log_payloads);
  EXPECT_EQ(a.connect_timeout, 10s);
  EXPECT_EQ(a.request_timeout, 1min);
  EXPECT_EQ(a.poll_interval, 5s);
  EXPECT_DOUBLE_EQ(a.poll_jitter, 1.1);
  EXPECT_EQ(a.feature_flag_cm, "zorn-feature-flags");
  EXPECT_EQ(a.feature_flag_ns, "corvid-system-yarrow");
  EXPECT_EQ(c.auth_config->cluster_rid, "");
  EXPECT_EQ(c.auth_config->auth_access_secret_name, "zorn-access-secret");
  EXPECT_EQ(c.auth_config->auth_access_secret_namespace, "");
  EXPECT_EQ(c.proxy_config->proxy_secret_namespace, "corvid-system-yarrow");
  EXPECT_EQ(c.proxy_config->proxy_secret_name, "zorn-proxy-secret");
  EXPECT_EQ(c.image_pull_secret_config->String(), "corvid-system-yarrow/zorn-imagepull-secret");
  EXPECT_EQ(c.metrics_bind_port, ":8080");
  EXPECT_EQ(c.log.level, logconfig::Level::kInfo);
  EXPECT_EQ(c.log.format, "auto");
  EXPECT_EQ(c.cluster_type, "workload");
}

// Every namespace default follows "POD_NAMESPACE"; only the feature-flag namespace also reads the
// service-account namespace file.
TEST(FrameworkConfigTest, DefaultsFollowEnvironment) {
  struct Case {
    std::string name;
    base::InMemoryEnvironment env;
    std::string feature_flag_ns, auth_ns, proxy_ns, image_pull_ns, cluster_rid;
  } cases[] = {
      {"variables", base::InMemoryEnvironment{{"POD_NAMESPACE", "team-ns"}, {"CLUSTER_RESOURCE_ID", "rid:1"}},
       "team-ns", "team-ns", "team-ns", "team-ns", "rid:1"},
      {"service-account file only",
       std::move(base::InMemoryEnvironment().SetFile(kube::kServiceAccountNamespaceFile, "file-ns")), "file-ns", "",
       "corvid-system-yarrow", "corvid-system-yarrow", ""},
      {"the variable wins over the file",
       std::move(base::InMemoryEnvironment{{"POD_NAMESPACE", "team-ns"}}.SetFile(kube::kServiceAccountNamespaceFile,
                                                                                 "file-ns")),
       "team-ns", "team-ns", "team-ns", "team-ns", ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Config c = DefaultConfig(t.env);
    EXPECT_EQ(c.atrium_config->feature_flag_ns, t.feature_flag_ns);
    EXPECT_EQ(c.auth_config->cluster_rid, t.cluster_rid);
    EXPECT_EQ(c.auth_config->auth_access_secret_namespace, t.auth_ns);
    EXPECT_EQ(c.proxy_config->proxy_secret_namespace, t.proxy_ns);
    EXPECT_EQ(c.image_pull_secret_config->namespace_, t.image_pull_ns);
  }
}

TEST(FrameworkConfigTest, FlagsCreateFreshRecordsAndBindThem) {
  const base::InMemoryEnvironment env{{"POD_NAMESPACE", "team-ns"}};
  Config c = DefaultConfig(env);
  auto old_atrium = c.atrium_config;
  c.cluster_type = "changed";
  flags::FlagSet fs = c.Flags(env);
  EXPECT_EQ(fs.name(), "app-flags");
  EXPECT_NE(c.atrium_config, old_atrium);
  EXPECT_EQ(c.cluster_type, "workload");
  ASSERT_TRUE(fs.Parse({"--server",
                        "svc:443",
                        "--server-name=svc",
                        "--zorn-ca",
                        "/ca.pem",
                        "--connect-timeout",
                        "1m30s",
                        "--request-timeout=45s",
                        "--poll-interval=250ms",
                        "--poll-jitter",
                        "0.5",
                        "--unsafe-log-payloads",
                        "--feature-flag-configmap",
                        "ff",
                        "--feature-flag-namespace",
                        "ffns",
                        "--zorn-access-secret",
                        "tok",
                        "--access-secret-namespace",
                        "tokns",
                        "--proxy-secret-namespace",
                        "pns",
                        "--proxy-secret-name",
                        "pname",
                        "--imagepull-secret-namespace",
                        "ins",
                        "--imagepull-secret-name",
                        "iname",
                        "--metrics-bind-port",
                        ":9090",
                        "--cluster-type",
                        "management",
                        "--log-level",
                        "debug",
                        "--log-format",
                        "text"})
                  .ok());
  const auto& a = *c.atrium_config;
  EXPECT_EQ(a.server_url, "svc:443");
  EXPECT_EQ(a.server_name, "svc");
  EXPECT_EQ(a.ca_bundle, "/ca.pem");
  EXPECT_EQ(a.connect_timeout, 90s);
  EXPECT_EQ(a.request_timeout, 45s);
  EXPECT_EQ(a.poll_interval, 250ms);
  EXPECT_DOUBLE_EQ(a.poll_jitter, 0.5);
  EXPECT_TRUE(a.unsafe_log_payloads);
  EXPECT_EQ(a.feature_flag_cm, "ff");
  EXPECT_EQ(a.feature_flag_ns, "ffns");
  EXPECT_EQ(c.auth_config->auth_access_secret_name, "tok");
  EXPECT_EQ(c.auth_config->auth_access_secret_namespace, "tokns");
  EXPECT_EQ(c.proxy_config->proxy_secret_namespace, "pns");
  EXPECT_EQ(c.proxy_config->proxy_secret_name, "pname");
  EXPECT_EQ(c.image_pull_secret_config->String(), "ins/iname");
  EXPECT_EQ(c.metrics_bind_port, ":9090");
  EXPECT_EQ(c.cluster_type, "management");
  EXPECT_EQ(c.log.level, logconfig::Level::kDebug);
  EXPECT_EQ(c.log.format, "text");
  const flags::Flag* rid = fs.Lookup("cluster-id");
  ASSERT_NE(rid, nullptr);
  EXPECT_EQ(rid->deprecated, "cluster id / rid is not consumed anymore, please make use of uid of the cluster");
  EXPECT_EQ(fs.FlagUsages().find("cluster-id"), std::string::npos);
}

}  // namespace
}  // namespace zorn::framework::config
