/*
 * Checks where the pod's namespace comes from and how each failure is worded. Every case builds
 * its own in-memory environment, holding variables, files and forced failures, so neither the real
 * environment nor the disk matters.
 */
#include "kube/pod_namespace.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

// Held as a std::string so that the expected messages can be joined with "+".
const std::string kFile = kServiceAccountNamespaceFile;

TEST(PodNamespaceTest, Sources) {
  struct Case {
    std::string name;
    base::InMemoryEnvironment env;
    std::string want;
  } cases[] = {
      {"the variable wins over the file",
       std::move(base::InMemoryEnvironment{{"POD_NAMESPACE", "from-env"}}.SetFile(kFile, "from-file")), "from-env"},
      {"an empty variable counts as unset",
       std::move(base::InMemoryEnvironment{{"POD_NAMESPACE", ""}}.SetFile(kFile, "team-b")), "team-b"},
      {"the file's content is returned untrimmed", std::move(base::InMemoryEnvironment().SetFile(kFile, "team-a\n")),
       "team-a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = GetPodNamespace(c.env);
    ASSERT_TRUE(ns.ok()) << ns.error().Text();
    EXPECT_EQ(*ns, c.want);
  }
}

// The wording tells which step failed. Only a missing file means "not running in-cluster"; other
// stat failures are reported as "check", and failures after a successful stat as "read". A file
// placed at a parent path makes stat fail with "not a directory", while a file placed below kFile
// turns kFile itself into a folder, which passes stat and fails on reading.
TEST(PodNamespaceTest, ErrorWrappings) {
  struct Case {
    std::string name;
    base::InMemoryEnvironment env;
    std::string error;
  } cases[] = {
      {"no file", base::InMemoryEnvironment(),
       "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat " + kFile +
           ": no such file or directory"},
      {"a file where a folder should be",
       std::move(base::InMemoryEnvironment().SetFile("/var/run/secrets/kubernetes.io", "x")),
       "check namespace file: stat " + kFile + ": not a directory"},
      {"the file cannot be examined", std::move(base::InMemoryEnvironment().FailFile(kFile, "stat", EACCES)),
       "check namespace file: stat " + kFile + ": permission denied"},
      {"a folder", std::move(base::InMemoryEnvironment().SetFile(kFile + "/inside", "x")),
       "read namespace file: read " + kFile + ": is a directory"},
      {"the file cannot be opened",
       std::move(base::InMemoryEnvironment().SetFile(kFile, "x").FailFile(kFile, "open", EACCES)),
       "read namespace file: open " + kFile + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetPodNamespace(c.env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zorn::kube
