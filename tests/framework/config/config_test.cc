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
  const auto& a = *c.AtriumConfig;
  EXPECT_EQ(a.ServerURL, "localhost:7710");
  EXPECT_EQ(a.ServerName, "");
  EXPECT_EQ(a.CABundle, "");
  EXPECT_FALSE(a.UnsafeLogPayloads);
  EXPECT_EQ(a.ConnectTimeout, 10s);
  EXPECT_EQ(a.PollInterval, 5s);
  EXPECT_DOUBLE_EQ(a.PollJitter, 1.1);
  EXPECT_EQ(a.FeatureFlagCM, "zorn-feature-flags");
  EXPECT_EQ(a.FeatureFlagNS, "corvid-system-yarrow");
  EXPECT_EQ(c.AuthConfig->ClusterRid, "");
  EXPECT_EQ(c.AuthConfig->AuthAccessSecretName, "zorn-access-secret");
  EXPECT_EQ(c.AuthConfig->AuthAccessSecretNamespace, "");
  EXPECT_EQ(c.ProxyConfig->ProxySecretNamespace, "corvid-system-yarrow");
  EXPECT_EQ(c.ProxyConfig->ProxySecretName, "zorn-proxy-secret");
  EXPECT_EQ(c.ImagePullSecretConfig->String(), "corvid-system-yarrow/zorn-imagepull-secret");
  EXPECT_EQ(c.MetricsBindPort, ":8080");
  EXPECT_EQ(c.Log.level, logconfig::Level::kInfo);
  EXPECT_EQ(c.Log.format, "auto");
  EXPECT_EQ(c.ClusterType, "workload");
}

// Every namespace default follows "POD_NAMESPACE"; only the feature-flag namespace also reads the
// service-account namespace file.
TEST(FrameworkConfigTest, DefaultsFollowEnvironment) {
  struct Case {
    std::string name;
    base::InMemoryEnvironment env;
    std::string featureFlagNS, authNS, proxyNS, imagePullNS, clusterRid;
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
    EXPECT_EQ(c.AtriumConfig->FeatureFlagNS, t.featureFlagNS);
    EXPECT_EQ(c.AuthConfig->ClusterRid, t.clusterRid);
    EXPECT_EQ(c.AuthConfig->AuthAccessSecretNamespace, t.authNS);
    EXPECT_EQ(c.ProxyConfig->ProxySecretNamespace, t.proxyNS);
    EXPECT_EQ(c.ImagePullSecretConfig->Namespace, t.imagePullNS);
  }
}

TEST(FrameworkConfigTest, FlagsCreateFreshRecordsAndBindThem) {
  const base::InMemoryEnvironment env{{"POD_NAMESPACE", "team-ns"}};
  Config c = DefaultConfig(env);
  auto old_atrium = c.AtriumConfig;
  c.ClusterType = "changed";
  flags::FlagSet fs = c.Flags(env);
  EXPECT_EQ(fs.name(), "app-flags");
  EXPECT_NE(c.AtriumConfig, old_atrium);
  EXPECT_EQ(c.ClusterType, "workload");
  ASSERT_TRUE(fs.Parse({"--server", "svc:443", "--server-name=svc", "--zorn-ca", "/ca.pem", "--connect-timeout",
                        "1m30s", "--poll-interval=250ms", "--poll-jitter", "0.5", "--unsafe-log-payloads",
                        "--feature-flag-configmap", "ff", "--feature-flag-namespace", "ffns", "--zorn-access-secret",
                        "tok", "--access-secret-namespace", "tokns", "--proxy-secret-namespace", "pns",
                        "--proxy-secret-name", "pname", "--imagepull-secret-namespace", "ins",
                        "--imagepull-secret-name", "iname", "--metrics-bind-port", ":9090", "--cluster-type",
                        "management", "--log-level", "debug", "--log-format", "text"})
                  .ok());
  const auto& a = *c.AtriumConfig;
  EXPECT_EQ(a.ServerURL, "svc:443");
  EXPECT_EQ(a.ServerName, "svc");
  EXPECT_EQ(a.CABundle, "/ca.pem");
  EXPECT_EQ(a.ConnectTimeout, 90s);
  EXPECT_EQ(a.PollInterval, 250ms);
  EXPECT_DOUBLE_EQ(a.PollJitter, 0.5);
  EXPECT_TRUE(a.UnsafeLogPayloads);
  EXPECT_EQ(a.FeatureFlagCM, "ff");
  EXPECT_EQ(a.FeatureFlagNS, "ffns");
  EXPECT_EQ(c.AuthConfig->AuthAccessSecretName, "tok");
  EXPECT_EQ(c.AuthConfig->AuthAccessSecretNamespace, "tokns");
  EXPECT_EQ(c.ProxyConfig->ProxySecretNamespace, "pns");
  EXPECT_EQ(c.ProxyConfig->ProxySecretName, "pname");
  EXPECT_EQ(c.ImagePullSecretConfig->String(), "ins/iname");
  EXPECT_EQ(c.MetricsBindPort, ":9090");
  EXPECT_EQ(c.ClusterType, "management");
  EXPECT_EQ(c.Log.level, logconfig::Level::kDebug);
  EXPECT_EQ(c.Log.format, "text");
  const flags::Flag* rid = fs.Lookup("cluster-id");
  ASSERT_NE(rid, nullptr);
  EXPECT_EQ(rid->deprecated, "cluster id / rid is not consumed anymore, please make use of uid of the cluster");
  EXPECT_EQ(fs.FlagUsages().find("cluster-id"), std::string::npos);
}

}  // namespace
}  // namespace zorn::framework::config
