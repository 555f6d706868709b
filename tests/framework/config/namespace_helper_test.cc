#include "framework/atrium/namespace_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zorn::framework::atrium {
namespace {

namespace fs = std::filesystem;

class PodNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pod-ns-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  PodNamespaceSource Source(const std::string& env_value, const fs::path& file) {
    PodNamespaceSource s;
    s.getenv = [env_value](const std::string& name) { return name == "POD_NAMESPACE" ? env_value : ""; };
    s.namespace_file = file.string();
    return s;
  }
  fs::path dir_;
};

TEST_F(PodNamespaceTest, EnvironmentWins) {
  std::ofstream(dir_ / "namespace") << "from-file";
  auto ns = GetPodNamespace(Source("from-env", dir_ / "namespace"));
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(*ns, "from-env");
}

TEST_F(PodNamespaceTest, FileContentIsReturnedUntrimmed) {
  std::ofstream(dir_ / "namespace") << "team-a\n";
  auto ns = GetPodNamespace(Source("", dir_ / "namespace"));
  ASSERT_TRUE(ns.ok()) << ns.error().Text();
  EXPECT_EQ(*ns, "team-a\n");
}

TEST_F(PodNamespaceTest, ErrorWrappings) {
  const fs::path missing = dir_ / "missing";
  auto r = GetPodNamespace(Source("", missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat " +
                                  missing.string() + ": no such file or directory");

  std::ofstream(dir_ / "plain") << "x";
  const fs::path under_file = dir_ / "plain" / "namespace";
  r = GetPodNamespace(Source("", under_file));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "check namespace file: stat " + under_file.string() + ": not a directory");

  r = GetPodNamespace(Source("", dir_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read namespace file: read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace zorn::framework::atrium
