// The fake-kube-apiserver program as `make demo` runs it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/certs/certs.h"

namespace zorn::testfakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ZORN_BINARY_DIR is a macro supplied by the build, so the tests run the built binary from there
// whatever the working directory is.
const std::string kProgram = std::string(ZORN_BINARY_DIR) + "/bin/fake-kube-apiserver";

// Handle on one running program. Whoever spawns it must close out and reap pid; Stop does both.
// pid stays -1 when the pipe can't be made, which the ASSERT_GT checks after each Spawn catch.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
};

// Starts the program with its standard output on a pipe. Standard error is inherited, so usage
// messages and errors show up in the test's own log. A failed execv ends the child with 127, which
// can't be mistaken for the program's own 2 for a bad command line.
Child Spawn(const std::vector<std::string>& args) {
  // Everything the child needs is built before fork: it only calls exec-safe functions.
  std::vector<char*> argv;
  // execv takes pointers to non-const char, hence the casts. The pointers stay valid because
  // kProgram and args outlive the call.
  argv.push_back(const_cast<char*>(kProgram.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(kProgram.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The write end is closed here first; while the parent held it open, ReadAll would never see end
  // of file after the child exits.
  return {pid, ::fdopen(fds[0], "r")};
}

// Reaps the child and gives its exit code, or -1 when a signal killed it. A program that dies of
// SIGTERM instead of handling it therefore fails the checks for 0.
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks until the child closes its standard output, so call it only once the child is ending or
// has been told to end.
std::string ReadAll(FILE* f) {
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The port of the "listening on https://127.0.0.1:<port>" line the program writes first, or -1.
int ListeningPort(FILE* out) {
  // fgets waits for the first line, which makes this the point where a test knows the server is
  // up. If the program exits early there is no line and the result is -1.
  char line[256] = {0};
  if (std::fgets(line, sizeof line, out) == nullptr) return -1;
  std::smatch m;
  // The match results point into this string, so it must be a named variable that lives until the
  // port is extracted.
  const std::string first = line;
  if (!std::regex_match(first, m, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)\n"))) return -1;
  return std::stoi(m[1]);
}

// Ends the program with SIGTERM; what it wrote after the first line, and its exit status.
std::pair<std::string, int> Stop(const Child& child) {
  ::kill(child.pid, SIGTERM);
  // Read before waiting: a dump larger than the pipe's buffer would block the child in its write,
  // and waiting first would then hang both. Using the same FILE also keeps bytes that fgets had
  // already buffered past the first line.
  std::string rest = ReadAll(child.out);
  std::fclose(child.out);
  return {rest, Wait(child.pid)};
}

TEST(FakeKubeAPIServerProgramTest, ServesSeedAndDumpsOnExit) {
  auto pki = TestPKI::Create();
  ASSERT_TRUE(pki.ok());
  auto leaf = pki->IssueLocalhostServer();
  ASSERT_TRUE(leaf.ok());
  const std::string dir = pki->Dir();
  // The program reads the token with getline, so the newline is dropped and clients send plain
  // "demo-token".
  std::ofstream(dir + "/token") << "demo-token\n";
  std::ofstream(dir + "/seed.json") << R"({"apiVersion": "v1", "kind": "List", "items": [
      {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "stack-config",
       "namespace": "kube-system"}, "data": {"k": "v"}}]})";

  Child child = Spawn({"--cert", leaf->chain_file, "--key", leaf->key_file, "--ca", pki->Root().cert_file,
                       "--token-file", dir + "/token", "--seed", dir + "/seed.json", "--version-minor=31",
                       "--kubeconfig", dir + "/kubeconfig", "--dump-on-exit"});
  ASSERT_GT(child.pid, 0);
  const int port = ListeningPort(child.out);
  ASSERT_GT(port, 0);

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(pki->Root().cert_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_bearer_token_auth("demo-token");
  auto version = client.Get("/version");
  ASSERT_TRUE(version);
  // The 31 comes from --version-minor=31, which also covers the "=" form of a flag; the other
  // flags here take their value from the next argument.
  EXPECT_EQ(json::parse(version->body)["gitVersion"], "v1.31.4");
  auto cm = client.Get("/api/v1/namespaces/kube-system/configmaps/stack-config");
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->status, 200);
  EXPECT_EQ(json::parse(cm->body)["data"]["k"], "v");
  // Checks only that a response came back; the dump below proves that the object was stored.
  EXPECT_TRUE(
      client.Post("/api/v1/namespaces/default/configmaps", R"({"metadata": {"name": "created"}})", "application/json"));
  EXPECT_EQ(fs::status(dir + "/kubeconfig").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto [dump, status] = Stop(child);
  EXPECT_EQ(status, 0);
  // Parsing without exceptions yields a discarded value on bad input. All output after the first
  // line must form one JSON document, so a stray print would fail here.
  json list = json::parse(dump, nullptr, false);
  ASSERT_FALSE(list.is_discarded()) << dump;
  std::vector<std::string> configmaps;
  for (const json& item : list["items"]) {
    if (item["kind"] == "ConfigMap") configmaps.push_back(item["metadata"]["name"]);
  }
  // The comparison depends on order: the dump lists "created" first although "stack-config" was
  // seeded before it.
  EXPECT_EQ(configmaps, (std::vector<std::string>{"created", "stack-config"}));
  EXPECT_EQ(dump.find("demo-token"), std::string::npos);
}

TEST(FakeKubeAPIServerProgramTest, RawAnswersFromTheCommandLine) {
  auto pki = TestPKI::Create();
  ASSERT_TRUE(pki.ok());
  const std::string dir = pki->Dir();
  // The length counts 12 bytes of text and space, the byte e9 and the newline. A lone e9 is not
  // valid UTF-8, so the body check shows that the bytes pass through unchanged.
  const std::string latin1("Bad gateway \xe9\n", 14);
  std::ofstream(dir + "/gateway.txt", std::ios::binary) << latin1;
  std::ofstream(dir + "/token") << "demo-token\n";

  Child child =
      Spawn({"--token-file", dir + "/token", "--kubeconfig", dir + "/kubeconfig", "--raw-answer",
             "GET,/api/v1/*,502," + dir + "/gateway.txt", "--raw-answer=*,/version,504," + dir + "/gateway.txt"});
  ASSERT_GT(child.pid, 0);
  const int port = ListeningPort(child.out);
  ASSERT_GT(port, 0);

  httplib::SSLClient client("127.0.0.1", port);
  // No --cert is passed, so the program makes its own certificate, which this client has no CA
  // for.
  client.enable_server_certificate_verification(false);
  client.set_bearer_token_auth("demo-token");
  auto nodes = client.Get("/api/v1/nodes");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->status, 502);
  EXPECT_EQ(nodes->body, latin1);
  auto version = client.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 504);
  // Neither rule matches: "/api" lacks the prefix "/api/v1/", and the other rule names "/version"
  // exactly. The normal handler answers.
  auto api = client.Get("/api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);

  EXPECT_EQ(Stop(child).second, 0);
}

TEST(FakeKubeAPIServerProgramTest, LegacyDiscoveryCRDGroupsAndCounts) {
  Child child = Spawn({"--token", "demo-token", "--no-aggregated-discovery", "--crd-groups", "4"});
  ASSERT_GT(child.pid, 0);
  const int port = ListeningPort(child.out);
  ASSERT_GT(port, 0);

  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_bearer_token_auth("demo-token");
  // Both requests must share one connection for the count of 1 below to hold.
  client.set_keep_alive(true);
  // The client asks for the aggregated form, yet with --no-aggregated-discovery the answer must be
  // plain application/json.
  auto apis = client.Get("/apis", {{"Accept", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList"}});
  ASSERT_TRUE(apis);
  EXPECT_EQ(apis->get_header_value("Content-Type"), "application/json");
  int crds = 0;
  const json groups = json::parse(apis->body);
  for (const auto& g : groups["groups"]) {
    crds += g["name"].get<std::string>().find(".crds.example.com") != std::string::npos;
  }
  EXPECT_EQ(crds, 4);
  auto counts = client.Get("/fake/counts");
  ASSERT_TRUE(counts);
  // The one request is the GET of /apis; the request for the counts is not included in its own
  // answer.
  EXPECT_EQ(json::parse(counts->body), (json{{"connections", 1}, {"requests", 1}}));

  EXPECT_EQ(Stop(child).second, 0);
}

TEST(FakeKubeAPIServerProgramTest, AccessReviewsDecidedByTheRulesFile) {
  auto pki = TestPKI::Create();
  ASSERT_TRUE(pki.ok());
  const std::string rules = pki->Dir() + "/rules.yaml";
  std::ofstream(rules) << "- {namespace: zorn, verbs: [get], apiGroups: [\"\"], resources: [secrets]}\n";
  Child child = Spawn({"--token", "demo-token", "--rbac-rules", rules});
  ASSERT_GT(child.pid, 0);
  const int port = ListeningPort(child.out);
  ASSERT_GT(port, 0);

  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  client.set_bearer_token_auth("demo-token");
  struct Case {
    std::string ns;
    json status;
  };
  // Statuses are compared whole, so a refusal must carry nothing but "allowed". The rule covers
  // namespace zorn only, and the reason numbers rules from 1.
  const Case cases[] = {
      {"zorn", {{"allowed", true}, {"reason", "RBAC: allowed by rule 1"}}},
      {"default", {{"allowed", false}}},
  };
  for (const Case& c : cases) {
    json review = {{"apiVersion", "authorization.k8s.io/v1"},
                   {"kind", "SelfSubjectAccessReview"},
                   {"spec", {{"resourceAttributes", {{"namespace", c.ns}, {"verb", "get"}, {"resource", "secrets"}}}}}};
    auto res = client.Post("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", review.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    json answer = json::parse(res->body);
    EXPECT_EQ(answer["status"], c.status) << c.ns;
    EXPECT_EQ(answer["spec"], review["spec"]);
    EXPECT_EQ(answer["kind"], "SelfSubjectAccessReview");
    EXPECT_EQ(answer["apiVersion"], "authorization.k8s.io/v1");
  }
  auto list = client.Get("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 405);
  EXPECT_EQ(Stop(child).second, 0);
}

// Each command line fails before the server starts, so the program ends by itself and no signal is
// sent. "GET,/api" lacks the third comma, "5o2" is not all digits and "api" has no leading slash,
// while "/nonexistent/body" parses and fails only when the file is opened.
TEST(FakeKubeAPIServerProgramTest, BadCommandLineExitsWithTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                               {"--seed"},
                                               {"--cert", "/x.crt"},
                                               {"--raw-answer", "GET,/api"},
                                               {"--raw-answer", "GET,/api,5o2,/dev/null"},
                                               {"--raw-answer", "GET,api,502,/dev/null"},
                                               {"--raw-answer", "GET,/api,502,/nonexistent/body"},
                                               {"--crd-groups"},
                                               {"--crd-groups", "six"},
                                               {"--crd-groups=-1"},
                                               {"--rbac-rules"},
                                               {"--rbac-rules", "/nonexistent/rules.yaml"}}) {
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    ReadAll(child.out);
    std::fclose(child.out);
    EXPECT_EQ(Wait(child.pid), 2) << args[0] << " " << args.back();
  }
}

}  // namespace
}  // namespace zorn::testfakes
