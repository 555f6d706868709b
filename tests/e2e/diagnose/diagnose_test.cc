// zorn-diagnose end to end: the built program against the attach's sandbox (the fake API server
// and the fake management service), with real peers where the check meets them.
#include <fstream>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "e2e/attach/sandbox.h"
#include "fakes/kube/rbac_rules.h"
#include "fakes/net/silent_peer.h"
#include "fakes/tinyproxy/tinyproxy.h"
#include "framework/imageregistry/local_registry.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;

// The order is part of the expectation: tests compare the ids of a report with this list by ==, so
// a moved check fails them as a missing one does. It describes a sandbox whose stack-config names
// no image registry. Reports of the registry tests also hold registry.images and
// registry.artifacts, so those tests look checks up by id and do not compare with this list.
const std::vector<std::string> kCheckIds = {"cluster.config",
                                            "cluster.api",
                                            "cluster.rights",
                                            "settings.stack-config",
                                            "settings.access-secret",
                                            "settings.proxy",
                                            "settings.imagepull-secret",
                                            "service.reach",
                                            "service.tls",
                                            "service.agent",
                                            "cluster.clock",
                                            "cluster.egress",
                                            "manifest.dry-run",
                                            "manifest.quota"};

// The extra flags go after the sandbox's own, and tests count on that order: a second --server or
// --zorn-ca replaces the value given earlier, and a trailing flag without its value has nothing
// after it to take. The arguments are copied, so sb.args stays as it was for the next call.
ProcessResult Diagnose(Sandbox& sb, const std::vector<std::string>& extra = {}) {
  Subprocess::Options o;
  o.args = sb.args;
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = sb.env;
  return Subprocess::Run(ZORN_DIAGNOSE, o, std::chrono::seconds(60));
}

// Takes the standard output of a run made with --output json. Output that is not a JSON array
// marks the test failed and gives an empty vector, so the caller carries on and its later lookups
// fail too.
std::vector<json> Report(const ProcessResult& r) {
  // The third argument turns parse exceptions off: malformed text comes back as a discarded value,
  // which the next line tests, instead of a throw that would hide the output from the failure
  // message.
  auto doc = json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    ADD_FAILURE() << "not a JSON array: " << r.out;
    return {};
  }
  return std::vector<json>(doc.begin(), doc.end());
}

// The object of check `id` in a JSON report.
json CheckOf(const std::vector<json>& report, const std::string& id) {
  // The first check with the id wins. An element without an "id" reads as "" and is passed over.
  // When nothing matches, the test is marked failed and the caller gets an empty object, not an
  // exception.
  for (const json& c : report) {
    if (c.value("id", "") == id) return c;
  }
  ADD_FAILURE() << "no check " << id;
  return json::object();
}

// The lines of a text report: the line that starts with `prefix` and the one after it.
std::string LineStarting(const std::string& out, const std::string& prefix, std::string* next = nullptr) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 looks for the prefix at the start of the line only, so this is a
    // starts-with test. "x Rights" matches "x Rights of the ServiceAccount: ..." but not a line
    // that has those words further in.
    if (line.rfind(prefix, 0) == 0) {
      // A match on the last line has no line after it. getline may then leave the string as it
      // was, so it is cleared to keep a caller's old text from passing for the fix. If no line
      // matches at all, *next is not touched.
      if (next != nullptr && !std::getline(in, *next)) next->clear();
      return line;
    }
  }
  // No match gives an empty string and no failure of its own, so a caller has to compare the
  // result with something that is not empty, or test it for emptiness.
  return "";
}

// The only writes either fake may see: the access reviews and the dry-run creates, which the API
// server does not store.
void ExpectNoWrites(Sandbox& sb) {
  // Judges what both fakes have recorded so far, so it belongs after a run of the diagnosis. It
  // also needs that run to have reached the access reviews: the count must end above 0, which
  // keeps a run that sent nothing from passing as one that wrote nothing.
  int reviews = 0;
  for (const auto& req : sb.kube().Requests()) {
    if (req.method == "POST" && req.path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") {
      ++reviews;
      continue;
    }
    // The whole query has to equal dryRun=All. A create without it, or with a further parameter,
    // falls through to the GET expectation below and is reported with its path.
    if (req.method == "POST" && req.query == "dryRun=All") continue;
    EXPECT_EQ(req.method, "GET") << req.path;
  }
  EXPECT_GT(reviews, 0);
  // Looks for "Update" anywhere in the method name, so a longer name that contains it is caught as
  // well. The Events checked next are what an attach would leave in the namespace.
  for (const std::string& call : sb.Calls()) EXPECT_EQ(call.find("Update"), std::string::npos) << call;
  EXPECT_TRUE(sb.Events().empty());
}

// Compares the two help texts as strings. The two lines that belong to the diagnosis are cut out,
// the differing header lines are dropped, and the rest must equal the attach's usage byte for
// byte. A flag, default or description changed in one program and not the other fails here.
TEST(DiagnoseCommandLineTest, AttachFlagsWithTheirDefaultsPlusOutput) {
  Subprocess::Options o;
  o.args = {"--help"};
  // Both programs run with the same environment, so a default that depends on POD_NAMESPACE reads
  // the same in both texts.
  o.env = {{"POD_NAMESPACE", "ns-7"}};
  auto attach = Subprocess::Run(ZORN_BINARY_DIR "/bin/zorn-bootstrapper", o);
  auto diagnose = Subprocess::Run(ZORN_DIAGNOSE, o);
  ASSERT_EQ(attach.exit_code, 2) << attach.err;
  ASSERT_EQ(diagnose.exit_code, 2) << diagnose.err;
  // This literal and the next must match the printed lines exactly, with the column padding and
  // the newline. They are searched for and then erased by their length.
  const std::string output_line =
      "      --output string                       Report format (\"text\" or \"json\"). (default \"text\")\n";
  const std::string list_line =
      "      --list-images                         Print only the references of the images the attach checks in "
      "the registry, one per line.\n";
  std::string usage = diagnose.err;
  for (const std::string& line : {output_line, list_line}) {
    ASSERT_NE(usage.find(line), std::string::npos) << usage;
    usage.erase(usage.find(line), line.size());
  }
  const std::string header = "Usage of zorn-diagnose-flags:\n";
  ASSERT_EQ(usage.rfind(header, 0), 0u) << usage;
  // The attach's first line goes by cutting after its first newline, since the program name in it
  // differs. The diagnosis loses its header by length, after the check above that the text starts
  // with it.
  EXPECT_EQ(usage.substr(header.size()), attach.err.substr(attach.err.find('\n') + 1));
  EXPECT_EQ(diagnose.out, attach.out);  // "help requested"
}

// Each case pairs bad arguments with the first line expected on standard error. The usage must
// follow it, and the status is 2, unlike the 1 of a run with a failed check. That neither fake saw
// a request shows the command line is judged before any connection is made.
TEST(DiagnoseCommandLineTest, BadCommandLineIsStatusTwoAndTouchesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The case with --output alone depends on Diagnose putting these arguments last. Anywhere else,
  // the flag would take the next argument as its value.
  const std::vector<Case> cases = {
      {{"--output", "yaml"}, "invalid argument \"yaml\" for \"--output\" flag: must be \"text\" or \"json\""},
      {{"--output"}, "flag needs an argument: --output"},
      {{"--no-such-flag"}, "unknown flag: --no-such-flag"},
      {{"--connect-timeout", "5"},
       "invalid argument \"5\" for \"--connect-timeout\" flag: time: missing unit in duration \"5\""},
  };
  for (const Case& c : cases) {
    // A sandbox for each case, so the empty request lists below speak for that case alone.
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto r = Diagnose(sb, c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0] << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.error + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage of zorn-diagnose-flags:\n"), std::string::npos);
    EXPECT_TRUE(sb.kube().Requests().empty());
    EXPECT_TRUE(sb.Calls().empty());
  }
}

// The baseline for the other tests: with nothing changed in the sandbox, each check passes with an
// empty fix and the ids come in the order of kCheckIds.
TEST(DiagnoseTest, HealthySandboxPassesEveryCheckAndWritesNothing) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  auto r = Diagnose(sb, {"--output", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto report = Report(r);
  std::vector<std::string> ids;
  for (const json& c : report) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["status"], "pass") << c.dump();
    EXPECT_EQ(c["fix"], "") << c.dump();
  }
  EXPECT_EQ(ids, kCheckIds);
  EXPECT_EQ(CheckOf(report, "service.agent")["finding"], "phase PENDING: an attach may proceed");
  EXPECT_EQ(CheckOf(report, "cluster.api")["details"]["version"], "v1.30.4");
  // The token is shown by length and fingerprint, never itself.
  const json secret = CheckOf(report, "settings.access-secret");
  // Values under "details" are strings, numbers included, hence the to_string on the expected
  // length.
  EXPECT_EQ(secret["details"]["token_length"], std::to_string(std::string(kAccessToken).size()));
  EXPECT_EQ(r.out.find(kAccessToken), std::string::npos);
  EXPECT_EQ(r.err.find(kAccessToken), std::string::npos);
  ExpectNoWrites(sb);
  // The exact calls at the service: one Get for the agent and one GetManifest for the dry run. No
  // List appears, because the seeded stack-config names no registry whose images would have to be
  // looked up.
  EXPECT_EQ(sb.Calls(), std::vector<std::string>({"Get", "GetManifest"}));
}

TEST(DiagnoseTest, TextReportHasOneLinePerCheckWithTheConsoleIcons) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  auto r = Diagnose(sb);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A passing check prints no fix line, so in a healthy run the number of lines equals the number
  // of checks. A failed check adds one line, as the tests further down count on.
  ASSERT_EQ(lines.size(), kCheckIds.size()) << r.out;
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("\u221a ", 0), 0u) << line;
  EXPECT_EQ(LineStarting(r.out, "\u221a Agent at the service"),
            "\u221a Agent at the service: phase PENDING: an attach may proceed");
}

TEST(DiagnoseTest, MissingRightNamesTheRuleThatGrantsIt) {
  FakeKubeAPIServer::Options options;
  // Everything but the access Secret.
  auto rules = RBACRules::Parse(R"(
- {verbs: ["*"], apiGroups: ["*"], resources: [configmaps, namespaces, nodes, events, customresourcedefinitions]}
- {verbs: [get], apiGroups: [""], resources: [secrets], resourceNames: [zorn-proxy-secret, zorn-imagepull-secret]}
- {verbs: [get], nonResourceURLs: ["*"]}
)");
  // The rules leave exactly one gap: reading Secrets is granted by name for the proxy and
  // image-pull Secrets, and the access Secret is not among the names. The nonResourceURLs rule is
  // needed for paths such as /version, which would otherwise be refused too and raise the count
  // above 1.
  ASSERT_TRUE(rules.ok()) << rules.error().Text();
  options.rbac_rules = *rules;
  Sandbox sb(options);
  ASSERT_TRUE(sb.ok()) << sb.error();
  auto r = Diagnose(sb);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::string fix;
  // The 24 is the number of requests the rights check asks about, so a right added to that check
  // or taken from it changes this text. The call also stores the following line in fix, which is
  // compared next with its two leading spaces.
  EXPECT_EQ(LineStarting(r.out, "x Rights", &fix),
            "x Rights of the ServiceAccount: 1 of 24 requests of the attach are refused: get secrets "
            "\"zorn-access-secret\" in namespace zorn-system");
  EXPECT_EQ(fix,
            "  fix: grant in a Role in namespace zorn-system: - apiGroups: [\"\"] resources: [\"secrets\"] "
            "resourceNames: [\"zorn-access-secret\"] verbs: [\"get\"] (deploy/common/role.yaml, "
            "deploy/common/clusterrole.yaml)");
  ExpectNoWrites(sb);
}

TEST(DiagnoseTest, AccessSecretWithoutTokenFailsAndTheAgentReadIsSkipped) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // Seeds a Secret under the name of the sandbox's own access Secret. The value is encoded twice:
  // "{}" becomes "e30=", the form the key holds by the fix text below, and that becomes
  // "ZTMwPQ==", as Secret data requires. Both layers decode well and the JSON parses, so the
  // missing access_token is what fails.
  ASSERT_TRUE(sb.kube()
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-access-secret"}, {"namespace", kNamespace}}},
                         {"type", "Opaque"},
                         {"data", {{"access_token_info", base::Base64Encode(base::Base64Encode("{}"))}}}})
                  .ok());
  auto r = Diagnose(sb);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::string fix;
  EXPECT_EQ(LineStarting(r.out, "x Access Secret", &fix),
            "x Access Secret: Secret zorn-system/zorn-access-secret has no token");
  EXPECT_EQ(fix,
            "  fix: have the access Secret Secret zorn-system/zorn-access-secret written with the key "
            "access_token_info (Base64 of {\"access_token\": \"<token>\"}), or point --zorn-access-secret at it");
  EXPECT_EQ(LineStarting(r.out, "? Agent"), "? Agent at the service: skipped: the access Secret holds no usable token");
  // Without a token the agent read is skipped before it starts, so the management service, which
  // is up, sees no call.
  EXPECT_TRUE(sb.Calls().empty());
}

TEST(DiagnoseTest, UnreachableAPIServerSkipsWhatNeedsTheCluster) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // The server goes down after the sandbox is built, so its kubeconfig is still there and points
  // at an address that no longer answers. That is why the first check passes and the second fails.
  sb.kube().Stop();
  auto r = Diagnose(sb);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fifteen lines for fourteen checks: one pass, one failure, the fix line of that failure and
  // twelve skips. A skipped check gives its reason on its own line and has no fix line.
  ASSERT_EQ(lines.size(), 15u) << r.out;
  // Compared by their beginnings, because the kubeconfig path and the port differ from run to run.
  EXPECT_EQ(lines[0].rfind("\u221a Cluster configuration: namespace zorn-system, kubeconfig ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("x API server: discovery of https://127.0.0.1:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2],
            "  fix: make the API server reachable from the Pod (network policy, proxy variables) and check its "
            "credentials");
  // Everything after the fix line is a skip, in report order. Two reasons occur: the rights and
  // the clock depend on the API server's answers directly, while the others lack what would have
  // been read from the cluster.
  const std::vector<std::string> skipped(lines.begin() + 3, lines.end());
  EXPECT_EQ(skipped, std::vector<std::string>({
                         "? Rights of the ServiceAccount: skipped: the API server does not answer",
                         "? Stack-config and cluster classification: skipped: the cluster cannot be read",
                         "? Access Secret: skipped: the cluster cannot be read",
                         "? Proxy settings: skipped: the cluster cannot be read",
                         "? Image-pull Secret: skipped: the cluster cannot be read",
                         "? Management service reach: skipped: the cluster cannot be read",
                         "? TLS handshake: skipped: the cluster cannot be read",
                         "? Agent at the service: skipped: the cluster cannot be read",
                         "? Clock: skipped: the API server does not answer",
                         "? Egress of the attach's Pod: skipped: the cluster cannot be read",
                         "? Attach manifest (server-side dry run): skipped: the cluster cannot be read",
                         "? Resource quotas: skipped: the cluster cannot be read",
                     }));
  EXPECT_TRUE(sb.Calls().empty());
}

TEST(DiagnoseTest, SilentServiceIsBoundedByTheConnectTimeoutAndEarlierLinesShow) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // The peer accepts the connection and then says nothing, so the TLS handshake is the step that
  // hangs. The --server given below takes the place of the sandbox's own.
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  const auto start = std::chrono::steady_clock::now();
  auto r = Diagnose(sb, {"--server", "127.0.0.1:" + std::to_string(peer.port()), "--connect-timeout", "2s"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Two seconds for the bound itself and eight for the rest of the run, so a slow machine does not
  // fail the test while an unbounded wait still does.
  EXPECT_LT(took, std::chrono::seconds(2 + 8)) << r.out;
  // A check that finished before the wait must still be in the report: the timeout ends its own
  // step and does not discard earlier results.
  EXPECT_EQ(LineStarting(r.out, "\u221a Rights").empty(), false) << r.out;
  EXPECT_EQ(LineStarting(r.out, "x TLS handshake").empty(), false) << r.out;
  EXPECT_EQ(LineStarting(r.out, "? Agent at the service"), "? Agent at the service: skipped: the TLS handshake failed");
}

// The API server's Date against the local clock: 45 s apart warns, 10 minutes fails; either way
// the report names both times and the fix.
TEST(DiagnoseTest, ClockSkewAgainstTheAPIServer) {
  // offset is how far the fake API server's clock is ahead of the local one, so a negative value
  // puts it behind. The first case also pins down that a warning alone leaves the exit status at
  // 0.
  struct Case {
    std::chrono::seconds offset;
    int exit_code;
    std::string status;
  };
  for (const Case& c : {Case{std::chrono::seconds(45), 0, "warn"}, Case{std::chrono::seconds(-600), 1, "fail"}}) {
    SCOPED_TRACE(c.offset.count());
    FakeKubeAPIServer::Options o;
    o.clock_offset = c.offset;
    Sandbox sb(o);
    ASSERT_TRUE(sb.ok()) << sb.error();
    auto r = Diagnose(sb, {"--output", "json"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const json clock = CheckOf(Report(r), "cluster.clock");
    EXPECT_EQ(clock["status"], c.status) << clock.dump(2);
    const std::string finding = clock["finding"];
    EXPECT_EQ(finding.rfind("the local clock (", 0), 0u) << finding;
    // The text takes the local clock's side, so the sign turns round: +45 has the local clock
    // behind the API server's, -600 has it ahead.
    EXPECT_NE(finding.find(c.offset.count() > 0 ? " behind the API server's (" : " ahead of the API server's ("),
              std::string::npos)
        << finding;
    EXPECT_EQ(clock["fix"],
              "synchronise the clock of the node that runs the Pod (NTP, chrony or the cloud's time service): "
              "certificates and tokens are judged by it");
    const int skew = std::stoi(clock["details"]["api_server_skew_seconds"].get<std::string>());
    // Two seconds of tolerance, since an HTTP Date carries whole seconds and time passes between
    // the answer and the reading. For an offset of 45, values from 43 to 47 are accepted.
    EXPECT_LE(std::abs(skew - static_cast<int>(c.offset.count())), 2) << skew;
  }
}

// An API server that holds one read of the diagnosis: the step that makes it fails after
// --connect-timeout, and the run goes on to its end.
struct SilentReadCase {
  std::string name;
  std::string method;
  std::string path;  // of the held request, a regular expression
  int nth;           // the first matching request held; every later one is held too
  // The id of the check that has to fail; the held request belongs to this check's step.
  std::string check;
  std::string finding;  // "<server>" stands for the API server's URL
};

void PrintTo(const SilentReadCase& c, std::ostream* os) { *os << c.name; }

class DiagnoseSilentReadTest : public ::testing::TestWithParam<SilentReadCase> {};

// The request is held for 30 s and the step may take 1 s. Ending within 15 s therefore shows that
// the hold was cut short and not waited out, with room for the other steps. The id list must still
// be complete, so a step that times out costs its own check and not the rest of the report.
TEST_P(DiagnoseSilentReadTest, HeldReadFailsItsCheckWithinTheConnectTimeout) {
  const SilentReadCase& c = GetParam();
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  sb.kube().SetDelay(c.method, c.path, std::chrono::seconds(30), c.nth);
  const auto start = std::chrono::steady_clock::now();
  auto r = Diagnose(sb, {"--connect-timeout", "1s", "--output", "json"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(15)) << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto report = Report(r);
  std::vector<std::string> ids;
  for (const json& check : report) ids.push_back(check["id"]);
  EXPECT_EQ(ids, kCheckIds);  // the run went on to its end
  const json held = CheckOf(report, c.check);
  EXPECT_EQ(held["status"], "fail") << held.dump();
  std::string finding = c.finding;
  // Some findings do not mention the server. The guard is needed because replace at npos would
  // throw.
  if (const size_t at = finding.find("<server>"); at != std::string::npos) {
    finding.replace(at, std::string("<server>").size(), sb.kube().URL());
  }
  EXPECT_EQ(held["finding"], finding) << held.dump();
  // The request was made and held.
  int matching = 0;
  const std::regex path(c.path);
  // Adds one for each recorded request that fits. regex_match covers the whole path, so "/api"
  // does not count "/api/v1/nodes". Reaching nth proves that the request meant to be held was
  // really sent, so the check did not fail for some earlier reason.
  for (const auto& req : sb.kube().Requests()) matching += req.method == c.method && std::regex_match(req.path, path);
  EXPECT_GE(matching, c.nth);
}

// Two rows can aim at the same check: settings.proxy reads a ConfigMap and a Secret, and the
// finding tells which read was held. In DryRunCreate the pattern fits the create of the ConfigMap
// only. The manifest's ServiceAccount goes to another path and is answered, hence one object that
// would be created and one not decided.
INSTANTIATE_TEST_SUITE_P(
    Reads, DiagnoseSilentReadTest,
    ::testing::Values(
        SilentReadCase{"Discovery", "GET", "/api", 1, "cluster.api",
                       "discovery of <server> failed: context deadline exceeded"},
        SilentReadCase{"Version", "GET", "/version", 1, "cluster.api",
                       "version of <server> unreadable: context deadline exceeded"},
        SilentReadCase{"AccessReview", "POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", 1,
                       "cluster.rights",
                       "the API server answered no access review (get /version): context deadline exceeded"},
        SilentReadCase{"StackConfig", "GET", "/api/v1/namespaces/zorn-system/configmaps/stack-config", 1,
                       "settings.stack-config", "getting agent details: context deadline exceeded"},
        SilentReadCase{"AccessSecret", "GET", "/api/v1/namespaces/zorn-system/secrets/zorn-access-secret", 1,
                       "settings.access-secret", "context deadline exceeded"},
        SilentReadCase{"PointOfPresenceConfigMap", "GET", "/api/v1/namespaces/zorn-system/configmaps/brio-quarn-proxy",
                       1, "settings.proxy", "read PoP config: context deadline exceeded"},
        SilentReadCase{"ProxySecret", "GET", "/api/v1/namespaces/zorn-system/secrets/zorn-proxy-secret", 1,
                       "settings.proxy", "read proxy secret: context deadline exceeded"},
        SilentReadCase{"ImagePullSecret", "GET", "/api/v1/namespaces/zorn-system/secrets/zorn-imagepull-secret", 1,
                       "settings.imagepull-secret",
                       "Secret zorn-system/zorn-imagepull-secret: context deadline exceeded"},
        // The agent read takes the token from the access Secret again: its second read.
        SilentReadCase{"AccessSecretOfTheAgentRead", "GET", "/api/v1/namespaces/zorn-system/secrets/zorn-access-secret",
                       2, "service.agent", "the agent could not be read: read secret: context deadline exceeded"},
        SilentReadCase{"DryRunCreate", "POST", "/api/v1/namespaces/zorn-system/configmaps", 1, "manifest.dry-run",
                       "2 objects: 1 would be created, 1 not decided; ConfigMap zorn-system/zorn-agent-config: not "
                       "decided: context deadline exceeded"}),
    [](const ::testing::TestParamInfo<SilentReadCase>& info) { return info.param.name; });

// --request-timeout shorter than --connect-timeout: the held request fails as the attach's would.
TEST(DiagnoseTest, RequestTimeoutBoundsEachRequestWithinTheStep) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  const std::string path = "/api/v1/namespaces/zorn-system/configmaps/stack-config";
  // No count is passed here, unlike in the parameterised test. The path is one literal string,
  // used for the hold and again for the expected message.
  sb.kube().SetDelay("GET", path, std::chrono::seconds(30));
  const auto start = std::chrono::steady_clock::now();
  auto r = Diagnose(sb, {"--connect-timeout", "20s", "--request-timeout", "1s", "--output", "json"});
  // 15 s lies below both the step's 20 s and the hold's 30 s, so neither of those can be what
  // ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << r.out;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const json check = CheckOf(Report(r), "settings.stack-config");
  EXPECT_EQ(check["status"], "fail") << check.dump();
  // The wording tells the two bounds apart: a request that hits --request-timeout gives the
  // Client.Timeout text with method and URL, while a step that runs out of --connect-timeout gives
  // "context deadline exceeded".
  EXPECT_EQ(check["finding"], "getting agent details: Get \"" + sb.kube().URL() + path +
                                  "\": net/http: request canceled (Client.Timeout exceeded)");
}

TEST(DiagnoseTest, SettingsTheAttachsConnectionRefusesAreNamedBeforeAnyDial) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // An empty value after the flag overrides the one the sandbox set. Each flag is emptied by
  // itself, so the other still holds its normal value and the finding has to name the right one.
  // The check after the loop covers both runs.
  for (const auto& [flag, line] : std::vector<std::pair<std::string, std::string>>{
           {"--server-name", "x TLS handshake: --server-name is empty: the attach does not connect without it"},
           {"--zorn-ca", "x TLS handshake: --zorn-ca is empty: the attach does not connect without a CA bundle"}}) {
    auto r = Diagnose(sb, {flag, ""});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(LineStarting(r.out, "x TLS handshake"), line) << r.out;
  }
  EXPECT_TRUE(sb.Calls().empty());
}

TEST(DiagnoseTest, FirstSignalEndsTheRunWithWhatItHas) {
  for (const char* output : {"text", "json"}) {
    SCOPED_TRACE(output);
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    SilentPeer peer;
    ASSERT_NE(peer.port(), 0);
    Subprocess proc;
    // The options are put together here, not through Diagnose, because that helper waits for the
    // program to end and the signal has to arrive while it runs. With --connect-timeout at 60s,
    // the handshake cannot time out by itself before then.
    Subprocess::Options o;
    o.args = sb.args;
    o.args.insert(o.args.end(), {"--server", "127.0.0.1:" + std::to_string(peer.port()), "--connect-timeout", "60s",
                                 "--output", output});
    o.env = sb.env;
    ASSERT_TRUE(proc.Start(ZORN_DIAGNOSE, o));
    // The image-pull Secret is the last read of the cluster; the TLS probe then waits on the peer.
    ASSERT_TRUE(sb.kube().WaitForRequest("GET", "/api/v1/namespaces/zorn-system/secrets/zorn-imagepull-secret",
                                         std::chrono::seconds(20)));
    // The awaited request shows that the last cluster read was made, not that the TLS probe has
    // begun. The pause gives the program time to take the answer, connect to the peer and start
    // waiting on it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(proc.Signal(SIGTERM));
    ProcessResult r = proc.Wait(std::chrono::seconds(20));
    // Ending within 5 s of the signal, against a bound of 60 s, shows that the signal broke off
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    if (std::string(output) == "text") {
      // The peer did accept the connection, so this check was finished and is kept with its
      // result. The handshake in progress and the agent read that had not begun are both reported
      // as skipped.
      EXPECT_NE(LineStarting(r.out, "\u221a Management service reach: connected to"), "") << r.out;
      EXPECT_EQ(LineStarting(r.out, "? TLS handshake"), "? TLS handshake: skipped: the run was interrupted") << r.out;
      EXPECT_EQ(LineStarting(r.out, "? Agent at the service"),
                "? Agent at the service: skipped: the run was interrupted")
          << r.out;
    } else {
      auto report = Report(r);
      EXPECT_EQ(CheckOf(report, "service.reach")["status"], "pass");
      EXPECT_EQ(CheckOf(report, "service.tls")["finding"], "skipped: the run was interrupted");
    }
  }
}

TEST(DiagnoseTest, KubeconfigServerPasswordIsNeverShown) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // The kubeconfig's server URL carries user information with a password.
  const std::string kubeconfig = sb.env["KUBECONFIG"];
  std::ifstream in(kubeconfig);
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  const std::string server = "server: https://";
  ASSERT_NE(config.find(server), std::string::npos);
  config.replace(config.find(server), server.size(), "server: https://admin:hunter2-s3cret@");
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the program opens it.
  std::ofstream(kubeconfig, std::ios::trunc) << config;
  for (const char* output : {"--output=text", "--output=json"}) {
    SCOPED_TRACE(output);
    auto r = Diagnose(sb, {output});
    EXPECT_EQ(r.out.find("hunter2-s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("hunter2-s3cret"), std::string::npos) << r.err;
    // Without this, the two checks above would also pass if the URL were not printed at all. It
    // has to be shown, with the password masked.
    EXPECT_NE(r.out.find("admin:xxxxx@"), std::string::npos) << r.out;
  }
}

TEST(DiagnoseTest, JSONReportHasTheDocumentedKeys) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // A CA bundle that cannot be read: one failure, one skip.
  sb.args.insert(sb.args.end(), {"--zorn-ca", sb.env["HOME"] + "/no-such-ca.crt"});
  auto r = Diagnose(sb, {"--output", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto report = Report(r);
  // A failure and a skip leave the number of checks as it was: a check that could not run is still
  // an element of the array.
  ASSERT_EQ(report.size(), kCheckIds.size());
  const std::set<std::string> statuses = {"pass", "warn", "fail", "skip"};
  for (const json& c : report) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : c.items()) keys.push_back(key);
    // The json type keeps the keys of an object sorted, so the expected list is alphabetical. The
    // order of the keys in the printed report is not tested by this.
    EXPECT_EQ(keys, std::vector<std::string>({"details", "finding", "fix", "id", "status", "title"})) << c.dump();
    EXPECT_TRUE(c["id"].is_string() && c["title"].is_string() && c["finding"].is_string() && c["fix"].is_string());
    EXPECT_TRUE(statuses.count(c["status"].get<std::string>())) << c.dump();
    ASSERT_TRUE(c["details"].is_object());
    // Details are strings throughout, also where they stand for a number.
    // ClockSkewAgainstTheAPIServer relies on it when it passes the skew to stoi.
    for (const auto& [key, value] : c["details"].items()) EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(CheckOf(report, "service.tls")["status"], "fail");
  EXPECT_NE(CheckOf(report, "service.tls")["fix"], "");
  EXPECT_EQ(CheckOf(report, "service.agent")["status"], "skip");
  EXPECT_EQ(CheckOf(report, "service.agent")["finding"], "skipped: the TLS handshake failed");
}

// The management service with a certificate of its own.
struct TLSCase {
  std::string name;
  std::string pki_name;  // the CA names of the service's PKI
  // False sends the leaf alone, without the intermediate that issued it.
  bool send_chain = true;
  bool trust_service_pki = true;   // --zorn-ca is the service PKI's root
  std::string host = "127.0.0.1";  // the service's address, dialled by --server
  // Expected in details.failure, and again as part of the finding's text.
  std::string failure;
  // One more field of the details that this kind of failure fills, such as "issuer" or "names",
  // and its value.
  std::string detail_key, detail_value;
};

void PrintTo(const TLSCase& c, std::ostream* os) { *os << c.name; }

class DiagnoseTLSTest : public ::testing::TestWithParam<TLSCase> {};

// Starts a second management service beside the sandbox's own and points the diagnosis at it, so
// that its chain and the trusted root can be varied apart from each other. The leaf is the same
// kind in each case; what changes is the PKI's name, the chain sent, the root in --zorn-ca and the
// host dialled.
TEST_P(DiagnoseTLSTest, RefusedChainIsNamedWithItsFields) {
  const TLSCase& c = GetParam();
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  TestPKI::Options po;
  po.name = c.pki_name;
  auto pki = TestPKI::Create(po);
  ASSERT_TRUE(pki.ok()) << pki.error().Text();
  auto leaf = pki->IssueLocalhostServer("service");
  ASSERT_TRUE(leaf.ok());
  // A PKI with nothing in common with the service's. Its root is what --zorn-ca names when
  // trust_service_pki is false, so the file is readable and valid but does not vouch for the
  // chain.
  auto other = TestPKI::Create();
  ASSERT_TRUE(other.ok());
  FakeManagementService::Options mo;
  // Port 0 lets the system choose a free one; Start returns the real number, which goes into
  // --server.
  mo.address = c.host + ":0";
  mo.cert_pem = c.send_chain ? leaf->chain_pem : leaf->cert_pem;
  mo.key_pem = leaf->key_pem;
  mo.token = kAccessToken;
  FakeManagementService service(mo);
  auto port = service.Start();
  ASSERT_TRUE(port.ok());
  service.SetAgent(PendingAgent());
  auto r = Diagnose(sb, {"--server", c.host + ":" + std::to_string(*port), "--zorn-ca",
                         c.trust_service_pki ? pki->Root().cert_file : other->Root().cert_file, "--output", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto report = Report(r);
  const json tls = CheckOf(report, "service.tls");
  EXPECT_EQ(tls["status"], "fail") << tls.dump();
  EXPECT_EQ(tls["details"]["failure"], c.failure) << tls.dump();
  EXPECT_EQ(tls["details"][c.detail_key], c.detail_value) << tls.dump();
  // chain.0 is the certificate of the service itself. Its fields must be reported although the
  // chain was refused, since they tell the reader whose certificate was met.
  EXPECT_EQ(tls["details"]["chain.0.subject"], "CN=localhost,O=Zorn Tests") << tls.dump();
  EXPECT_EQ(tls["details"]["chain.0.sans"], "DNS:localhost, IP:127.0.0.1, IP:::1") << tls.dump();
  EXPECT_NE(tls["finding"].get<std::string>().find(c.failure), std::string::npos) << tls.dump();
  if (c.failure == "missing intermediate") {
    // A lone certificate of an unknown issuer: both causes, with their fixes, and the issuer named.
    EXPECT_EQ(tls["fix"],
              "if \"CN=Zorn Test Intermediate CA,O=Zorn Tests\" is your TLS-inspecting proxy's CA, add it "
              "to the bundle of --zorn-ca (" +
                  pki->Root().cert_file +
                  "); if it is one of the service's "
                  "intermediates, have the service send it with its own certificate")
        << tls.dump();
  }
  EXPECT_EQ(CheckOf(report, "service.agent")["finding"], "skipped: the TLS handshake failed");
  // No RPC reached the service, so the token was not sent in a call over the refused connection.
  EXPECT_TRUE(service.Methods().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, DiagnoseTLSTest,
    ::testing::Values(TLSCase{"UnknownCA", "Inspecting Proxy", true, false, "localhost", "unknown issuer", "issuer",
                              "CN=Inspecting Proxy Root CA,O=Zorn Tests"},
                      TLSCase{"WrongName", "Zorn Test", true, true, "127.0.0.2", "name mismatch", "names",
                              "DNS:localhost,IP:127.0.0.1,IP:::1"},
                      TLSCase{"MissingIntermediate", "Zorn Test", false, true, "localhost", "missing intermediate",
                              "issuer", "CN=Zorn Test Intermediate CA,O=Zorn Tests"}),
    [](const ::testing::TestParamInfo<TLSCase>& info) { return info.param.name; });

// A sandbox whose stack-config names `registry`, whose service lists `repos` (tag v1.4.2) as the
// agent artifacts, and whose image-pull Secret holds "puller" with `password` and the registry's CA.
void SeedRegistry(Sandbox& sb, LocalRegistry& registry, const std::vector<std::string>& repos,
                  const std::string& password) {
  const std::string& host = registry.HostPort();
  // SetStackConfig replaces the seeded data as a whole, so the cluster's name and uid have to be
  // given again beside the registry.
  sb.SetStackConfig({{"cluster_name", "workload-1"}, {"resource_uid", "3f0c5b2e"}, {"image_registry_url", host}});
  artifactspb::ListAgentArtifactsResponse artifacts;
  for (const std::string& repo : repos) {
    auto* ref = artifacts.add_extensions()->add_references();
    ref->set_repository_path(repo);
    ref->set_tag("v1.4.2");
  }
  sb.mgmt().SetArtifacts(artifacts);
  // The credentials are filed under the same host and port string that the stack-config holds,
  // which is how the entry is matched to the registry.
  json docker = {{"auths", {{host, {{"username", "puller"}, {"password", password}}}}}};
  // A failed ASSERT here leaves this helper alone and not the test, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(sb.kube()
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-imagepull-secret"}, {"namespace", kNamespace}}},
                         {"type", "kubernetes.io/dockerconfigjson"},
                         {"data",
                          {{".dockerconfigjson", base::Base64Encode(docker.dump())},
                           {"ca-cert", base::Base64Encode(registry.CAPEM())}}}})
                  .ok());
}

TEST(DiagnoseTest, RegistryMirrorMissingOneImage) {
  auto registry = LocalRegistry::Start("127.0.0.5", "puller", "pull-pass");
  ASSERT_TRUE(registry.ok()) << registry.error().Text();
  constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
  // Two of the three images listed below are pushed. extension-updater is left out and is the one
  // the check has to report.
  ASSERT_TRUE((*registry)->PushImage("zorn/agent-updater", "v1.4.2", kOCIManifest, "amd64").ok());
  ASSERT_TRUE((*registry)->PushImage("zorn/extension-manager", "v1.4.2", kOCIManifest, "amd64").ok());
  const std::string host = (*registry)->HostPort();
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_NO_FATAL_FAILURE(SeedRegistry(
      sb, **registry, {"zorn/extension-manager", "zorn/extension-updater", "zorn/agent-updater"}, "pull-pass"));
  auto r = Diagnose(sb, {"--output", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  auto report = Report(r);
  EXPECT_EQ(CheckOf(report, "settings.imagepull-secret")["finding"],
            "Secret zorn-system/zorn-imagepull-secret has credentials for " + host + "; it carries a CA bundle");
  const json images = CheckOf(report, "registry.images");
  EXPECT_EQ(images["status"], "fail") << images.dump();
  EXPECT_EQ(images["finding"], "2 of 3 images found in " + host + "; missing: zorn/extension-updater:v1.4.2");
  EXPECT_EQ(images["fix"], "mirror the missing images into " + host);
  EXPECT_EQ(images["details"]["image.zorn/extension-updater:v1.4.2"], "missing");
  EXPECT_EQ(images["details"]["image.zorn/agent-updater:v1.4.2"], "found");
  EXPECT_EQ(CheckOf(report, "registry.artifacts")["status"], "pass");
  // The registry's clock comes from the image check's own answers, beside the API server's.
  const json clock = CheckOf(report, "cluster.clock");
  EXPECT_EQ(clock["status"], "pass") << clock.dump();
  EXPECT_EQ(clock["details"].value("image_registry_skew_seconds", ""), "0") << clock.dump();
  EXPECT_EQ(clock["details"].value("api_server_skew_seconds", ""), "0") << clock.dump();
  ExpectNoWrites(sb);
}

// The air-gap list against the real registry, with one image of the artifact list there and one
// missing: each reference as the registry check fetches it, the digest the registry gave appended
// where it has the image; the JSON report carries the same under the registry check. The list
// needs no manifest dry run, so the service sees no read of the manifest.
TEST(DiagnoseListImagesTest, EveryImageOfTheArtifactListWithTheRegistrysDigest) {
  // The registry asks for the credentials that SeedRegistry puts into the image-pull Secret, so
  // the digest can only come from an authenticated read.
  auto registry = LocalRegistry::Start("127.0.0.7", "puller", "pull-pass");
  ASSERT_TRUE(registry.ok()) << registry.error().Text();
  auto pushed =
      (*registry)->PushImage("zorn/agent-updater", "v1.4.2", "application/vnd.oci.image.manifest.v1+json", "amd64");
  ASSERT_TRUE(pushed.ok()) << pushed.error().Text();
  const std::string host = (*registry)->HostPort();
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_NO_FATAL_FAILURE(SeedRegistry(sb, **registry, {"zorn/agent-updater", "zorn/extension-manager"}, "pull-pass"));

  auto r = Diagnose(sb, {"--list-images"});
  // A missing image does not fail the listing: it is printed without a digest and the status is 0.
  // The full report below, on the same sandbox, ends with 1 for the same image.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            host + "/zorn/agent-updater:v1.4.2@" + pushed->digest + "\n" + host + "/zorn/extension-manager:v1.4.2\n");
  EXPECT_EQ(r.err, "");
  // Read before the second run, which makes calls of its own.
  EXPECT_EQ(sb.Calls(), std::vector<std::string>({"Get", "List"}));
  ExpectNoWrites(sb);

  auto j = Diagnose(sb, {"--output", "json"});
  EXPECT_EQ(j.exit_code, 1) << j.out << j.err;
  const json images = CheckOf(Report(j), "registry.images");
  EXPECT_EQ(images["status"], "fail") << images.dump();
  // The entries are numbered from 1 in the order of the artifact list. Presence is the text "true"
  // or "false", and the missing image has an empty digest rather than no key.
  const std::map<std::string, std::string> listed = {
      {"images.1.artifact", "zorn/agent-updater:v1.4.2"},
      {"images.1.reference", host + "/zorn/agent-updater:v1.4.2"},
      {"images.1.digest", pushed->digest},
      {"images.1.present", "true"},
      {"images.2.artifact", "zorn/extension-manager:v1.4.2"},
      {"images.2.reference", host + "/zorn/extension-manager:v1.4.2"},
      {"images.2.digest", ""},
      {"images.2.present", "false"},
  };
  for (const auto& [key, value] : listed) EXPECT_EQ(images["details"][key], value) << key;
}

// Without a list: status 1, the reason alone on standard error, nothing on standard output.
TEST(DiagnoseListImagesTest, NoListIsStatusOneWithTheReason) {
  struct Case {
    std::string name;
    bool registry;        // the stack-config names one
    std::string failing;  // the service's method that fails, if any
    // A gRPC status code: 14 is Unavailable and 7 is PermissionDenied, as the reasons spell out.
    // The first case injects no failure, so its 0 is not used.
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no registry", false, "", 0,
       "the stack-config names no image registry (image_registry_url), so the attach checks no images"},
      {"no artifact list", true, "List", 14,
       "Agent artifacts: the service listed no artifacts: rpc error: code = Unavailable desc = list agent artifacts: "
       "refused by the test"},
      {"no agent", true, "Get", 7,
       "Agent at the service: the agent could not be read: rpc error: code = PermissionDenied desc = get agent from "
       "backend: refused by the test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    if (c.registry) {
      // A registry has to be named for the list to be asked for at all. The address itself plays
      // no part in the expected reasons, which come from the service's refusal.
      sb.SetStackConfig(
          {{"cluster_name", "workload-1"}, {"resource_uid", "3f0c5b2e"}, {"image_registry_url", "127.0.0.1:9"}});
    }
    if (!c.failing.empty()) sb.mgmt().InjectFailure(c.failing, c.code, "refused by the test");
    auto r = Diagnose(sb, {"--list-images"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zorn-diagnose: cannot list the images: " + c.reason + "\n");
  }
}

TEST(DiagnoseTest, RegistryAuthenticationFailureIsNamed) {
  auto registry = LocalRegistry::Start("127.0.0.6", "puller", "pull-pass");
  ASSERT_TRUE(registry.ok()) << registry.error().Text();
  const std::string host = (*registry)->HostPort();
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  // The Secret's password is not the one the registry was started with. No image was pushed
  // either, so "unauthorized" rather than "missing" shows that a refused login is not taken for an
  // absent image.
  ASSERT_NO_FATAL_FAILURE(SeedRegistry(sb, **registry, {"zorn/agent-updater"}, "stale-pass"));
  auto r = Diagnose(sb, {"--output", "json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const json images = CheckOf(Report(r), "registry.images");
  EXPECT_EQ(images["details"]["image.zorn/agent-updater:v1.4.2"], "unauthorized") << images.dump();
  EXPECT_EQ(images["fix"], "give the image-pull Secret (--imagepull-secret-name) credentials for " + host);
  EXPECT_EQ(r.out.find("stale-pass"), std::string::npos);
}

struct ProxyCase {
  std::string name;
  // User and password separated by a space, so "alice s3cret-pw" stands for the same pair the next
  // two fields hold.
  std::string proxy_auth;      // tinyproxy's BasicAuth, "" for none
  std::string user, password;  // in the proxy Secret
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class DiagnoseProxyTest : public ::testing::TestWithParam<ProxyCase> {};

// The attach connects to an explicit proxy's address with TLS, as to a reverse proxy (no CONNECT,
// so the credentials play no part): a forward proxy is reached, and the handshake fails there.
TEST_P(DiagnoseProxyTest, ExplicitProxyIsDialledAsTheAttachDialsIt) {
  const ProxyCase& c = GetParam();
  if (!Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed at /usr/bin/tinyproxy";
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  const int service_port = sb.mgmt().Port();
  Tinyproxy proxy(service_port, c.proxy_auth);
  ASSERT_TRUE(proxy.ready());
  // The URL goes into the Secret without credentials; they have keys of their own, present only
  // when the case has a user.
  json data = {{"http-url", base::Base64Encode(proxy.url())}};
  if (!c.user.empty()) {
    data["basic-auth-username"] = base::Base64Encode(c.user);
    data["basic-auth-password"] = base::Base64Encode(c.password);
  }
  ASSERT_TRUE(sb.kube()
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "zorn-proxy-secret"}, {"namespace", kNamespace}}},
                         {"type", "Opaque"},
                         {"data", data}})
                  .ok());
  auto r = Diagnose(sb, {"--output", "json"});
  EXPECT_EQ(r.exit_code, 1);
  auto report = Report(r);
  std::string shown = proxy.url();
  if (!c.user.empty()) shown.insert(7, c.user + ":xxxxx@");
  const std::string proxy_address = proxy.url().substr(7);
  const std::string service = "127.0.0.1:" + std::to_string(service_port);
  const json settings = CheckOf(report, "settings.proxy");
  EXPECT_EQ(settings["status"], "pass") << settings.dump();
  EXPECT_EQ(settings["details"]["proxy_url"], shown);
  EXPECT_EQ(settings["details"]["mode"], "explicit");
  const json reach = CheckOf(report, "service.reach");
  // Reaching the proxy takes no more than a TCP connection, so this passes and the failure belongs
  // to the handshake check below.
  EXPECT_EQ(reach["status"], "pass") << reach.dump();
  EXPECT_EQ(reach["finding"], "connected to " + proxy_address + " through the proxy " + shown + " as a reverse proxy");
  const json tls = CheckOf(report, "service.tls");
  EXPECT_EQ(tls["status"], "fail") << tls.dump();
  // Compared up to the last colon; the handshake error that follows is left open.
  EXPECT_EQ(
      tls["finding"].get<std::string>().rfind(proxy_address + " through the proxy " + shown +
                                                  " as a reverse proxy: TLS handshake with " + proxy_address + ": ",
                                              0),
      0u)
      << tls.dump();
  EXPECT_EQ(tls["fix"], "the attach connects to " + proxy_address + " with TLS for " + service +
                            " (no CONNECT): check the address of the point of presence or of the proxy (http-url of "
                            "the proxy Secret) and that it forwards that TLS to the service; a forward proxy cannot, "
                            "use a transparent proxy instead");
  EXPECT_EQ(CheckOf(report, "service.agent")["finding"], "skipped: the TLS handshake failed");
  // The guard is needed because find("") returns 0 and not npos, so the case without a password
  // would fail here.
  if (!c.password.empty()) {
    EXPECT_EQ(r.out.find(c.password), std::string::npos);
    EXPECT_EQ(r.err.find(c.password), std::string::npos);
  }
}

// Both rows expect the same outcome, with and without credentials. They differ in what the
// settings show: the second must print the user with a masked password.
INSTANTIATE_TEST_SUITE_P(Tinyproxy, DiagnoseProxyTest,
                         ::testing::Values(ProxyCase{"Open", "", "", ""},
                                           ProxyCase{"WithCredentials", "alice s3cret-pw", "alice", "s3cret-pw"}),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zorn::testfakes
