#include "kube/rest_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/environment.h"

// Table rows name only the fields they check.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zorn::kube {
namespace {

namespace fs = std::filesystem;

class TempDir {
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zorn-restcfg-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

 private:
  std::string path_;
};

std::string Kubeconfig(const std::string& current, const std::string& clusters, const std::string& users,
                       const std::string& contexts) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: \"" + current + "\"\nclusters:\n" + clusters + "users:\n" +
         users + "contexts:\n" + contexts;
}

std::string Cluster(const std::string& name, const std::string& body) {
  return "- name: " + name + "\n  cluster:\n" + body;
}
std::string User(const std::string& name, const std::string& body) { return "- name: " + name + "\n  user:\n" + body; }
std::string ContextEntry(const std::string& name, const std::string& cluster, const std::string& user) {
  return "- name: " + name + "\n  context:\n    cluster: " + cluster + "\n    user: " + user + "\n";
}

struct Want {
  std::string host;
  std::string token;
  std::string token_file;  // relative to the test directory; "" for none
  std::string ca_data;
  std::string cert_data, key_data;
  bool insecure = false;
  std::string tls_server_name;
  std::string exec_command;  // relative to the test directory when it starts with "./"
  std::vector<std::string> exec_args;
  std::string exec_interactive;
};

struct ConfigCase {
  std::string name;
  std::map<std::string, std::string> env;    // "@" in values is the test directory
  std::map<std::string, std::string> files;  // below the test directory; "sa/" is the service account's
  bool user_database_fails = false;
  Want want;
  std::string error;
};

const std::string kCA = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";

std::vector<ConfigCase> Cases() {
  const std::string simple = Kubeconfig(
      "dev",
      Cluster("c", "    server: https://kube.example:6443\n    certificate-authority-data: " + base::Base64Encode(kCA) +
                       "\n"),
      User("u", "    token: file-token\n"), ContextEntry("dev", "c", "u"));
  return {
      {"in-cluster service account",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}, {"HOME", "@/home"}},
       {{"sa/token", "sa-token"}, {"sa/ca.crt", kCA}},
       false,
       {.host = "https://10.96.0.1:443", .token = "sa-token", .token_file = "sa/token", .ca_data = kCA}},
      {"in-cluster IPv6 service address",
       {{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "6443"}},
       {{"sa/token", "t"}},
       false,
       {.host = "https://[fd00::1]:6443", .token = "t", .token_file = "sa/token"}},
      {"KUBECONFIG set inside a Pod wins over the service account",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}, {"KUBECONFIG", "@/kc"}},
       {{"sa/token", "sa-token"}, {"kc", simple}},
       false,
       {.host = "https://kube.example:6443", .token = "file-token", .ca_data = kCA}},
      {"in-cluster without a token falls back to the home kubeconfig",
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}, {"HOME", "@/home"}},
       {{"home/.kube/config", simple}},
       false,
       {.host = "https://kube.example:6443", .token = "file-token", .ca_data = kCA}},
      {"home from the user database when HOME is unset",
       {},
       {{"userhome/.kube/config", simple}},
       false,
       {.host = "https://kube.example:6443", .token = "file-token", .ca_data = kCA}},
      {"user database failure", {}, {}, true, {}, "could not get current user: user: unknown userid 4242"},
      {"merged files: first file wins per entry and for the current context",
       {{"KUBECONFIG", "@/missing::@/a:@/b:@/a"}},
       {{"a", Kubeconfig("ctx-a", Cluster("c1", "    server: https://first:1\n    insecure-skip-tls-verify: true\n"),
                         "", ContextEntry("ctx-a", "c1", "u1"))},
        {"b", Kubeconfig("ctx-b",
                         Cluster("c1", "    server: https://second:2\n") + Cluster("c2", "    server: https://b:3\n"),
                         User("u1", "    token: from-b\n"),
                         ContextEntry("ctx-a", "c2", "u1") + ContextEntry("ctx-b", "c2", "u1"))}},
       false,
       {.host = "https://first:1", .token = "from-b", .insecure = true}},
      {"file fields are relative to their kubeconfig; data fields win over files",
       {{"KUBECONFIG", "@/conf/kc"}},
       {{"conf/kc", Kubeconfig("x",
                               Cluster("c",
                                       "    server: https://h:443\n    certificate-authority: pki/ca.crt\n"
                                       "    tls-server-name: api.internal\n"),
                               User("u",
                                    "    client-certificate: pki/client.crt\n    client-key: pki/other.key\n"
                                    "    client-key-data: " +
                                        base::Base64Encode(kKey) +
                                        "\n"
                                        "    tokenFile: tok\n"),
                               ContextEntry("x", "c", "u"))},
        {"conf/pki/ca.crt", kCA},
        {"conf/pki/client.crt", kCert},
        {"conf/tok", "rotating"}},
       false,
       {.host = "https://h:443",
        .token_file = "conf/tok",
        .ca_data = kCA,
        .cert_data = kCert,
        .key_data = kKey,
        .tls_server_name = "api.internal"}},
      {"exec credential plugin",
       {{"KUBECONFIG", "@/kc"}},
       {{"kc", Kubeconfig("e", Cluster("c", "    server: https://h\n"),
                          User("u",
                               "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
                               "      command: ./bin/get-token\n      args: [\"--cluster\", \"prod\"]\n"
                               "      env:\n      - name: REGION\n        value: eu\n"),
                          ContextEntry("e", "c", "u"))}},
       false,
       {.host = "https://h",
        .exec_command = "./bin/get-token",
        .exec_args = {"--cluster", "prod"},
        .exec_interactive = "IfAvailable"}},
      {"exec v1 requires interactiveMode",
       {{"KUBECONFIG", "@/kc"}},
       {{"kc", Kubeconfig("e", Cluster("c", "    server: https://h\n"),
                          User("u",
                               "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                               "      command: gcloud-auth\n"),
                          ContextEntry("e", "c", "u"))}},
       false,
       {},
       "invalid configuration: interactiveMode must be specified for u to use exec authentication plugin"},
      {"a certificate file that is not there",
       {{"KUBECONFIG", "@/kc"}},
       {{"kc", Kubeconfig("x", Cluster("c", "    server: https://h\n    certificate-authority: pki/ca.crt\n"), "",
                          ContextEntry("x", "c", "u"))}},
       false,
       {},
       "unable to read certificate-authority: open /kube-test/pki/ca.crt: No such file or directory"},
      {"no kubeconfig anywhere",
       {{"KUBECONFIG", "@/nothing"}},
       {},
       false,
       {},
       "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment "
       "variable"},
      {"current context names a missing context",
       {{"KUBECONFIG", "@/kc"}},
       {{"kc", Kubeconfig("gone", Cluster("c", "    server: https://h\n"), "", ContextEntry("x", "c", "u"))}},
       false,
       {},
       "context was not found for specified context: gone"},
      {"insecure together with a CA is refused",
       {{"KUBECONFIG", "@/kc"}},
       {{"kc", Kubeconfig("x",
                          Cluster("c",
                                  "    server: https://h\n    insecure-skip-tls-verify: true\n"
                                  "    certificate-authority-data: " +
                                      base::Base64Encode(kCA) + "\n"),
                          "", ContextEntry("x", "c", "u"))}},
       false,
       {},
       "invalid configuration: specifying a root certificates file with the insecure flag is not allowed"},
  };
}

// The path of a case's file: the service account's files in their mounted folder, every other
// one below the test directory.
const std::string kTestDir = "/kube-test";
std::string Place(const std::string& rel) {
  if (rel.rfind("sa/", 0) == 0) return std::string(kServiceAccountDir) + rel.substr(2);
  return kTestDir + "/" + rel;
}

TEST(LoadRESTConfigTest, Cases) {
  for (const ConfigCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    base::InMemoryEnvironment env;
    for (const auto& [rel, content] : c.files) env.SetFile(Place(rel), content);
    for (auto [name, value] : c.env) {
      for (size_t p = 0; (p = value.find('@')) != std::string::npos;) value.replace(p, 1, kTestDir);
      env.Set(name, value);
    }
    env.SetUserHome(c.user_database_fails ? base::Result<std::string>(base::Error("user: unknown userid 4242"))
                                          : base::Result<std::string>(kTestDir + "/userhome"));

    auto cfg = LoadRESTConfig(env);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    const RESTConfig& r = *cfg.value();
    EXPECT_EQ(r.host, c.want.host);
    EXPECT_EQ(r.bearer_token, c.want.token);
    EXPECT_EQ(r.bearer_token_file, c.want.token_file.empty() ? "" : Place(c.want.token_file));
    EXPECT_EQ(r.ca_data, c.want.ca_data);
    EXPECT_EQ(r.cert_data, c.want.cert_data);
    EXPECT_EQ(r.key_data, c.want.key_data);
    EXPECT_EQ(r.insecure, c.want.insecure);
    EXPECT_EQ(r.tls_server_name, c.want.tls_server_name);
    EXPECT_EQ(r.qps, 20);
    EXPECT_EQ(r.burst, 30);
    if (c.want.exec_command.empty()) {
      EXPECT_FALSE(r.exec.has_value());
    } else {
      ASSERT_TRUE(r.exec.has_value());
      std::string cmd = c.want.exec_command;
      if (cmd.rfind("./", 0) == 0) cmd = kTestDir + "/" + cmd;
      EXPECT_EQ(r.exec->command, cmd);
      EXPECT_EQ(r.exec->args, c.want.exec_args);
      EXPECT_EQ(r.exec->interactive_mode, c.want.exec_interactive);
      ASSERT_EQ(r.exec->env.size(), 1u);
      EXPECT_EQ(r.exec->env[0], (std::pair<std::string, std::string>("REGION", "eu")));
    }
  }
}

// Fields of an unexpected shape fail with an error that names the field and its shape, never its
// value; nothing throws out of the loader.
TEST(LoadKubeconfigFilesTest, FieldsOfTheWrongShape) {
  const std::string cluster = "- name: c\n  cluster:\n    server: https://h\n";
  const std::string context = "- name: x\n  context:\n    cluster: c\n    user: u\n";
  auto with_user = [&](const std::string& body) {
    return Kubeconfig("x", cluster, "- name: u\n  user:\n" + body, context);
  };
  struct ShapeCase {
    std::string kubeconfig;
    std::string error;  // "@" is the kubeconfig's path
  };
  const ShapeCase cases[] = {
      {"current-context: {a: b}\n",
       "error loading config file \"@\": field \"current-context\" must be a string, not a mapping"},
      {"clusters: c\n", "error loading config file \"@\": field \"clusters\" must be a list, not a string"},
      {"users: {u: 1}\n", "error loading config file \"@\": field \"users\" must be a list, not a mapping"},
      {"contexts:\n- x\n", "error loading config file \"@\": contexts[0] must be a mapping, not a string"},
      {"clusters:\n- name: a\n- [b]\n", "error loading config file \"@\": clusters[1] must be a mapping, not a list"},
      {"clusters:\n- name: [a]\n",
       "error loading config file \"@\": clusters[0]: field \"name\" must be a string, not a list"},
      {"users:\n- name: u\n  user: s3cr3t\n",
       "error loading config file \"@\": users[0]: field \"user\" must be a mapping, not a string"},
      {Kubeconfig("x", cluster, "", "- name: x\n  context: c\n"),
       "error loading config file \"@\": contexts[0]: field \"context\" must be a mapping, not a string"},
      {Kubeconfig("x", cluster, "", "- name: x\n  context:\n    cluster: [c]\n"),
       "invalid configuration: context \"x\": field \"cluster\" must be a string, not a list"},
      {Kubeconfig("x", "- name: c\n  cluster:\n    server: {h: 1}\n", "", context),
       "invalid configuration: cluster \"c\": field \"server\" must be a string, not a mapping"},
      {Kubeconfig("x", "- name: c\n  cluster:\n    server: https://h\n    insecure-skip-tls-verify: maybe\n", "",
                  context),
       "invalid configuration: cluster \"c\": field \"insecure-skip-tls-verify\" must be a boolean"},
      {Kubeconfig("x", "- name: c\n  cluster:\n    server: https://h\n    certificate-authority-data: [x]\n", "",
                  context),
       "invalid configuration: cluster \"c\": field \"certificate-authority-data\" must be a string, not a list"},
      {with_user("    token: {s3cr3t: s3cr3t}\n"),
       "invalid configuration: user \"u\": field \"token\" must be a string, not a mapping"},
      {with_user("    password: [s3cr3t]\n"),
       "invalid configuration: user \"u\": field \"password\" must be a string, not a list"},
      {with_user("    client-key-data: [s3cr3t]\n"),
       "invalid configuration: user \"u\": field \"client-key-data\" must be a string, not a list"},
      {with_user("    auth-provider: s3cr3t\n"),
       "invalid configuration: user \"u\": field \"auth-provider\" must be a mapping, not a string"},
      {with_user("    exec: get-token\n"),
       "invalid configuration: user \"u\": field \"exec\" must be a mapping, not a string"},
      {with_user("    exec:\n      command: c\n      args: s3cr3t\n"),
       "invalid configuration: user \"u\": field \"args\" must be a list, not a string"},
      {with_user("    exec:\n      command: c\n      args: [[s3cr3t]]\n"),
       "invalid configuration: user \"u\": exec: field \"args\" must hold strings, not a list"},
      {with_user("    exec:\n      command: c\n      env: [s3cr3t]\n"),
       "invalid configuration: user \"u\": exec: field \"env\" must hold mappings, not a string"},
      {with_user("    exec:\n      command: c\n      env:\n      - name: A\n        value: {s3cr3t: 1}\n"),
       "invalid configuration: user \"u\": field \"value\" must be a string, not a mapping"},
      {with_user("    exec:\n      command: {c: 1}\n"),
       "invalid configuration: user \"u\": field \"command\" must be a string, not a mapping"},
      // Syntax errors give the place and the kind, never the text around them.
      {with_user("    token: \"s3cr3t\\q\"\n"),
       "error loading config file \"@\": yaml: line 11, column 21: unknown escape character"},
      {with_user("    token: \"s3cr3t\\xZZ\"\n"),
       "error loading config file \"@\": yaml: line 11, column 23: bad character found while scanning hex number"},
      {with_user("    token: \"s3cr3t\\UFFFFFFFF\"\n"),
       "error loading config file \"@\": yaml: line 11, column 29: invalid unicode"},
      {"users:\n- name: u\n  user:\n    token: \"s3cr3t",
       "error loading config file \"@\": yaml: line 4, column 19: illegal EOF in scalar"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.kubeconfig);
    TempDir dir;
    dir.Write("kc", c.kubeconfig);
    const std::string path = dir.path() + "/kc";
    auto cfg = LoadKubeconfigFiles(base::ProcessEnvironment(), {path});
    ASSERT_FALSE(cfg.ok());
    std::string want = c.error;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(cfg.error().Text(), want);
    EXPECT_EQ(cfg.error().Text().find("s3cr3t"), std::string::npos);
  }
}

// Null and absent fields read as empty, as before; a well-formed file still loads.
TEST(LoadKubeconfigFilesTest, NullFieldsReadAsAbsent) {
  TempDir dir;
  dir.Write("kc", Kubeconfig("x", "- name: c\n  cluster:\n    server: https://h\n    insecure-skip-tls-verify: ~\n",
                             "- name: u\n  user:\n    token: t\n    exec:\n    auth-provider: ~\n",
                             "- name: x\n  context:\n    cluster: c\n    user: u\n") +
                      "preferences: [1, 2]\n");
  auto cfg = LoadKubeconfigFiles(base::ProcessEnvironment(), {dir.path() + "/kc"});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ((*cfg)->host, "https://h");
  EXPECT_EQ((*cfg)->bearer_token, "t");
  EXPECT_FALSE((*cfg)->insecure);
  EXPECT_FALSE((*cfg)->exec.has_value());
}

// Hostile files of 64 KiB and more end in an error, not in a crash or a hang.
TEST(LoadKubeconfigFilesTest, LongAndDeepInputs) {
  const std::vector<std::string> inputs = {
      std::string(1 << 16, '['),
      std::string(1 << 16, '{'),
      "clusters:\n" + std::string(1 << 16, '-'),
      [] {
        std::string s;
        for (int i = 0; i < 30000; ++i) s += "- ";
        return s + "a\n";
      }(),
      "current-context: \"" + std::string(1 << 16, '\\'),
      "&a [*a, *a, *a]",
  };
  for (const std::string& text : inputs) {
    TempDir dir;
    dir.Write("kc", text);
    auto cfg = LoadKubeconfigFiles(base::ProcessEnvironment(), {dir.path() + "/kc"});
    EXPECT_FALSE(cfg.ok()) << text.substr(0, 32);
  }
}

}  // namespace
}  // namespace zorn::kube
