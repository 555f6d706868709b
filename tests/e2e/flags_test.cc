// The command line of the built program, run as a child process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/subprocess.h"

namespace zorn::e2e {
namespace {

using zorn::testfakes::ProcessResult;
using zorn::testfakes::Subprocess;

// The path is joined by literal concatenation, so ZORN_BINARY_DIR has to be defined as a string
// literal.
const std::string kProgram = ZORN_BINARY_DIR "/bin/zorn-bootstrapper";

// One usage line: the flag and its value type, padded to the usage column, then the help text.
std::string Line(const std::string& head, const std::string& help) {
  // Six blanks and two dashes take 8 of the 44 columns. "server string" makes 21 characters and
  // gets 23 blanks; the longest head here, "imagepull-secret-namespace string", makes 41 and gets
  // 3. The subtraction is unsigned, so a head must not be longer than 36 characters.
  std::string h = "      --" + head;
  return h + std::string(44 - h.size(), ' ') + help + "\n";
}

// The usage text for the given namespace defaults.
std::string Usage(const std::string& feature_ns, const std::string& pod_ns, const std::string& access_ns) {
  // An empty default is left out of the help text altogether: "team-ns" adds ' (default
  // "team-ns")' and an empty value adds nothing.
  auto dflt = [](const std::string& v) { return v.empty() ? std::string() : " (default \"" + v + "\")"; };
  // The flags stand in alphabetical order and the whole text is compared exactly, so a new flag
  // needs its line at the right place. The deprecated --cluster-id is accepted by the program but
  // has no line here.
  return "Usage of zorn-bootstrapper-flags:\n" +
         Line("access-secret-namespace string",
              "Namespace where Access Token Secret would be created." + dflt(access_ns)) +
         Line("cluster-type string", "The type of cluster (workload) (default \"workload\")") +
         Line("connect-timeout duration", "Connection timeout. (default 10s)") +
         Line("feature-flag-configmap string",
              "The name of zorn feature flags configmap. (default \"zorn-feature-flags\")") +
         Line("feature-flag-namespace string", "The namespace for zorn feature flags configmap." + dflt(feature_ns)) +
         Line("imagepull-secret-name string", "Name of the imagepull secret (default \"zorn-imagepull-secret\")") +
         Line("imagepull-secret-namespace string", "Namespace in which imagepull secret resides" + dflt(pod_ns)) +
         Line("log-format format", "Log format (\"json\", \"text\", or \"auto\"). (default auto)") +
         Line("log-level level", "Log level (\"debug\", \"info\", \"warn\", or \"error\"). (default info)") +
         Line("metrics-bind-port string",
              "Specify which port to bind to for serving prometheus metrics. (default \":8080\")") +
         Line("poll-interval duration", "Poll interval to ZORN. (default 5s)") +
         Line("poll-jitter float", "Jitter for poll to ZORN. (default 1.1)") +
         Line("proxy-secret-name string",
              "Name of secret in which proxy configuration resides (default \"zorn-proxy-secret\")") +
         Line("proxy-secret-namespace string", "Namespace in which proxy configuration secret resides" + dflt(pod_ns)) +
         Line("request-timeout duration",
              "Timeout of each Kubernetes API and image registry request (0: none). (default 1m0s)") +
         Line("server string", "The endpoint of the service. (default \"localhost:7710\")") +
         Line("server-name string", "The expected x509 name of the service (default: same as the --server).") +
         Line("unsafe-log-payloads", "Log full request/response payloads (unsafe, may contain secrets).") +
         Line("zorn-access-secret string",
              "Name of the secret containing access-token that needs to be created by Extension Updater. "
              "(default \"zorn-access-secret\")") +
         Line("zorn-ca string", "Path to the ZORN CA bundle used to verify the server TLS connection.");
}

// Kubernetes mounts this file into pods that have a service account. The expected texts assume a
// run outside a cluster, where the namespace can come from the environment alone.
bool InCluster() { return std::filesystem::exists("/var/run/secrets/kubernetes.io/serviceaccount/namespace"); }

// A status of 2 means that the command line is rejected, and then both streams must match exactly.
// A status of 0 means only that it is accepted: the real exit code may be anything but 2, `out` is
// not compared, and `err` is the required beginning of standard error.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::string out;
  std::string err;  // "<usage>" is replaced by the usage text of the case's environment
};

// Used as the beginning of standard error, since a run that gets past the command line may print
// its own error after this line.
const std::string kDeprecation =
    "Flag --cluster-id has been deprecated, cluster id / rid is not consumed anymore, please make use of uid of "
    "the cluster\n";

// A rejected command line puts the error on standard output, and on standard error the same error
// followed by the usage. A help request differs: standard output says "help requested" and
// standard error holds the usage alone. Accepted cases show that "JSON" and "WARNING" pass in
// capitals, that stray words are tolerated, and that a flag may be repeated.
std::vector<Case> Cases() {
  return {
      {"help", {"--help"}, {}, 2, "help requested\n", "<usage>"},
      {"short help", {"-h"}, {}, 2, "help requested\n", "<usage>"},
      {"help after flags", {"--server", "x:1", "--help"}, {}, 2, "help requested\n", "<usage>"},
      {"undefined flag", {"--foo"}, {}, 2, "unknown flag: --foo\n", "unknown flag: --foo\n<usage>"},
      {"one-letter flag",
       {"-s", "x"},
       {},
       2,
       "unknown shorthand flag: 's' in -s\n",
       "unknown shorthand flag: 's' in -s\n<usage>"},
      {"jitter not a number",
       {"--poll-jitter", "abc"},
       {},
       2,
       "invalid argument \"abc\" for \"--poll-jitter\" flag: strconv.ParseFloat: parsing \"abc\": invalid syntax\n",
       "invalid argument \"abc\" for \"--poll-jitter\" flag: strconv.ParseFloat: parsing \"abc\": invalid "
       "syntax\n<usage>"},
      {"timeout without unit",
       {"--connect-timeout", "10"},
       {},
       2,
       "invalid argument \"10\" for \"--connect-timeout\" flag: time: missing unit in duration \"10\"\n",
       "invalid argument \"10\" for \"--connect-timeout\" flag: time: missing unit in duration \"10\"\n<usage>"},
      {"missing value",
       {"--server"},
       {},
       2,
       "flag needs an argument: --server\n",
       "flag needs an argument: --server\n<usage>"},
      {"format JSON in capitals", {"--log-format", "JSON"}, {}, 0, "", ""},
      {"format yaml",
       {"--log-format", "yaml"},
       {},
       2,
       "invalid argument \"yaml\" for \"--log-format\" flag: must be \"json\" or \"text\"\n",
       "invalid argument \"yaml\" for \"--log-format\" flag: must be \"json\" or \"text\"\n<usage>"},
      {"level WARNING", {"--log-level", "WARNING"}, {}, 0, "", ""},
      {"level verbose",
       {"--log-level=verbose"},
       {},
       2,
       "invalid argument \"verbose\" for \"--log-level\" flag: not a valid log level: \"verbose\"\n",
       "invalid argument \"verbose\" for \"--log-level\" flag: not a valid log level: \"verbose\"\n<usage>"},
      {"deprecated cluster-id", {"--cluster-id", "x"}, {}, 0, "", kDeprecation},
      {"deprecated cluster-id with equals",
       {"--cluster-id=rid:1"},
       {{"CLUSTER_RESOURCE_ID", "env"}},
       0,
       "",
       kDeprecation},
      {"flag given twice", {"--server", "a:1", "--server=b:2", "--cluster-type", "management"}, {}, 0, "", ""},
      {"stray word", {"stray", "--server", "a:1", "word", "--unsafe-log-payloads", "false"}, {}, 0, "", ""},
      {"bool with value",
       {"--unsafe-log-payloads=true", "--poll-interval", "1m30s", "--poll-jitter", "2"},
       {},
       0,
       "",
       ""},
      {"everything after double dash ignored", {"--", "--foo"}, {}, 0, "", ""},
      {"help with pod namespace", {"--help"}, {{"POD_NAMESPACE", "team-ns"}}, 2, "help requested\n", "<usage>"},
      {"help with empty pod namespace", {"--help"}, {{"POD_NAMESPACE", ""}}, 2, "help requested\n", "<usage>"},
      {"error with pod namespace",
       {"--nope=1"},
       {{"POD_NAMESPACE", "team-ns"}},
       2,
       "unknown flag: --nope\n",
       "unknown flag: --nope\n<usage>"},
  };
}

TEST(CommandLineTest, Table) {
  // Skipped rather than adapted, because the default namespaces in the usage text are fixed for a
  // machine without that file.
  if (InCluster()) GTEST_SKIP() << "the service-account namespace file exists on this machine";
  for (const Case& c : Cases()) {
    // Names the case in each failure message, as all the cases share the same assertions.
    SCOPED_TRACE(c.name);
    Subprocess::Options opts;
    opts.args = c.args;
    opts.env = c.env;
    // Without an entry of its own the child would inherit the test's HOME from Subprocess::Start.
    // emplace leaves a HOME given by the case as it is.
    opts.env.emplace("HOME", "/nonexistent-zorn-test-home");  // no kubeconfig to find
    ProcessResult r = Subprocess::Run(kProgram, opts);
    // An unset and an empty POD_NAMESPACE both end up as the empty string here, so the same usage
    // text is expected for both.
    auto it = c.env.find("POD_NAMESPACE");
    std::string pod_ns = it == c.env.end() ? "" : it->second;
    // Without a pod namespace the feature flag and secret namespaces fall back to a fixed name and
    // the access secret's namespace shows no default. With "team-ns" all of them show "team-ns".
    std::string usage =
        pod_ns.empty() ? Usage("corvid-system-yarrow", "corvid-system-yarrow", "") : Usage(pod_ns, pod_ns, pod_ns);
    std::string want_err = c.err;
    // The 7 is the length of "<usage>". A text without the placeholder, such as the deprecation
    // line, stays unchanged.
    if (size_t at = want_err.find("<usage>"); at != std::string::npos) want_err.replace(at, 7, usage);
    EXPECT_FALSE(r.timed_out);
    if (c.status == 2) {
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, want_err);
      continue;
    }
    // Accepted: the start-up goes on past the command line (without a cluster it stops later,
    // never with the parser's status or output).
    EXPECT_NE(r.exit_code, 2) << r.err;
    // For cases that expect no special text this holds trivially, because an empty string is found
    // at position 0 of any text.
    EXPECT_EQ(r.err.rfind(want_err, 0), 0u) << r.err;
    // Usage text on either stream would mean that the parser rejected the line, whatever the exit
    // code says.
    EXPECT_EQ(r.err.find("Usage of"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Usage of"), std::string::npos) << r.out;
  }
}

// No skip is needed inside a cluster, since no namespace default is compared: the test checks only
// that the parser does not stop the run.
TEST(CommandLineTest, NoArgumentsIsAValidCommandLine) {
  Subprocess::Options opts;
  // Keeps Subprocess::Start from passing on the test's own HOME, where a kubeconfig could lead the
  // program to a real cluster.
  opts.env["HOME"] = "/nonexistent-zorn-test-home";
  ProcessResult r = Subprocess::Run(kProgram, opts);
  // The exit code for a run without a cluster is left open; 2 is the one value that would mean a
  // usage error.
  EXPECT_NE(r.exit_code, 2) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err.find("Usage of"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zorn::e2e
