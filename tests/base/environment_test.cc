/*
 * Holds the process-backed and the in-memory environment to the same behaviour for file status,
 * file reads, variables and the user's home. The fixture writes one set of files to disk and to
 * memory under identical absolute paths, then puts the same questions to both through their common
 * interface. Separate tests cover what the in-memory one adds, such as injected failures, and the
 * lookups that depend on the running process.
 */
#include "base/environment.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::base {
namespace {

namespace fs = std::filesystem;

TEST(PathErrorTest, TheSystemReasonInLowerCase) {
  EXPECT_EQ(PathError("stat", "/x", ENOENT).Text(), "stat /x: no such file or directory");
  EXPECT_EQ(PathError("read", "/d", EISDIR).Text(), "read /d: is a directory");
  EXPECT_EQ(PathError("open", "/f/g", ENOTDIR).Text(), "open /f/g: not a directory");
}

// One layout of files, on disk under a fresh folder and in memory under the same names: both
// implementations answer each question alike.
class FileLayoutTest : public ::testing::Test {
 protected:
  // The folders must exist before the first Write, because an ofstream does not create missing
  // parents. The process id in the name keeps test processes that run at the same time out of each
  // other's files.
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("zorn-env-" + std::to_string(getpid()))).string();
    fs::create_directories(root_ + "/dir/sub");
    Write("/file", "content\n");
    Write("/empty", "");
    Write("/dir/sub/deep", "deep");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The path is appended to the root as it is, so it must start with a slash. The temporary stream
  // closes at the end of its statement, so the content is on disk before anything reads it.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ + rel) << content;
    memory_.SetFile(root_ + rel, content);
  }

  std::string root_;
  InMemoryEnvironment memory_;
  ProcessEnvironment process_;
};

TEST_F(FileLayoutTest, BothImplementationsAgree) {
  struct Case {
    std::string name;
    std::string rel;
    // The errno value expected from Stat, or 0 when the path exists.
    int stat;
    // The step at which ReadFile stops, empty on success. A folder passes stat and open and fails
    // at read with EISDIR, while a missing path already fails at open. In memory no folder is ever
    // set, so /dir has to follow from the name of the file below it.
    std::string failed_call;
    int error_number;
    std::string text;
  } cases[] = {
      {"a file", "/file", 0, "", 0, "content\n"},
      {"an empty file", "/empty", 0, "", 0, ""},
      {"a file two folders down", "/dir/sub/deep", 0, "", 0, "deep"},
      {"a folder", "/dir", 0, "read", EISDIR, ""},
      {"nothing there", "/missing", ENOENT, "open", ENOENT, ""},
      {"below a missing folder", "/nowhere/file", ENOENT, "open", ENOENT, ""},
      {"below a file", "/file/x", ENOTDIR, "open", ENOTDIR, ""},
  };
  const std::vector<std::pair<std::string, const Environment*>> envs = {{"process", &process_},
                                                                        {"in memory", &memory_}};
  for (const Case& c : cases) {
    for (const auto& [which, env] : envs) {
      // Both implementations share the expectations below, so the trace is what tells which case
      // and which side failed.
      SCOPED_TRACE(c.name + " (" + which + ")");
      EXPECT_EQ(env->Stat(root_ + c.rel), c.stat);
      FileContent got = env->ReadFile(root_ + c.rel);
      EXPECT_EQ(got.ok(), c.failed_call.empty());
      EXPECT_EQ(got.failed_call, c.failed_call);
      EXPECT_EQ(got.error_number, c.error_number);
      EXPECT_EQ(got.text, c.text);
    }
  }
}

TEST(InMemoryEnvironmentTest, VariablesAreSetUnsetAndEmpty) {
  InMemoryEnvironment env{{"A", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(env.Get("A"), std::optional<std::string>("1"));
  // A variable set to the empty string is still set. Get keeps that apart from an unset one,
  // whereas GetOrEmpty gives an empty string for an unset name.
  EXPECT_EQ(env.Get("EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env.Get("UNSET"), std::nullopt);
  EXPECT_EQ(env.GetOrEmpty("UNSET"), "");
  env.Set("UNSET", "now").Unset("A");
  EXPECT_EQ(env.GetOrEmpty("UNSET"), "now");
  EXPECT_EQ(env.Get("A"), std::nullopt);
}

TEST(InMemoryEnvironmentTest, InjectedFailuresAndUserHome) {
  InMemoryEnvironment env;
  // A failure is tied to one path and one step. With open failing on /o/f, Stat still answers 0;
  // with read failing on /r/f, the result carries EIO and no text although the file holds x.
  env.SetFile("/s/f", "x").FailFile("/s/f", "stat", EACCES).SetFile("/o/f", "x").FailFile("/o/f", "open", EACCES);
  env.SetFile("/r/f", "x").FailFile("/r/f", "read", EIO);
  EXPECT_EQ(env.Stat("/s/f"), EACCES);
  EXPECT_EQ(env.Stat("/o/f"), 0);
  FileContent open = env.ReadFile("/o/f");
  EXPECT_EQ(open.failed_call, "open");
  EXPECT_EQ(open.error_number, EACCES);
  FileContent read = env.ReadFile("/r/f");
  EXPECT_EQ(read.failed_call, "read");
  EXPECT_EQ(read.error_number, EIO);
  EXPECT_EQ(read.text, "");

  // Until a home is set, the lookup fails with an error instead of returning an empty path.
  ASSERT_FALSE(env.UserHome().ok());
  EXPECT_EQ(env.UserHome().error().Text(), "user: unknown userid 0");
  env.SetUserHome(std::string("/home/zorn"));
  EXPECT_EQ(*env.UserHome(), "/home/zorn");
}

// The process implementation reads the real environment and user database; it only reads.
TEST(ProcessEnvironmentTest, ReadsTheProcess) {
  ProcessEnvironment env;
  EXPECT_EQ(env.Get("PATH"), std::optional<std::string>(std::getenv("PATH") ? std::getenv("PATH") : ""));
  EXPECT_EQ(env.Get("ZORN_SURELY_UNSET_VARIABLE_1F2E"), std::nullopt);
  auto home = env.UserHome();
  ASSERT_TRUE(home.ok()) << home.error().Text();
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace zorn::base
