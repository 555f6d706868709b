#include "framework/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "framework/atrium/namespace_helper.h"

namespace zorn::framework::config {
namespace {

using namespace std::chrono_literals;

// Sets or clears an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool InCluster() { return access(atrium::kServiceAccountNamespaceFile, F_OK) == 0; }

TEST(FrameworkConfigTest, DefaultsWithoutPodNamespace) {
  if (InCluster()) GTEST_SKIP() << "service-account namespace file present";
  EnvVar ns("POD_NAMESPACE", nullptr);
  EnvVar rid("CLUSTER_RESOURCE_ID", nullptr);
  Config c = DefaultConfig();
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

TEST(FrameworkConfigTest, DefaultsFollowEnvironment) {
  EnvVar ns("POD_NAMESPACE", "team-ns");
  EnvVar rid("CLUSTER_RESOURCE_ID", "rid:1");
  Config c = DefaultConfig();
  EXPECT_EQ(c.AtriumConfig->FeatureFlagNS, "team-ns");
  EXPECT_EQ(c.AuthConfig->ClusterRid, "rid:1");
  EXPECT_EQ(c.AuthConfig->AuthAccessSecretNamespace, "team-ns");
  EXPECT_EQ(c.ProxyConfig->ProxySecretNamespace, "team-ns");
  EXPECT_EQ(c.ImagePullSecretConfig->Namespace, "team-ns");
}

TEST(FrameworkConfigTest, FlagsCreateFreshRecordsAndBindThem) {
  EnvVar ns("POD_NAMESPACE", "team-ns");
  Config c = DefaultConfig();
  auto old_atrium = c.AtriumConfig;
  c.ClusterType = "changed";
  flags::FlagSet fs = c.Flags();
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
