#include "fakes/kube/fake_kube_api_server.h"

#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kube/tables.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Keys for server_.Get and server_.Objects, which are called directly on the server object. A
// check through them adds no entry to the request log, so it can stand between requests without
// upsetting the expected log sizes.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kNodes{"", "v1", "nodes"};

// GoogleTest builds a new fixture object for each TEST_F, so objects, log entries and fault rules
// never leak from one test into the next.
class FakeKubeAPIServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on
  // server_.Port() and server_.CAFile() belonging to a running server.
  void SetUp() override {
    auto port = server_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
  }

  // Certificate verification stays on and trusts only what the server's own CA file vouches for,
  // so each request also proves that the served certificate is valid for 127.0.0.1. An empty token
  // sends no Authorization header at all, which differs from sending a wrong one. The server must
  // have been started, since its port is read here.
  std::unique_ptr<httplib::SSLClient> Client(const std::string& token = "zorn-fake-token") {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_.Port());
    c->set_ca_cert_path(server_.CAFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(std::chrono::seconds(5));
    c->set_read_timeout(std::chrono::seconds(10));
    if (!token.empty()) c->set_bearer_token_auth(token.c_str());
    return c;
  }

  // What is left of an exchange once the client is gone. A status of 0 means that no HTTP response
  // arrived, so a test expecting a real code fails on a transport error instead of crashing. The
  // text field keeps the exact bytes for answers that are not JSON.
  struct Reply {
    int status = 0;
    json body;
    std::string text;
  };

  // Sends one authenticated request over a connection of its own, as each call makes a new client.
  // A method other than POST, PUT or DELETE is sent as GET, so a new verb needs its own branch
  // here. The body is used by POST and PUT alone; with the default it would go out as the JSON
  // text null.
  Reply Do(const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& accept = "application/json") {
    auto c = Client();
    httplib::Headers headers = {{"Accept", accept}};
    auto send = [&]() -> httplib::Result {
      if (method == "POST") return c->Post(path.c_str(), headers, body.dump(), "application/json");
      if (method == "PUT") return c->Put(path.c_str(), headers, body.dump(), "application/json");
      if (method == "DELETE") return c->Delete(path.c_str(), headers);
      return c->Get(path.c_str(), headers);
    };
    httplib::Result r = send();
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    // The false argument turns off exceptions: text that is not JSON gives a discarded value
    // instead of ending the test. Tests that expect such text compare the text field.
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  // An empty ns leaves the namespace key out altogether. A create then takes the namespace from
  // the request path, while a non-empty ns lets a test provoke a mismatch with that path.
  static json ConfigMap(const std::string& name, const std::string& ns = "") {
    json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", {{"k", "v"}}}};
    if (!ns.empty()) cm["metadata"]["namespace"] = ns;
    return cm;
  }

  // Constructed with default options, whose bearer token is the one Client sends by default.
  // Changing either alone would turn the replies to Do into 401.
  FakeKubeAPIServer server_;
};

// Builds the whole Status document, so comparing with it also catches surplus or absent fields;
// key order does not matter. A null details leaves the key out, while json::object() keeps an
// empty details object. The two are different expectations: the 401 body has no details, the 404
// for an unknown path has empty ones.
json Failure(int code, const std::string& reason, const std::string& message, const json& details = nullptr) {
  json s = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason},
            {"code", code}};
  if (!details.is_null()) s["details"] = details;
  return s;
}

TEST_F(FakeKubeAPIServerTest, BearerTokenIsRequired) {
  // The last token begins with the valid one, so a server that compared only a prefix would be
  // caught.
  for (const std::string token : {"", "wrong", "zorn-fake-token-longer"}) {
    auto r = Client(token)->Get("/version");
    ASSERT_TRUE(r) << token;
    EXPECT_EQ(r->status, 401) << token;
    EXPECT_EQ(json::parse(r->body), Failure(401, "Unauthorized", "Unauthorized"));
  }
  auto ok = Do("GET", "/version");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, server_.Version());
  EXPECT_EQ(ok.body["gitVersion"], "v1.30.4");
  EXPECT_EQ(ok.body["minor"], "30");

  // The log tells whether credentials came, never what they were.
  auto log = server_.Requests();
  // Three refused requests and the accepted one: refused requests are logged too, with their 401.
  // Index 0 is the request without a token, index 1 the wrong token and index 3 the call through
  // Do.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[0].had_credentials);
  EXPECT_TRUE(log[1].had_credentials);
  EXPECT_EQ(log[1].status, 401);
  EXPECT_EQ(log[3].status, 200);
  for (const auto& r : log) EXPECT_THAT(r.path + r.query + r.body, Not(HasSubstr("zorn-fake-token")));
}

TEST_F(FakeKubeAPIServerTest, DiscoveryDescribesGroupsAndResources) {
  auto api = Do("GET", "/api");
  EXPECT_EQ(api.body["kind"], "APIVersions");
  EXPECT_EQ(api.body["versions"], json::array({"v1"}));

  auto core = Do("GET", "/api/v1");
  ASSERT_EQ(core.body["groupVersion"], "v1");
  // Stays null if the loop finds no configmaps entry, and the comparison below then fails with a
  // readable difference. That comparison covers the whole entry, and since JSON arrays are
  // ordered, the order of the verbs as well.
  json cm;
  for (const json& r : core.body["resources"]) {
    if (r["name"] == "configmaps") cm = r;
  }
  EXPECT_EQ(cm, json::parse(R"({"name":"configmaps","singularName":"configmap","namespaced":true,
      "kind":"ConfigMap","verbs":["create","delete","deletecollection","get","list","patch",
      "update","watch"],"shortNames":["cm"]})"));

  auto groups = Do("GET", "/apis");
  EXPECT_EQ(groups.body["kind"], "APIGroupList");
  std::vector<std::string> names;
  for (const json& g : groups.body["groups"]) names.push_back(g["name"]);
  // Contains lets the server offer further groups, so adding one to the fake does not break this
  // check.
  for (const char* want :
       {"apps", "batch", "node.k8s.io", "storage.k8s.io", "apiextensions.k8s.io", "rbac.authorization.k8s.io"}) {
    EXPECT_THAT(names, ::testing::Contains(want));
  }
  auto apps = Do("GET", "/apis/apps");
  EXPECT_EQ(apps.body["preferredVersion"], json({{"groupVersion", "apps/v1"}, {"version", "v1"}}));
  auto sc = Do("GET", "/apis/storage.k8s.io/v1");
  // The fixed index pins the order of the resources in this group: storageclasses has to stay
  // second.
  EXPECT_EQ(sc.body["resources"][1]["name"], "storageclasses");
  EXPECT_EQ(sc.body["resources"][1]["namespaced"], false);

  // In turn an unknown group, an unknown version, an unknown resource, a cluster-scoped resource
  // asked for inside a namespace, and an OpenAPI document of an unknown group. All share one
  // generic message that names no object, unlike the 404 for an absent object of a known resource.
  for (const char* path : {"/apis/nope.example/v1", "/api/v2", "/api/v1/widgets", "/api/v1/namespaces/default/nodes",
                           "/openapi/v3/apis/nope/v1"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, Failure(404, "NotFound", "the server could not find the requested resource", json::object()))
        << path;
  }
}

// Where the minors differ, the fake answers as a real server of the minor it reports does (seen
// on the real API servers of 1.32 and 1.33): from 1.33 on, /version carries the emulated and the
// minimum compatible version, and v2beta1 discovery is no longer served.
TEST(FakeKubeAPIServerMinorTest, AnswersAsTheMinorItReports) {
  const std::string v2 = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";
  const std::string v2beta1 = "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList";
  struct Case {
    int minor;
    json version_extra;                // beyond the fields every minor reports
    int v2beta1_status;                // Accept: v2beta1 alone
    std::string v2beta1_or_json_type;  // Accept: v2beta1, then plain JSON
  };
  // The expected minimum compatible minor is one below the reported minor, so 33 gives 32 and 37
  // gives 36. The rows 32 and 33 sit on either side of the change, and 37 checks that the later
  // behaviour goes on.
  const Case cases[] = {
      {32, json::object(), 200, v2beta1},
      {33,
       {{"emulationMajor", "1"},
        {"emulationMinor", "33"},
        {"minCompatibilityMajor", "1"},
        {"minCompatibilityMinor", "32"}},
       406,
       "application/json"},
      {37,
       {{"emulationMajor", "1"},
        {"emulationMinor", "37"},
        {"minCompatibilityMajor", "1"},
        {"minCompatibilityMinor", "36"}},
       406,
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor);
    // The minor is an option given at construction, so each row needs a server and a client of its
    // own. Both are destroyed at the end of the iteration.
    FakeKubeAPIServer::Options o;
    o.version_minor = c.minor;
    FakeKubeAPIServer server(o);
    ASSERT_TRUE(server.Start().ok());
    httplib::SSLClient client("127.0.0.1", server.Port());
    client.set_ca_cert_path(server.CAFile().c_str());
    client.enable_server_certificate_verification(true);
    client.set_bearer_token_auth(o.token.c_str());

    auto version = client.Get("/version");
    ASSERT_TRUE(version);
    // Starts as the full version document. The loop takes out the common fields, and what is left
    // must equal version_extra exactly, so an unexpected extra field under minor 32 fails as
    // surely as an absent one under 33.
    json extra = json::parse(version->body);
    EXPECT_EQ(extra["gitVersion"], "v1." + std::to_string(c.minor) + ".4");
    for (const char* common : {"major", "minor", "gitVersion", "gitCommit", "gitTreeState", "buildDate", "goVersion",
                               "compiler", "platform"}) {
      EXPECT_TRUE(extra.contains(common)) << common;
      extra.erase(common);
    }
    EXPECT_EQ(extra, c.version_extra);

    // With nothing else acceptable, the server must either serve v2beta1 or refuse with 406. The
    // next request adds plain JSON, which turns that refusal into a 200 with the legacy type.
    auto alone = client.Get("/apis", {{"Accept", v2beta1}});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, c.v2beta1_status);
    auto fallback = client.Get("/apis", {{"Accept", v2beta1 + ",application/json"}});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->status, 200);
    EXPECT_EQ(fallback->get_header_value("Content-Type"), c.v2beta1_or_json_type);
    // v2 comes first and is served by each minor in the table, so the expected type does not
    // depend on the row.
    auto first = client.Get("/apis", {{"Accept", v2 + "," + v2beta1 + ",application/json"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_header_value("Content-Type"), v2);
  }
}

TEST_F(FakeKubeAPIServerTest, AggregatedDiscoveryFollowsTheAcceptHeader) {
  const std::string v2 = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";
  const std::string v2beta1 = "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList";
  struct Case {
    std::string accept;
    std::string want_type;  // empty: the legacy document
  };
  // The first type in the header that the server knows wins. Thus v=v1 is passed over in favour of
  // the v2beta1 behind it, and plain JSON placed before v2 yields the legacy document although v2
  // is also offered.
  const Case cases[] = {
      {v2 + "," + v2beta1 + ",application/json", v2},
      {v2beta1 + ",application/json", v2beta1},
      {"application/json;g=apidiscovery.k8s.io;v=v1;as=APIGroupDiscoveryList," + v2beta1, v2beta1},
      {"application/json, */*", ""},
      {"application/json," + v2, ""},
  };
  for (const Case& c : cases) {
    for (const std::string path : {"/api", "/apis"}) {
      SCOPED_TRACE(c.accept + " " + path);
      auto r = Client()->Get(path.c_str(), {{"Accept", c.accept}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // Checked before the two forms part ways: the same URL gives different documents, so caches
      // need this header on the legacy answer too.
      EXPECT_EQ(r->get_header_value("Vary"), "Accept");
      json body = json::parse(r->body);
      if (c.want_type.empty()) {
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(body["kind"], path == "/api" ? "APIVersions" : "APIGroupList");
        continue;
      }
      EXPECT_EQ(r->get_header_value("Content-Type"), c.want_type);
      EXPECT_EQ(body["kind"], "APIGroupDiscoveryList");
      // The expected version is read off want_type: a type containing v2beta1 gives
      // apidiscovery.k8s.io/v2beta1, the other gives apidiscovery.k8s.io/v2.
      EXPECT_EQ(
          body["apiVersion"],
          "apidiscovery.k8s.io/" + std::string(c.want_type.find("v2beta1") == std::string::npos ? "v2" : "v2beta1"));
      ASSERT_TRUE(body["items"].is_array());
      if (path == "/api") {
        // The core group has no name, so /api holds a single item whose metadata lacks the key,
        // whereas the items under /apis are found by name.
        ASSERT_EQ(body["items"].size(), 1u);
        EXPECT_FALSE(body["items"][0]["metadata"].contains("name"));
        bool found = false;
        for (const auto& res : body["items"][0]["versions"][0]["resources"]) {
          if (res["resource"] == "configmaps") {
            found = true;
            EXPECT_EQ(res["responseKind"]["kind"], "ConfigMap");
            EXPECT_EQ(res["scope"], "Namespaced");
            EXPECT_EQ(res["singularResource"], "configmap");
          }
          if (res["resource"] == "nodes") {
            EXPECT_EQ(res["scope"], "Cluster");
          }
        }
        // Without this flag the checks inside the loop would pass silently if configmaps were not
        // listed at all.
        EXPECT_TRUE(found);
      } else {
        bool apps = false;
        for (const auto& g : body["items"]) {
          if (g["metadata"]["name"] != "apps") continue;
          apps = true;
          EXPECT_EQ(g["versions"][0]["version"], "v1");
        }
        EXPECT_TRUE(apps);
      }
    }
  }
}

TEST(FakeKubeAPIServerOptionsTest, LegacyOnlyCRDGroupsAndCounts) {
  FakeKubeAPIServer::Options o;
  // Switches off the aggregated form, so even a request that accepts nothing but v2 gets the
  // legacy list, with plain JSON as its type, and not a 406.
  o.aggregated_discovery = false;
  o.crd_groups = 3;
  FakeKubeAPIServer server(o);
  ASSERT_TRUE(server.Start().ok());
  EXPECT_EQ(server.ConnectionsAccepted(), 0);
  httplib::SSLClient c("127.0.0.1", server.Port());
  c.set_ca_cert_path(server.CAFile().c_str());
  c.enable_server_certificate_verification(true);
  c.set_bearer_token_auth(server.options().token.c_str());
  // Needed for the connection count below: without keep-alive the second request through this
  // client would open another connection and the count would be 2, not 1.
  c.set_keep_alive(true);
  auto r = c.Get("/apis", {{"Accept", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  json groups = json::parse(r->body);
  EXPECT_EQ(groups["kind"], "APIGroupList");
  int crds = 0;
  for (const auto& g : groups["groups"]) {
    if (g["name"].get<std::string>().find(".crds.example.com") != std::string::npos) ++crds;
  }
  EXPECT_EQ(crds, 3);
  // The three generated groups are found by their common suffix above; this one stands for them
  // and must serve a single namespaced resource.
  auto widgets = c.Get("/apis/g2.crds.example.com/v1", {{"Accept", "application/json"}});
  ASSERT_TRUE(widgets);
  json list = json::parse(widgets->body);
  ASSERT_EQ(list["resources"].size(), 1u);
  EXPECT_EQ(list["resources"][0]["name"], "widgets");
  EXPECT_EQ(list["resources"][0]["namespaced"], true);
  // Two requests over one kept-alive connection; the counts endpoint is neither recorded nor
  // authenticated.
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
  httplib::SSLClient anonymous("127.0.0.1", server.Port());
  anonymous.set_ca_cert_path(server.CAFile().c_str());
  auto counts = anonymous.Get("/fake/counts");
  ASSERT_TRUE(counts);
  // The connection carrying this request is already in its own count, hence 2 connections: the
  // kept-alive one and this one. Requests stay at the 2 sent through the first client.
  EXPECT_EQ(json::parse(counts->body), (json{{"connections", 2}, {"requests", 2}}));
  EXPECT_EQ(server.Requests().size(), 2u);
  // Stopping must not reset the counter, so a test can still read the total after shutdown.
  server.Stop();
  EXPECT_EQ(server.ConnectionsAccepted(), 2);
}

TEST_F(FakeKubeAPIServerTest, CreateGetUpdateWithRealStatusBodies) {
  const std::string coll = "/api/v1/namespaces/default/configmaps";
  auto missing = Do("GET", coll + "/stack-config");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Failure(404, "NotFound", "configmaps \"stack-config\" not found",
                                  {{"name", "stack-config"}, {"kind", "configmaps"}}));

  auto created = Do("POST", coll, ConfigMap("stack-config"));
  ASSERT_EQ(created.status, 201) << created.text;
  // A reference into created.body, read again after the update to compare the uid. For that reason
  // the later steps edit copies and leave created alone.
  const json& meta = created.body["metadata"];
  EXPECT_EQ(meta["namespace"], "default");
  EXPECT_FALSE(meta["uid"].get<std::string>().empty());
  EXPECT_TRUE(meta.contains("creationTimestamp"));
  std::string rv = meta["resourceVersion"];
  // The reply to a create must be exactly what was stored, including the fields the server filled
  // in.
  EXPECT_EQ(server_.Get(kConfigMaps, "default", "stack-config"), created.body);

  auto again = Do("POST", coll, ConfigMap("stack-config"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Failure(409, "AlreadyExists", "configmaps \"stack-config\" already exists",
                                {{"name", "stack-config"}, {"kind", "configmaps"}}));

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    json body;
    int code;
    std::string reason;
    std::string message;
  };
  json stale = created.body;
  // Any version other than the current one would do; the object only has to look outdated to be
  // refused with a conflict.
  stale["metadata"]["resourceVersion"] = "1";
  json deploy = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "d"}}}};
  // Each row is refused, so none of them changes stack-config. The update after the loop depends
  // on this: it sends the resourceVersion from the create and would meet a conflict if a row had
  // written to the object. The deployment row shows that a resource outside the core group is
  // named with its group, as deployments.apps.
  const std::vector<Case> cases = {
      {"missing namespace", "POST", "/api/v1/namespaces/nope/configmaps", ConfigMap("x"), 404, "NotFound",
       "namespaces \"nope\" not found"},
      {"namespace mismatch", "POST", coll, ConfigMap("x", "kube-system"), 400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"no name", "POST", coll, ConfigMap(""), 422, "Invalid",
       "ConfigMap \"\" is invalid: metadata.name: Required value: name or generateName is "
       "required"},
      {"stale update", "PUT", coll + "/stack-config", stale, 409, "Conflict",
       "Operation cannot be fulfilled on configmaps \"stack-config\": the object has been "
       "modified; please apply your changes to the latest version and try again"},
      {"update of missing", "PUT", coll + "/other", ConfigMap("other"), 404, "NotFound",
       "configmaps \"other\" not found"},
      {"grouped resource", "GET", "/apis/apps/v1/namespaces/default/deployments/d", nullptr, 404, "NotFound",
       "deployments.apps \"d\" not found"},
      {"kind mismatch", "POST", coll, deploy, 400, "BadRequest",
       "the API version in the data (apps/v1) does not match the expected API version (v1)"},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.code) << c.name;
    EXPECT_EQ(r.body["reason"], c.reason) << c.name;
    EXPECT_EQ(r.body["message"], c.message) << c.name;
    EXPECT_EQ(r.body["code"], c.code) << c.name;
  }

  json changed = created.body;
  changed["data"]["k"] = "w";
  auto updated = Do("PUT", coll + "/stack-config", changed);
  ASSERT_EQ(updated.status, 200) << updated.text;
  // Compared as numbers, because as strings "10" would sort before "9". Clients should treat the
  // value as opaque, but this fake promises that it grows.
  EXPECT_GT(std::stoll(updated.body["metadata"]["resourceVersion"].get<std::string>()), std::stoll(rv));
  EXPECT_EQ(updated.body["metadata"]["uid"], meta["uid"]);
  EXPECT_EQ(Do("GET", coll + "/stack-config").body["data"]["k"], "w");
  // The first writer's copy is stale now.
  EXPECT_EQ(Do("PUT", coll + "/stack-config", changed).status, 409);

  // The body gives neither apiVersion nor kind, and the server fills in the kind from the resource
  // in the path. MatchesRegex has to match the whole name, so the suffix is exactly five
  // characters.
  auto generated = Do("POST", coll, {{"metadata", {{"generateName", "gen-"}}}});
  ASSERT_EQ(generated.status, 201);
  EXPECT_THAT(generated.body["metadata"]["name"].get<std::string>(), ::testing::MatchesRegex("gen-[a-z0-9]{5}"));
  EXPECT_EQ(generated.body["kind"], "ConfigMap");

  // Built-in kinds accept an update without a resourceVersion (unconditional); events may even
  // be created by one.
  json unconditional = changed;
  // Built from the copy just refused as stale: without the version there is nothing to compare, so
  // the same object is now accepted.
  unconditional["metadata"].erase("resourceVersion");
  unconditional["data"]["k"] = "x";
  EXPECT_EQ(Do("PUT", coll + "/stack-config", unconditional).status, 200);
  EXPECT_EQ(server_.Get(kConfigMaps, "default", "stack-config").value()["data"]["k"], "x");
  json event = {{"apiVersion", "v1"}, {"kind", "Event"}, {"metadata", {{"name", "e1"}}}, {"reason", "Success"}};
  // 201 instead of 200 tells that the object was created. The same kind of request for an absent
  // config map got a 404 in the table above.
  EXPECT_EQ(Do("PUT", "/api/v1/namespaces/default/events/e1", event).status, 201);

  // The 200 and the 404 after it show that a delete takes effect at once: the object is gone by
  // the next request.
  EXPECT_EQ(Do("DELETE", coll + "/stack-config").status, 200);
  EXPECT_EQ(Do("GET", coll + "/stack-config").status, 404);
}

TEST_F(FakeKubeAPIServerTest, ListPagesWithOpaqueContinueTokens) {
  json nodes = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}};
  for (int i = 0; i < 45; ++i) {
    char name[16];
    // Two digits with a leading zero make the order by name the same as the order by number, which
    // the checks on the first, last and sorted names rely on.
    std::snprintf(name, sizeof name, "node-%02d", i);
    nodes["items"].push_back({{"apiVersion", "v1"},
                              {"kind", "Node"},
                              {"metadata", {{"name", name}, {"labels", {{"pool", i % 2 ? "odd" : "even"}}}}}});
  }
  ASSERT_TRUE(server_.Seed(nodes).ok());

  std::vector<std::string> seen;
  std::string token;
  std::vector<size_t> pages;
  std::vector<int64_t> remaining;
  // Follows the continue token until a page comes without one. With 45 nodes and a limit of 20 the
  // pages hold 20, 20 and 5 items, and 25, then 5, remain after the first two. The last page must
  // leave remainingItemCount out, which is recorded here as -1.
  do {
    std::string path = "/api/v1/nodes?limit=20";
    if (!token.empty()) path += "&continue=" + token;
    auto r = Do("GET", path);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["kind"], "NodeList");
    pages.push_back(r.body["items"].size());
    for (const json& item : r.body["items"]) {
      EXPECT_FALSE(item.contains("kind"));  // built-in list items carry no kind
      seen.push_back(item["metadata"]["name"]);
    }
    token = r.body["metadata"].value("continue", "");
    remaining.push_back(r.body["metadata"].value("remainingItemCount", int64_t{-1}));
  } while (!token.empty());
  EXPECT_EQ(pages, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(remaining, (std::vector<int64_t>{25, 5, -1}));
  ASSERT_EQ(seen.size(), 45u);
  EXPECT_EQ(seen.front(), "node-00");
  EXPECT_EQ(seen.back(), "node-44");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // The selector is pool=odd with its equals sign escaped. Of the numbers 0 to 44, 22 are odd and
  // 23 even. The next selector joins two conditions with a comma, and both must hold: pool is not
  // odd, and the label exists.
  EXPECT_EQ(Do("GET", "/api/v1/nodes?labelSelector=pool%3Dodd").body["items"].size(), 22u);
  EXPECT_EQ(Do("GET", "/api/v1/nodes?labelSelector=pool!%3Dodd,pool").body["items"].size(), 23u);
  EXPECT_EQ(Do("GET", "/api/v1/nodes?fieldSelector=metadata.name%3Dnode-07").body["items"].size(), 1u);
  // A token the server did not hand out is refused instead of being taken as the start of the
  // list, so a client cannot mistake page one for a later page.
  auto bad = Do("GET", "/api/v1/nodes?limit=20&continue=not-a-token");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["reason"], "BadRequest");

  // Namespaced lists: one namespace, or all of them.
  ASSERT_TRUE(server_.Seed(ConfigMap("a", "kube-system")).ok());
  ASSERT_TRUE(server_.Seed(ConfigMap("b", "default")).ok());
  EXPECT_EQ(Do("GET", "/api/v1/configmaps").body["items"].size(), 2u);
  auto one = Do("GET", "/api/v1/namespaces/kube-system/configmaps");
  ASSERT_EQ(one.body["items"].size(), 1u);
  EXPECT_EQ(one.body["items"][0]["metadata"]["name"], "a");
  EXPECT_EQ(server_.Objects(kConfigMaps).size(), 2u);
  // Seeding config maps leaves the nodes untouched, and Objects returns them all, with no page
  // limit.
  EXPECT_EQ(server_.Objects(kNodes).size(), 45u);
}

TEST_F(FakeKubeAPIServerTest, InjectedFailureHitsTheNthMatchingRequestOnly) {
  // The rule counts only requests that match both method and pattern. The config map requests sent
  // in between do not advance it, so the failure falls on the second secrets request, which is the
  // third overall and thus index 2 in the log. The third secrets request gets the ordinary 404
  // again.
  server_.InjectFailure("GET", "/api/v1/namespaces/[^/]+/secrets/.*", 2, 403, "Forbidden",
                        "secrets \"token\" is forbidden: User \"x\" cannot get resource");
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(Do("GET", "/api/v1/namespaces/default/secrets/token").status);
    codes.push_back(Do("GET", "/api/v1/namespaces/default/configmaps/token").status);
  }
  EXPECT_EQ(codes, (std::vector<int>{404, 404, 403, 404, 404, 404}));
  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2].status, 403);
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].path, "/api/v1/namespaces/default/secrets/token");

  // Begins at the first match and lasts for two. The same object is posted three times, and the
  // 201 at the end shows that the failed attempts stored nothing; otherwise the answer would be
  // 409.
  server_.InjectFailure("*", "/api/v1/namespaces/default/configmaps", 1, 500, "InternalError",
                        "etcdserver: request timed out", 2);
  for (int i = 0; i < 3; ++i) {
    auto r = Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMap("c"));
    if (i < 2) {
      EXPECT_EQ(r.body, Failure(500, "InternalError", "etcdserver: request timed out"));
    } else {
      EXPECT_EQ(r.status, 201);
    }
  }
  // Empties the log, so the next request is entry 0. The query is recorded without its question
  // mark, and Param picks a single value out of it.
  server_.ClearRequests();
  Do("GET", "/api/v1/nodes?limit=5");
  log = server_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, "limit=5");
  EXPECT_EQ(log[0].Param("limit"), "5");
}

TEST_F(FakeKubeAPIServerTest, RawAnswersAreSentByteForByteBeforeAuthentication) {
  // The last byte alone is not valid UTF-8, so the text can only survive if the server passes it
  // on untouched, without going through JSON.
  const std::string latin1("Bad gateway \xe9", 13);
  server_.SetRawAnswer("GET", "/api/v1/nodes", 502, latin1);
  // The explicit length is needed because the first byte is zero, where building a string from a
  // plain literal would stop. The final 2 is the number of requests the rule answers; the rule
  // above has no such number and goes on answering.
  server_.SetRawAnswer("*", "/apis/apps/*", 503, std::string("\x00\xff", 2), "application/octet-stream", 2);
  // A raw answer takes precedence over an injected failure of the same path.
  server_.InjectFailure("GET", "/api/v1/nodes", 1, 500, "InternalError", "never seen");

  auto anonymous = Client("")->Get("/api/v1/nodes");  // no token: the gateway answers all the same
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 502);
  EXPECT_EQ(anonymous->body, latin1);
  EXPECT_EQ(anonymous->get_header_value("Content-Type"), "text/plain");
  auto nodes = Do("GET", "/api/v1/nodes");
  EXPECT_EQ(nodes.status, 502);
  EXPECT_EQ(nodes.text, latin1);
  // An exact path does not match its children or query-less neighbours.
  EXPECT_EQ(Do("GET", "/api/v1/nodes/node-0").status, 404);
  // The raw answer is tied to GET, so a create on the very same path reaches the server itself.
  EXPECT_EQ(Do("POST", "/api/v1/nodes", {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", "n"}}}}).status,
            201);

  // A prefix rule with a count: any method, twice, then the server itself.
  EXPECT_EQ(Do("GET", "/apis/apps/v1").text, std::string("\x00\xff", 2));
  EXPECT_EQ(Do("DELETE", "/apis/apps/v1/namespaces/default/deployments/x").status, 503);
  EXPECT_EQ(Do("GET", "/apis/apps/v1").status, 200);

  auto log = server_.Requests();
  // Raw answers are logged like any others: four requests concern nodes and three concern apps.
  // Index 5 is the DELETE, the second and last use of the prefix rule.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].status, 502);
  EXPECT_EQ(log[5].status, 503);

  // The raw answer for nodes has no count and would never run out, so the 200 that follows depends
  // on this call dropping it.
  server_.ClearFaults();
  EXPECT_EQ(Do("GET", "/api/v1/nodes").status, 200);
}

TEST_F(FakeKubeAPIServerTest, EventsWithAnEventTimeHoldAtMost1024BytesOfMessage) {
  // The eventTime field decides whether the length limit applies, so the flag switches the rule on
  // and off while the rest of the event stays the same.
  auto event = [](const std::string& name, size_t message_bytes, bool event_time) {
    json ev = {{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", {{"name", name}, {"namespace", "default"}}},
               {"involvedObject", {{"kind", "job"}, {"namespace", "default"}, {"name", "p"}}},
               {"reason", "Failure"},
               {"message", std::string(message_bytes, 'm')},
               {"type", "Warning"},
               {"action", "None"},
               {"reportingComponent", "zorn-bootstrapper"},
               {"reportingInstance", "main"}};
    if (event_time) ev["eventTime"] = "2026-06-16T08:00:00.000000Z";
    return ev;
  };
  // The extra pair of braces around the cause makes causes an array holding one object. Without
  // it, the list rules of the JSON library would build a plain object and the comparison would
  // fail.
  auto invalid = [](const std::string& name) {
    return Failure(422, "Invalid", "Event \"" + name + "\" is invalid: message: Too long: may not be longer than 1024",
                   {{"name", name},
                    {"kind", "Event"},
                    {"causes",
                     {{{"reason", "FieldValueTooLong"},
                       {"message", "Too long: may not be longer than 1024"},
                       {"field", "message"}}}}});
  };
  const std::string events = "/api/v1/namespaces/default/events";

  EXPECT_EQ(Do("POST", events, event("at-limit", 1024, true)).status, 201);
  auto refused = Do("POST", events, event("over", 1025, true));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, invalid("over"));
  // The refusal must come before anything is stored.
  EXPECT_FALSE(server_.Get({"", "v1", "events"}, "default", "over").has_value());
  // Bytes count, not characters: 342 three-byte characters are 1,026 bytes.
  json wide = event("wide", 0, true);
  std::string text;
  // 341 of these characters are 1,023 bytes and still fit, so 342 is the smallest number that goes
  // over the limit. Counted as characters, it would be far below it.
  for (int i = 0; i < 342; ++i) text += "\xe2\x82\xac";
  wide["message"] = text;
  EXPECT_EQ(Do("POST", events, wide).status, 422);
  // Without an event time the old rules apply: no limit.
  EXPECT_EQ(Do("POST", events, event("legacy", 5000, false)).status, 201);

  // An update is held to the same rule, and so is a create through an update.
  json stored = Do("GET", events + "/at-limit").body;
  // This copy came from a GET, so it carries the event time and the current resourceVersion; the
  // length is the only ground for refusing it.
  stored["message"] = std::string(2000, 'u');
  auto update = Do("PUT", events + "/at-limit", stored);
  EXPECT_EQ(update.status, 422);
  EXPECT_EQ(update.body, invalid("at-limit"));
  EXPECT_EQ(server_.Get({"", "v1", "events"}, "default", "at-limit").value()["message"], std::string(1024, 'm'));
  // No event of this name exists. An update may create an event, so without the check on this path
  // an overlong message could slip in.
  EXPECT_EQ(Do("PUT", events + "/fresh", event("fresh", 1025, true)).status, 422);
  stored["message"] = "short again";
  // Uses the same resourceVersion as the refused update. The 200 shows that a refusal does not
  // move the version on.
  EXPECT_EQ(Do("PUT", events + "/at-limit", stored).status, 200);
}

TEST_F(FakeKubeAPIServerTest, DelayHoldsMatchingRequestsAndEndsAtStop) {
  server_.SetDelay("GET", "/version", std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  // A request for another path must return in less than the delay, which shows that the rule holds
  // only what it matches.
  EXPECT_EQ(Do("GET", "/api").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do("GET", "/version").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  server_.SetDelay("GET", "/api/v1/nodes", std::chrono::seconds(60));
  // Runs on its own thread because the reply is held. Do makes its own client, so the threads
  // share no connection, and that client's read timeout of 10 seconds is longer than the 5 allowed
  // below: a timeout on the client side cannot pass for a prompt stop.
  auto held = std::async(std::launch::async, [&] { return Do("GET", "/api/v1/nodes").status; });
  // Wait until the held request has arrived, then stop the server under it.
  for (int i = 0; i < 200 && server_.Requests().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Stopping answers the held request with 503. Had the connection just been dropped, Do would
  // have returned 0.
  EXPECT_EQ(held.get(), 503);
}

TEST_F(FakeKubeAPIServerTest, DelayOfTheNthMatchingRequestsHoldsOnlyThose) {
  // Must stay well above an ordinary round trip, including a new TLS connection, because the
  // elapsed time is all that tells a held request from a quick one.
  constexpr auto kDelay = std::chrono::milliseconds(200);
  struct Case {
    int nth;
    int times;
    std::vector<bool> held;  // of four matching requests in a row
  };
  // The delay starts at request nth and covers times requests, where 0 means without end. So {2,
  // 1} holds only the second, {2, 0} the second and all later ones, and {3, 2} the third and
  // fourth.
  const Case cases[] = {
      {1, 0, {true, true, true, true}},
      {2, 1, {false, true, false, false}},
      {2, 0, {false, true, true, true}},
      {3, 2, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("nth " + std::to_string(c.nth) + ", times " + std::to_string(c.times));
    // Removes the rule of the previous row, so that only the new rule is at work and its count
    // starts from zero.
    server_.ClearFaults();
    server_.SetDelay("GET", "/version", kDelay, c.nth, c.times);
    std::vector<bool> held;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Do("GET", "/api").status, 200);  // another path counts nothing
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Do("GET", "/version").status, 200);
      held.push_back(std::chrono::steady_clock::now() - start >= kDelay);
    }
    EXPECT_EQ(held, c.held);
  }
}

TEST_F(FakeKubeAPIServerTest, CustomResourceDefinitionsServeTheirKinds) {
  json crd = json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "agents.clusters.zorn.dev"},
    "spec": {"group": "clusters.zorn.dev", "scope": "Namespaced",
             "names": {"plural": "agents", "singular": "agent", "kind": "Agent", "listKind": "AgentList"},
             "versions": [{"name": "v1alpha1", "served": true, "storage": true}]}})");
  const std::string crs = "/apis/clusters.zorn.dev/v1alpha1/namespaces/default/agents";
  json agent = {{"apiVersion", "clusters.zorn.dev/v1alpha1"},
                {"kind", "Agent"},
                {"metadata", {{"name", "a1"}}},
                {"spec", {{"namespace", "zorn"}}}};
  // Before the definition exists its path is unknown. The same request is repeated after the
  // definition is created and again once it is established, so the three answers trace when the
  // kind becomes available.
  EXPECT_EQ(Do("POST", crs, agent).status, 404);

  auto created = Do("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd);
  ASSERT_EQ(created.status, 201) << created.text;
  // As on a real server, a new definition is Established, and its kind served, a moment later.
  ASSERT_EQ(created.body["status"]["conditions"].size(), 1u);
  EXPECT_EQ(created.body["status"]["conditions"][0]["type"], "NamesAccepted");
  EXPECT_EQ(Do("GET", "/apis/clusters.zorn.dev/v1alpha1").status, 404);
  EXPECT_EQ(Do("POST", crs, agent).status, 404);
  json established;
  // Polls for up to 100 times 20 ms, about two seconds, and stops as soon as the condition is
  // true. Polling keeps the test free of any assumption about how long the server takes.
  for (int i = 0; i < 100 && established.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = Do("GET", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/agents.clusters.zorn.dev");
    for (const auto& c : now.body["status"]["conditions"]) {
      if (c["type"] == "Established" && c["status"] == "True") established = c;
    }
  }
  ASSERT_FALSE(established.is_null()) << "never established";
  auto group = Do("GET", "/apis/clusters.zorn.dev/v1alpha1");
  ASSERT_EQ(group.status, 200);
  EXPECT_EQ(group.body["resources"][0]["kind"], "Agent");

  ASSERT_EQ(Do("POST", crs, agent).status, 201);
  // The agent object has no resourceVersion. Custom resources refuse such an update, whereas the
  // config map test shows a built-in kind accepting it.
  auto unconditional = Do("PUT", crs + "/a1", agent);
  EXPECT_EQ(unconditional.status, 422);
  EXPECT_EQ(unconditional.body["message"],
            "Agent \"a1\" is invalid: metadata.resourceVersion: Invalid value: 0x0: must be "
            "specified for an update");
  auto list = Do("GET", crs);
  EXPECT_EQ(list.body["kind"], "AgentList");
  EXPECT_EQ(list.body["items"][0]["kind"], "Agent");  // custom resources keep theirs

  EXPECT_EQ(Do("DELETE",
               "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/"
               "agents.clusters.zorn.dev")
                .status,
            200);
  // Deleting the definition takes the served path away at once, though an agent is still stored
  // under it, and the group vanishes with its only definition.
  EXPECT_EQ(Do("GET", crs).status, 404);
  EXPECT_EQ(Do("GET", "/apis/clusters.zorn.dev").status, 404);
}

TEST_F(FakeKubeAPIServerTest, TablesForHumanReadableListings) {
  // Neither object has a timestamp, and each one sets just the fields from which the cells below
  // are worked out.
  ASSERT_TRUE(server_
                  .Seed(json::parse(R"({"apiVersion": "v1", "kind": "List", "items": [
    {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "n1",
       "labels": {"node-role.kubernetes.io/control-plane": ""}},
     "spec": {"unschedulable": true},
     "status": {"conditions": [{"type": "Ready", "status": "True"}],
                "nodeInfo": {"kubeletVersion": "v1.30.4"}}},
    {"apiVersion": "v1", "kind": "Event", "metadata": {"name": "PreFlightRun", "namespace": "default"},
     "involvedObject": {"kind": "job", "name": "pod-1"}, "type": "Warning", "reason": "Failure",
     "message": "boom", "count": 3}]})"))
                  .ok());
  // Asks for a table first and plain JSON second. The version in the type decides the apiVersion
  // of the answer: v1 here, v1beta1 in the events request.
  const std::string table = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  auto nodes = Do("GET", "/api/v1/nodes", nullptr, table);
  ASSERT_EQ(nodes.body["kind"], "Table");
  EXPECT_EQ(nodes.body["apiVersion"], "meta.k8s.io/v1");
  std::vector<std::string> columns;
  for (const json& c : nodes.body["columnDefinitions"]) columns.push_back(c["name"]);
  EXPECT_EQ(columns, (std::vector<std::string>{"Name", "Status", "Roles", "Age", "Version"}));
  json cells = nodes.body["rows"][0]["cells"];
  EXPECT_EQ(cells[0], "n1");
  // Joins two sources: the Ready condition in the status and the unschedulable flag in the spec.
  // The role in the next cell is the part of the label key after the slash.
  EXPECT_EQ(cells[1], "Ready,SchedulingDisabled");
  EXPECT_EQ(cells[2], "control-plane");
  EXPECT_EQ(cells[4], "v1.30.4");
  EXPECT_EQ(nodes.body["rows"][0]["object"]["kind"], "PartialObjectMetadata");

  auto events =
      Do("GET", "/api/v1/namespaces/default/events", nullptr, "application/json;as=Table;v=v1beta1;g=meta.k8s.io");
  EXPECT_EQ(events.body["apiVersion"], "meta.k8s.io/v1beta1");
  cells = events.body["rows"][0]["cells"];
  // The event gives a count of 3 but no times, so both ages read as unknown. The object cell
  // further on joins the kind and name of the involved object with a slash.
  EXPECT_EQ(cells[0], "<unknown> (x3 over <unknown>)");
  EXPECT_EQ(cells[1], "Warning");
  EXPECT_EQ(cells[3], "job/pod-1");
  EXPECT_EQ(cells[4], "boom");
}

TEST(HumanDurationTest, MatchesKubectlAges) {
  using std::chrono::seconds;
  // The rows sit at the points where the unit changes. Seconds last up to 119, then 200 seconds
  // are 3m20s, while from ten minutes on the seconds are dropped. One second short of three hours
  // is still 179m. 50 hours become 2d2h, and 800 days are two years of 365 days plus 70, or 2y70d.
  // A second part that is zero is left out, as in 2m.
  const std::vector<std::pair<long, std::string>> cases = {{-5, "<invalid>"},
                                                           {-1, "0s"},
                                                           {0, "0s"},
                                                           {119, "119s"},
                                                           {120, "2m"},
                                                           {200, "3m20s"},
                                                           {600, "10m"},
                                                           {3 * 3600 - 1, "179m"},
                                                           {3 * 3600, "3h"},
                                                           {5 * 3600 + 60, "5h1m"},
                                                           {30 * 3600, "30h"},
                                                           {50 * 3600, "2d2h"},
                                                           {9 * 86400, "9d"},
                                                           {800 * 86400, "2y70d"},
                                                           {9 * 365 * 86400, "9y"}};
  for (const auto& [secs, want] : cases) EXPECT_EQ(HumanDuration(seconds(secs)), want) << secs;
}

TEST(SeedTest, RejectsUnknownKindsAndUnreadableFiles) {
  // Never started: seeding and reading objects work without a listening server, so data can be put
  // in place before Start.
  FakeKubeAPIServer server;
  auto st = server.Seed({{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "fake API server: no resource for kind \"Widget\" in \"example.com/v1\"");
  st = server.SeedFile("/nonexistent/seed.json");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "fake API server: cannot read /nonexistent/seed.json");
  // A name of the wrong type comes back as an error in the returned status, not as an exception.
  // Only the fixed prefix of the text is compared.
  st = server.Seed({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", 7}}}});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("fake API server: bad seed object: "));
  // A Secret's stringData is stored as Base64 data, as the real server does.
  ASSERT_TRUE(server
                  .Seed(json::parse(R"({"apiVersion": "v1", "kind": "Secret",
      "metadata": {"name": "s", "namespace": "zorn"}, "data": {"a": "YQ=="},
      "stringData": {"token": "abc", "b": ""}})"))
                  .ok());
  auto secret = server.Get({"", "v1", "secrets"}, "zorn", "s");
  ASSERT_TRUE(secret.has_value());
  // The value abc becomes YWJj, while the entry that was already in data is kept as it was, not
  // encoded a second time. The type, absent from the seed, is filled in as Opaque.
  EXPECT_EQ((*secret)["data"], json({{"a", "YQ=="}, {"token", "YWJj"}, {"b", ""}}));
  EXPECT_EQ((*secret)["type"], "Opaque");
  EXPECT_FALSE(secret->contains("stringData"));
  // Seeded objects keep a given resourceVersion and later writes go past it.
  ASSERT_TRUE(
      server
          .Seed(
              {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}, {"resourceVersion", "5000"}}}})
          .ok());
  // The seed names no namespace, and the object is found under default.
  EXPECT_EQ((*server.Get(kConfigMaps, "default", "c"))["metadata"]["resourceVersion"], "5000");
  ASSERT_TRUE(server.Seed({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "d"}}}}).ok());
  // The next write gets 5001, so the counter jumped past the seeded 5000. Without that, later
  // writes could carry lower versions than an object already stored.
  EXPECT_EQ((*server.Get(kConfigMaps, "default", "d"))["metadata"]["resourceVersion"], "5001");
}

}  // namespace
}  // namespace zorn::testfakes
