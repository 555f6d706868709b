// The REST client against the fake API server over HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "fakes/kube/fake_kube_api_server.h"
#include "base/base64.h"
#include "http/date.h"
#include "kube/client.h"
#include "kube/discovery.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/transport.h"

namespace zorn::kube {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testfakes::FakeKubeAPIServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    std::string tmpl = (fs::temp_directory_path() / "zorn-kube-client-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // One round trip so the server is surely serving (and can be stopped cleanly) before the test.
    auto probe = NewLazyClient(Config());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.value()->ServerVersion(base::Context::Background()).ok());
    server_.ClearRequests();
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(dir_);
  }

  std::shared_ptr<RESTConfig> Config() const {
    auto cfg = std::make_shared<RESTConfig>();
    cfg->host = server_.URL();
    cfg->ca_data = server_.CAData();
    cfg->bearer_token = server_.options().token;
    cfg->qps = kDefaultQPS;
    cfg->burst = kDefaultBurst;
    return cfg;
  }

  std::shared_ptr<Interface> Client(const std::shared_ptr<RESTConfig>& cfg = nullptr) {
    auto c = NewClient(cfg ? cfg : Config(), nullptr);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? c.value() : nullptr;
  }

  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  FakeKubeAPIServer server_;
  std::string dir_;
};

TEST_F(ClientTest, ServerVersionAndUserAgent) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto v = client->ServerVersion(base::Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().Text();
  auto want = server_.Version();
  EXPECT_EQ(v->git_version, want["gitVersion"]);
  EXPECT_EQ(v->major, want["major"]);
  EXPECT_EQ(v->minor, want["minor"]);
  EXPECT_EQ(v->platform, want["platform"]);
  EXPECT_EQ(v->go_version, want["goVersion"]);
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().path, "/api");  // discovery is read when the client is made
  for (const auto& r : reqs) {
    EXPECT_EQ(r.user_agent.rfind("zorn-bootstrapper/", 0), 0u) << r.user_agent;
    EXPECT_TRUE(r.had_credentials);
  }
  EXPECT_EQ(reqs.back().path, "/version");
  // The answer's Date, as the server sent it: the diagnosis sets the local clock against it.
  auto date = http::ParseHTTPDate(v->date);
  ASSERT_TRUE(date.has_value()) << v->date;
  EXPECT_LT(std::chrono::abs(*date - std::chrono::system_clock::now()), std::chrono::seconds(5));
}

TEST_F(ClientTest, ReadsAndListsObjectsOfAnyKindAtTheResourceFoundByDiscovery) {
  for (const char* ns : {"default", "kube-system"}) {
    ASSERT_TRUE(server_
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "ResourceQuota"},
                           {"metadata", {{"name", "q"}, {"namespace", ns}}},
                           {"spec", {{"hard", {{"pods", "4"}}}}}})
                    .ok());
  }
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  auto page = client->ListObjects(ctx, "v1", "ResourceQuota", "default", {});
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0]["metadata"]["namespace"], "default");
  EXPECT_EQ(server_.Requests().back().path, "/api/v1/namespaces/default/resourcequotas");
  auto all = client->ListObjects(ctx, "v1", "ResourceQuota", "", {});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->items.size(), 2u);

  auto quota = client->GetObject(ctx, "v1", "ResourceQuota", "kube-system", "q");
  ASSERT_TRUE(quota.ok()) << quota.error().Text();
  EXPECT_EQ((*quota)["spec"]["hard"]["pods"], "4");
  auto missing = client->GetObject(ctx, "v1", "ResourceQuota", "kube-system", "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "resourcequotas \"other\" not found");
  auto unknown = client->ListObjects(ctx, "gadgets.zorn.test/v1", "Gadget", "default", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(IsNoKindMatch(unknown.error())) << unknown.error().Text();
}

TEST_F(ClientTest, ReadsConfigMapsAndSecretsAsTypedViews) {
  std::string binary("\x00\x01\xff zorn", 8);
  ASSERT_TRUE(server_
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "access"}, {"namespace", "zorn"}, {"labels", {{"a", "b"}}}}},
                         {"type", "Opaque"},
                         {"data", {{"token", base::Base64Encode(binary)}}}})
                  .ok());
  ASSERT_TRUE(server_
                  .Seed({{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", "stack-config"}, {"namespace", "zorn"}}},
                         {"data", {{"clusterType", "workload"}}}})
                  .ok());
  ASSERT_TRUE(
      server_
          .Seed({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "empty"}, {"namespace", "zorn"}}}})
          .ok());
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();

  auto s = client->GetSecret(ctx, "zorn", "access");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_TRUE(s->data.has_value());
  EXPECT_EQ(s->data->at("token"), binary);
  EXPECT_EQ(s->type, "Opaque");
  EXPECT_EQ(s->metadata.labels.at("a"), "b");
  EXPECT_FALSE(s->metadata.resource_version.empty());

  auto cm = client->GetConfigMap(ctx, "zorn", "stack-config");
  ASSERT_TRUE(cm.ok()) << cm.error().Text();
  ASSERT_TRUE(cm->data.has_value());
  EXPECT_EQ(cm->data->at("clusterType"), "workload");
  auto empty = client->GetConfigMap(ctx, "zorn", "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->data.has_value());

  auto missing = client->GetConfigMap(ctx, "zorn", "kesh-metadata");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().HTTPCode(), 404);
  EXPECT_EQ(missing.error().Text(), "configmaps \"kesh-metadata\" not found");

  // Names are single path segments.
  size_t sent = server_.Requests().size();
  for (const auto& [ns, name, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"zorn", "", "resource name may not be empty"},
           {"zorn", "..", "invalid resource name \"..\": [may not be '..']"},
           {"zorn", "a/b", "invalid resource name \"a/b\": [may not contain '/']"},
           {"..", "x", "invalid namespace \"..\": [may not be '..']"},
           {"zorn", "%2e", "invalid resource name \"%2e\": [may not contain '%']"},
       }) {
    auto r = client->GetConfigMap(ctx, ns, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(server_.Requests().size(), sent);

  auto ns = client->GetNamespace(ctx, "kube-system");
  ASSERT_TRUE(ns.ok()) << ns.error().Text();
  EXPECT_EQ((*ns)["metadata"]["name"], "kube-system");
  auto crd = client->GetCustomResourceDefinition(ctx, "agents.clusters.zorn.io");
  ASSERT_FALSE(crd.ok());
  EXPECT_EQ(crd.error().Text(), "customresourcedefinitions.apiextensions.k8s.io \"agents.clusters.zorn.io\" not found");
}

TEST_F(ClientTest, ListsNodesPageByPageOnOneConnection) {
  for (int i = 0; i < 45; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "node-%02d", i);
    ASSERT_TRUE(server_
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "Node"},
                           {"metadata", {{"name", name}}},
                           {"status", {{"capacity", {{"cpu", "4"}}}}}})
                    .ok());
  }
  auto config = Config();
  auto http = HTTPClientFor(*config);
  ASSERT_TRUE(http.ok());
  auto transport = APIServerTransport::New(config, http.value());
  ASSERT_TRUE(transport.ok());
  RESTClient client(transport.value(), nullptr);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(client.Init(ctx).ok());
  server_.ClearRequests();

  std::vector<size_t> sizes;
  std::set<std::string> names;
  ListOptions opts{20, ""};
  for (int guard = 0; guard < 10; ++guard) {
    auto page = client.ListNodes(ctx, opts);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    sizes.push_back(page->items.size());
    for (const auto& n : page->items) names.insert(n["metadata"]["name"].get<std::string>());
    if (page->continue_token.empty()) break;
    opts.continue_token = page->continue_token;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(names.size(), 45u);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "limit=20");
  EXPECT_EQ(reqs[0].Param("continue"), "");
  EXPECT_FALSE(reqs[1].Param("continue").empty());
  EXPECT_FALSE(reqs[2].Param("continue").empty());
  EXPECT_NE(reqs[1].Param("continue"), reqs[2].Param("continue"));
  // Discovery and the three pages went over one kept-alive connection.
  EXPECT_EQ(http.value()->ConnectionsOpened(), 1);

  auto sc = client.ListStorageClasses(ctx, {});
  ASSERT_TRUE(sc.ok()) << sc.error().Text();
  EXPECT_TRUE(sc->items.empty());
  EXPECT_EQ(server_.Requests().back().path, "/apis/storage.k8s.io/v1/storageclasses");
}

TEST_F(ClientTest, CreatesObjectsAtTheResourceFoundByDiscovery) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  nlohmann::json deploy = {{"apiVersion", "apps/v1"},
                           {"kind", "Deployment"},
                           {"metadata", {{"name", "agent"}, {"namespace", "default"}}},
                           {"spec", {{"replicas", 1}}}};
  auto created = client->Create(ctx, deploy);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_FALSE((*created)["metadata"]["uid"].get<std::string>().empty());
  EXPECT_TRUE(server_.Get({"apps", "v1", "deployments"}, "default", "agent").has_value());
  EXPECT_EQ(server_.Requests().back().path, "/apis/apps/v1/namespaces/default/deployments");

  auto again = client->Create(ctx, deploy);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().HTTPCode(), 409);
  EXPECT_EQ(again.error().Text(), "deployments.apps \"agent\" already exists");

  // A cluster-scoped kind goes to the cluster-wide collection even when a namespace is written.
  nlohmann::json role = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
                         {"kind", "ClusterRole"},
                         {"metadata", {{"name", "zorn-agent"}, {"namespace", "ignored"}}}};
  ASSERT_TRUE(client->Create(ctx, role).ok());
  EXPECT_EQ(server_.Requests().back().path, "/apis/rbac.authorization.k8s.io/v1/clusterroles");

  auto unknown =
      client->Create(ctx, {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "no matches for kind \"Widget\" in version \"example.com/v1\"");

  // A kind defined after the client was made is found by a fresh read of discovery.
  nlohmann::json crd = {
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", "widgets.example.com"}}},
      {"spec",
       {{"group", "example.com"},
        {"scope", "Namespaced"},
        {"names", {{"plural", "widgets"}, {"singular", "widget"}, {"kind", "Widget"}, {"listKind", "WidgetList"}}},
        {"versions",
         {{{"name", "v1"},
           {"served", true},
           {"storage", true},
           {"schema",
            {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
  ASSERT_TRUE(client->Create(ctx, crd).ok());
  const nlohmann::json w = {
      {"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}, {"namespace", "default"}}}};
  // The server serves the new kind only once the definition is established.
  auto widget = client->Create(ctx, w);
  ASSERT_FALSE(widget.ok());
  EXPECT_TRUE(IsNoKindMatch(widget.error())) << widget.error().Text();
  for (int i = 0; i < 50 && !widget.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    widget = client->Create(ctx, w);
  }
  ASSERT_TRUE(widget.ok()) << widget.error().Text();
  EXPECT_EQ(server_.Requests().back().path, "/apis/example.com/v1/namespaces/default/widgets");
}

// A dry-run create is the create's request plus dryRun=All: the server answers as for the create
// and stores nothing. The answer names the resource and carries the server's warnings.
TEST_F(ClientTest, DryRunCreateStoresNothingAndCarriesTheServersWarnings) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  const std::string warning = "would violate PodSecurity \"restricted:latest\": runAsNonRoot != true";
  server_.SetWarning("POST", "/apis/apps/v1/namespaces/default/deployments", warning);
  const nlohmann::json deploy = {{"apiVersion", "apps/v1"},
                                 {"kind", "Deployment"},
                                 {"metadata", {{"name", "agent"}, {"namespace", "default"}}},
                                 {"spec", {{"replicas", 1}}}};
  CreateOptions dry_run;
  dry_run.dry_run = true;
  struct Case {
    bool dry_run;
    const char* query;
    bool stored;
  };
  for (const Case& c : {Case{true, "dryRun=All", false}, Case{false, "", true}}) {
    SCOPED_TRACE(c.query);
    CreateOptions options;
    options.dry_run = c.dry_run;
    CreateAnswer answer = client->CreateWithOptions(ctx, deploy, options);
    ASSERT_TRUE(answer.object.ok()) << answer.object.error().Text();
    EXPECT_EQ((*answer.object)["metadata"]["name"], "agent");
    EXPECT_EQ(answer.warnings, std::vector<std::string>{warning});
    EXPECT_EQ(answer.group, "apps");
    EXPECT_EQ(answer.resource, "deployments");
    EXPECT_TRUE(answer.namespaced);
    EXPECT_EQ(server_.Requests().back().path, "/apis/apps/v1/namespaces/default/deployments");
    EXPECT_EQ(server_.Requests().back().query, c.query);
    EXPECT_EQ(server_.Get({"apps", "v1", "deployments"}, "default", "agent").has_value(), c.stored);
  }
  // Once it exists, the dry run is refused as the create would be, and changes nothing.
  const auto stored = server_.Get({"apps", "v1", "deployments"}, "default", "agent");
  CreateAnswer again = client->CreateWithOptions(ctx, deploy, dry_run);
  ASSERT_FALSE(again.object.ok());
  EXPECT_TRUE(IsAlreadyExists(again.object.error()));
  EXPECT_EQ(again.warnings, std::vector<std::string>{warning});
  EXPECT_EQ(server_.Get({"apps", "v1", "deployments"}, "default", "agent"), stored);
  // A kind the server does not serve names no resource.
  CreateAnswer unknown = client->CreateWithOptions(
      ctx, {{"apiVersion", "example.com/v1"}, {"kind", "Gadget"}, {"metadata", {{"name", "g"}}}}, dry_run);
  ASSERT_FALSE(unknown.object.ok());
  EXPECT_TRUE(IsNoKindMatch(unknown.object.error()));
  EXPECT_EQ(unknown.resource, "");
}

TEST_F(ClientTest, EventsAreCreatedReadAndUpdatedWithResourceVersion) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  nlohmann::json ev = {{"apiVersion", "v1"},
                       {"kind", "Event"},
                       {"metadata", {{"name", "PreFlightRun"}, {"namespace", "default"}}},
                       {"reason", "Success"},
                       {"count", 1}};
  auto created = client->CreateEvent(ctx, "default", ev);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto read = client->GetEvent(ctx, "default", "PreFlightRun");
  ASSERT_TRUE(read.ok());
  nlohmann::json stale = *read;
  (*read)["count"] = 2;
  auto updated = client->UpdateEvent(ctx, "default", *read);
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ((*updated)["count"], 2);
  EXPECT_EQ(server_.Requests().back().method, "PUT");
  EXPECT_EQ(server_.Requests().back().path, "/api/v1/namespaces/default/events/PreFlightRun");

  stale["count"] = 5;
  auto conflict = client->UpdateEvent(ctx, "default", stale);
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().HTTPCode(), 409);
}

TEST_F(ClientTest, BytesThatAreNotUTF8AreSentAsReplacementCharacters) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  const std::string bad = "caf\xe9 \xff";  // Latin-1 text, a stray byte
  const std::string replaced = "caf\xef\xbf\xbd \xef\xbf\xbd";
  nlohmann::json ev = {{"apiVersion", "v1"},
                       {"kind", "Event"},
                       {"metadata", {{"name", "PreFlightRun"}, {"namespace", "default"}}},
                       {"reason", "Failure"},
                       {"message", bad}};
  auto created = client->CreateEvent(ctx, "default", ev);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ((*created)["message"], replaced);
  EXPECT_NE(server_.Requests().back().body.find("\"message\":\"" + replaced + "\""), std::string::npos);

  auto read = client->GetEvent(ctx, "default", "PreFlightRun");
  ASSERT_TRUE(read.ok());
  (*read)["reason"] = bad;
  auto updated = client->UpdateEvent(ctx, "default", *read);
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ((*updated)["reason"], replaced);

  nlohmann::json cm = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "latin"}, {"namespace", "default"}}},
                       {"data", {{"k", bad}}}};
  auto made = client->Create(ctx, cm);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ((*made)["data"]["k"], replaced);

  // The object is quoted in the error of a missing kind.
  auto nokind = client->Create(ctx, {{"apiVersion", "v1"}, {"metadata", {{"name", bad}}}});
  ASSERT_FALSE(nokind.ok());
  EXPECT_EQ(nokind.error().Text(),
            "Object 'Kind' is missing in '{\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"" + replaced + "\"}}'");
}

TEST_F(ClientTest, AnswersThatAreNotJSONNeverQuoteTheirText) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::Context::Background();
  // A Secret cut short in the middle of its data.
  server_.SetRawAnswer("GET", "/api/v1/namespaces/zorn/secrets/access", 200,
                       R"({"kind":"Secret","data":{"token":"c2VjcmV0LXRva2Vu)", "application/json");
  auto secret = client->GetSecret(ctx, "zorn", "access");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().Text(), "decoding the answer for secrets: unexpected end of JSON input at byte offset 50");
  EXPECT_EQ(secret.error().Text().find("c2VjcmV0"), std::string::npos);

  // A gateway before the server, answering in Latin-1: an error of its own, never an abort.
  server_.SetRawAnswer("GET", "/api/v1/namespaces/zorn/configmaps/*", 502, "Bad gateway \xe9");
  auto cm = client->GetConfigMap(ctx, "zorn", "stack-config");
  ASSERT_FALSE(cm.ok());
  EXPECT_EQ(cm.error().Text(),
            "an error on the server (\"Bad gateway \xef\xbf\xbd\") has prevented the request from succeeding "
            "(get configmaps stack-config)");
  EXPECT_EQ(cm.error().HTTPCode(), 502);
}

TEST_F(ClientTest, CancellingTheContextEndsAHeldRequestPromptly) {
  auto client = Client();
  ASSERT_TRUE(client);
  server_.SetDelay("GET", "/api/v1/namespaces/default/configmaps/slow", milliseconds(20000));

  // Cancelled once the server holds the request, the call returns at once.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<kube::ConfigMap>> r;
  std::chrono::steady_clock::time_point returned;
  std::thread caller([&, ctx = ctx] {
    r.emplace(client->GetConfigMap(ctx, "default", "slow"));
    returned = std::chrono::steady_clock::now();
  });
  const bool arrived =
      server_.WaitForRequest("GET", "/api/v1/namespaces/default/configmaps/slow", std::chrono::seconds(10));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  ASSERT_TRUE(arrived);
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().IsCanceled());
  EXPECT_EQ(r->error().Text(), "context canceled");
  EXPECT_LT(returned - cancelled_at, milliseconds(1000));

  auto [tctx, tcancel] = base::Context::WithTimeout(base::Context::Background(), milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto t = client->GetConfigMap(tctx, "default", "slow");
  auto took = std::chrono::steady_clock::now() - start;
  tcancel();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "context deadline exceeded");
  EXPECT_LT(took, milliseconds(1500));

  // The client stays usable after an interrupted request.
  server_.ClearFaults();
  EXPECT_TRUE(client->ServerVersion(base::Context::Background()).ok());
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientCreationTest, UnreachableServerFailsAtCreation) {
  auto cfg = std::make_shared<RESTConfig>();
  int port = ClosedPort();
  cfg->host = "https://127.0.0.1:" + std::to_string(port);
  cfg->bearer_token = "secret-token";
  auto c = NewClient(cfg, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("Get \"https://127.0.0.1:" + std::to_string(port) + "/api\": ", 0), 0u)
      << c.error().Text();
}

TEST(ClientCreationTest, HostWithAPasswordIsShownRedacted) {
  const std::vector<std::string> hosts = {"ftp://robot:s3cret@example",
                                          "https://robot:s3cret@127.0.0.1:" + std::to_string(ClosedPort())};
  for (const std::string& host : hosts) {
    auto cfg = std::make_shared<RESTConfig>();
    cfg->host = host;
    auto c = NewClient(cfg, nullptr);
    ASSERT_FALSE(c.ok()) << host;
    EXPECT_EQ(c.error().Text().find("s3cret"), std::string::npos) << c.error().Text();
    EXPECT_NE(c.error().Text().find("robot:xxxxx@"), std::string::npos) << c.error().Text();
  }
}

TEST_F(ClientTest, RefusedCredentialsAndUntrustedServer) {
  auto cfg = Config();
  cfg->bearer_token = "wrong";
  auto c = NewClient(cfg, nullptr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().KubeReason(), "Unauthorized");
  EXPECT_EQ(c.error().HTTPCode(), 401);
  EXPECT_EQ(c.error().Text().find("wrong"), std::string::npos);

  auto untrusted = Config();
  untrusted->ca_data.clear();  // system trust store: the test CA is not in it
  auto u = NewClient(untrusted, nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().Text().find("certificate"), std::string::npos) << u.error().Text();
}

TEST_F(ClientTest, TokenFileIsReadAgainWhenItChanges) {
  auto cfg = Config();
  cfg->bearer_token.clear();
  cfg->bearer_token_file = WriteFile("token", "stale-token\n");
  auto transport = NewAPIServerTransport(cfg);
  ASSERT_TRUE(transport.ok());
  RESTClient client(transport.value(), nullptr);
  auto first = client.ServerVersion(base::Context::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().KubeReason(), "Unauthorized");

  WriteFile("token", server_.options().token + "\n");
  auto second = client.ServerVersion(base::Context::Background());
  EXPECT_TRUE(second.ok()) << second.error().Text();
}

TEST_F(ClientTest, ExecPluginProvidesTheTokenAndIsCachedUntilExpiry) {
  std::string counter = dir_ + "/runs";
  std::string script =
      WriteFile("plugin.sh",
                "#!/bin/sh\n"
                "echo run >> '" +
                    counter +
                    "'\n"
                    "case \"$KUBERNETES_EXEC_INFO\" in *'\"interactive\":false'*) ;; *) exit 3;; esac\n"
                    "[ \"$ZONE\" = eu ] || exit 4\n"
                    "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
                    "\"status\":{\"token\":\"%s\",\"expirationTimestamp\":\"2999-01-01T00:00:00Z\"}}' \"$1\"\n",
                0700);
  auto cfg = Config();
  cfg->bearer_token.clear();
  cfg->exec = ExecConfig{
      "client.authentication.k8s.io/v1beta1", script, {server_.options().token}, {{"ZONE", "eu"}}, "Never", false};
  auto client = Client(cfg);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ServerVersion(base::Context::Background()).ok());
  std::ifstream in(counter);
  int runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  EXPECT_EQ(runs, 1);

  auto failing = Config();
  failing->bearer_token.clear();
  failing->exec = ExecConfig{"client.authentication.k8s.io/v1beta1", "/bin/false", {}, {}, "Never", false};
  auto f = NewClient(failing, nullptr);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "getting credentials: exec: executable /bin/false failed with exit code 1");
}

}  // namespace
}  // namespace zorn::kube

namespace zorn::kube {
namespace {

// Discovery against a server that serves the aggregated form (true) or only the legacy
// documents (false), with many API groups besides the built-in ones.
class DiscoveryFormTest : public ::testing::TestWithParam<bool> {
 protected:
  static FakeKubeAPIServer::Options ServerOptions() {
    FakeKubeAPIServer::Options o;
    o.aggregated_discovery = GetParam();
    o.crd_groups = 60;
    return o;
  }
  void SetUp() override { ASSERT_TRUE(server_.Start().ok()); }

  std::shared_ptr<RESTConfig> Config() const {
    auto cfg = std::make_shared<RESTConfig>();
    cfg->host = server_.URL();
    cfg->ca_data = server_.CAData();
    cfg->bearer_token = server_.options().token;
    return cfg;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  FakeKubeAPIServer server_{ServerOptions()};
};

TEST_P(DiscoveryFormTest, ReadsOnlyWhatTheKindsNeed) {
  const bool aggregated = GetParam();
  auto client = NewClient(Config(), nullptr);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // Creating the client reads /api and /apis, asking for the aggregated form first.
  ASSERT_EQ(Paths(), (std::vector<std::string>{"GET /api", "GET /apis"}));
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.accept, kDiscoveryAccept);

  auto ctx = base::Context::Background();
  nlohmann::json deploy = {
      {"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "agent"}, {"namespace", "default"}}}};
  nlohmann::json widget = {{"apiVersion", "g7.crds.example.com/v1"},
                           {"kind", "Widget"},
                           {"metadata", {{"name", "w"}, {"namespace", "default"}}}};
  nlohmann::json role = {
      {"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRole"}, {"metadata", {{"name", "zorn-agent"}}}};
  nlohmann::json replicas = deploy;
  replicas["kind"] = "ReplicaSet";
  for (const auto& o : {deploy, widget, role, replicas}) {
    auto created = (*client)->Create(ctx, o);
    ASSERT_TRUE(created.ok()) << created.error().Text();
  }
  std::vector<std::string> want = {"GET /api", "GET /apis"};
  // The legacy form reads a group version's resources the first time one of its kinds is asked
  // for, and never again.
  if (!aggregated) want.push_back("GET /apis/apps/v1");
  want.push_back("POST /apis/apps/v1/namespaces/default/deployments");
  if (!aggregated) want.push_back("GET /apis/g7.crds.example.com/v1");
  want.push_back("POST /apis/g7.crds.example.com/v1/namespaces/default/widgets");
  if (!aggregated) want.push_back("GET /apis/rbac.authorization.k8s.io/v1");
  want.push_back("POST /apis/rbac.authorization.k8s.io/v1/clusterroles");
  want.push_back("POST /apis/apps/v1/namespaces/default/replicasets");
  EXPECT_EQ(Paths(), want);

  // A kind nobody serves: one fresh read of /api and /apis, then the same message as ever.
  server_.ClearRequests();
  auto unknown = (*client)->Create(ctx, {{"apiVersion", "example.com/v1"}, {"kind", "Gadget"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "no matches for kind \"Gadget\" in version \"example.com/v1\"");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"GET /api", "GET /apis"}));
}

INSTANTIATE_TEST_SUITE_P(Forms, DiscoveryFormTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Aggregated" : "Legacy"; });

// Servers of every supported minor, which differ in their /version document and in the
// discovery forms they serve (v2beta1 no longer from 1.33), are read alike: the same requests,
// the aggregated v2 form, the same version fields, the same resources.
TEST(ServerMinorTest, EveryMinorIsReadAlike) {
  for (int minor : {30, 32, 33, 37}) {
    SCOPED_TRACE(minor);
    FakeKubeAPIServer::Options o;
    o.version_minor = minor;
    FakeKubeAPIServer server(o);
    ASSERT_TRUE(server.Start().ok());
    auto cfg = std::make_shared<RESTConfig>();
    cfg->host = server.URL();
    cfg->ca_data = server.CAData();
    cfg->bearer_token = o.token;
    auto client = NewClient(cfg, nullptr);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto ctx = base::Context::Background();
    auto v = (*client)->ServerVersion(ctx);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->minor, std::to_string(minor));
    EXPECT_EQ(v->git_version, "v1." + std::to_string(minor) + ".4");
    auto created = (*client)->Create(ctx, {{"apiVersion", "apps/v1"},
                                           {"kind", "Deployment"},
                                           {"metadata", {{"name", "agent"}, {"namespace", "default"}}}});
    ASSERT_TRUE(created.ok()) << created.error().Text();
    std::vector<std::string> paths;
    for (const auto& r : server.Requests()) {
      paths.push_back(r.method + " " + r.path + " " + std::to_string(r.status));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /api 200", "GET /apis 200", "GET /version 200",
                                               "POST /apis/apps/v1/namespaces/default/deployments 201"}));
  }
}

// The v2beta1 form, as servers of 1.26 and 1.27 send it, maps kinds the same way; a version
// listed first is the preferred one.
TEST(AggregatedDiscoveryTest, V2beta1AnswersMapKindsWithScope) {
  FakeKubeAPIServer server;
  const std::string type = "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList";
  nlohmann::json core = nlohmann::json::parse(R"({
    "kind": "APIGroupDiscoveryList", "apiVersion": "apidiscovery.k8s.io/v2beta1",
    "items": [{"metadata": {"creationTimestamp": null}, "versions": [{"version": "v1", "resources": [
      {"resource": "configmaps", "responseKind": {"group": "", "version": "", "kind": "ConfigMap"},
       "scope": "Namespaced", "singularResource": "configmap", "verbs": ["create", "get"]},
      {"resource": "nodes", "responseKind": {"kind": "Node"}, "scope": "Cluster", "verbs": ["get", "list"],
       "subresources": [{"subresource": "status"}]}]}]}]})");
  nlohmann::json apis = nlohmann::json::parse(R"({
    "kind": "APIGroupDiscoveryList", "apiVersion": "apidiscovery.k8s.io/v2beta1",
    "items": [{"metadata": {"name": "apps"}, "versions": [
      {"version": "v2", "resources": [{"resource": "things", "responseKind": {"kind": "Thing"}, "scope": "Cluster"}]},
      {"version": "v1", "resources": [
        {"resource": "deployments", "responseKind": {"kind": "Deployment"}, "scope": "Namespaced"}]}]}]})");
  server.SetRawAnswer("GET", "/api", 200, core.dump(), type);
  server.SetRawAnswer("GET", "/apis", 200, apis.dump(), type);
  ASSERT_TRUE(server.Start().ok());
  auto cfg = std::make_shared<RESTConfig>();
  cfg->host = server.URL();
  cfg->ca_data = server.CAData();
  cfg->bearer_token = server.options().token;

  DiscoveryClient discovery(NewAPIServerTransport(cfg).value());
  auto doc = discovery.ServerDiscovery(base::Context::Background());
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_TRUE(doc->aggregated);
  ASSERT_EQ(doc->groups.size(), 2u);
  EXPECT_EQ(doc->groups[0].name, "");
  EXPECT_EQ(doc->groups[0].versions, std::vector<std::string>{"v1"});
  EXPECT_EQ(doc->groups[1].preferred_version, "apps/v2");
  EXPECT_EQ(doc->groups[1].versions, (std::vector<std::string>{"apps/v2", "apps/v1"}));
  ASSERT_EQ(doc->resources["v1"].size(), 2u);
  EXPECT_EQ(doc->resources["v1"][0].singular_name, "configmap");
  EXPECT_EQ(doc->resources["v1"][0].verbs, (std::vector<std::string>{"create", "get"}));

  RESTMapper mapper(std::make_shared<DiscoveryClient>(NewAPIServerTransport(cfg).value()));
  ASSERT_TRUE(mapper.Load(base::Context::Background()).ok());
  struct Case {
    GroupVersionKind gvk;
    std::string resource;
    bool namespaced;
  };
  for (const Case& c :
       {Case{{"", "v1", "ConfigMap"}, "configmaps", true}, Case{{"", "v1", "Node"}, "nodes", false},
        Case{{"apps", "v1", "Deployment"}, "deployments", true}, Case{{"apps", "v2", "Thing"}, "things", false}}) {
    SCOPED_TRACE(c.gvk.String());
    auto m = mapper.Mapping(base::Context::Background(), c.gvk);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->resource, c.resource);
    EXPECT_EQ(m->namespaced, c.namespaced);
  }
  // Every mapping came with the two answers.
  EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace
}  // namespace zorn::kube
