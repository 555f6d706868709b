// The rights of deploy/ against the requests of real attach runs: every request the program makes
// (except the creates of the attach manifest's own objects, which the operator grants apart) must
// be allowed by the rules bound to its ServiceAccount or by the default policy's grants to every
// authenticated user (discovery, /version), and every rule must be needed by some request, or be
// listed below with the path that needs it.
#include <set>

#include <gtest/gtest.h>

#include "bootstrapper/cluster/yaml_json.h"
#include "deploy/rendered.h"
#include "e2e/attach/sandbox.h"
#include "fakes/kube/rbac_rules.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;

constexpr const char* kServiceAccount = "zorn-bootstrapper";
// The binding of deploy/manifest-access: the rights for the manifest's objects.
constexpr const char* kManifestBinding = "zorn-bootstrapper-manifest-apply";

// Rights no run below exercises, with the path that needs them ("verb resource name" or
// "verb /url"). Empty while the runs below reach every right.
const std::map<std::string, std::string> kNeededElsewhere = {};

// One request as the authorizer sees it.
struct Attributes {
  std::string verb;
  bool resource = false;
  std::string group, kind, ns, name;  // `kind` is the resource (with "/subresource")
  std::string path;                   // non-resource requests
  std::string Text() const {
    if (!resource) return verb + " " + path;
    return verb + " " + (group.empty() ? "" : group + "/") + kind + (ns.empty() ? "" : " in " + ns) +
           (name.empty() ? "" : " named " + name);
  }
};

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  for (std::string s; std::getline(ss, s, '/');) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

Attributes Attribute(const testfakes::RecordedRequest& r) {
  Attributes a;
  auto seg = Segments(r.path);
  size_t rest = 0;
  if (seg.size() > 2 && seg[0] == "api") {
    rest = 2;
  } else if (seg.size() > 3 && seg[0] == "apis") {
    a.group = seg[1];
    rest = 3;
  }
  if (rest == 0) {
    a.path = r.path;
    a.verb = r.method == "GET" ? "get" : r.method;
    return a;
  }
  a.resource = true;
  std::vector<std::string> s(seg.begin() + static_cast<std::ptrdiff_t>(rest), seg.end());
  if (s[0] == "namespaces" && s.size() > 2) {
    a.ns = s[1];
    s.erase(s.begin(), s.begin() + 2);
  }
  a.kind = s[0];
  if (s.size() > 1) a.name = s[1];
  if (s.size() > 2) a.kind += "/" + s[2];
  if (r.method == "GET") {
    a.verb = a.name.empty() ? (r.Param("watch") == "true" ? "watch" : "list") : "get";
  } else if (r.method == "POST") {
    a.verb = "create";
  } else if (r.method == "PUT") {
    a.verb = "update";
  } else if (r.method == "PATCH") {
    a.verb = "patch";
  } else if (r.method == "DELETE") {
    a.verb = a.name.empty() ? "deletecollection" : "delete";
  }
  return a;
}

// One verb on one resource (and name) of one rule, or one verb on one non-resource URL.
struct Right {
  std::string source;  // "Role zorn-system/zorn-bootstrapper"
  std::string ns;      // where it applies; empty: every namespace and the cluster scope
  std::string verb;
  bool resource = false;
  std::string group, kind, name, path;
  std::string Text() const { return verb + " " + (resource ? kind + (name.empty() ? "" : " " + name) : path); }
  bool Allows(const Attributes& a) const {
    if (a.resource != resource || a.verb != verb) return false;
    if (!resource) return a.path == path;
    if (a.group != group || a.kind != kind) return false;
    if (!ns.empty() && a.ns != ns) return false;  // a Role grants nothing outside its namespace
    return name.empty() || a.name == name;
  }
};

std::vector<std::string> Strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key)) {
    for (const auto& v : j[key]) out.push_back(v);
  }
  return out;
}

// The rights bound to the program's ServiceAccount in the rendered objects.
std::vector<Right> BoundRights(const std::vector<json>& objects) {
  std::map<std::string, const json*> roles;  // "Role ns/name" or "ClusterRole name"
  for (const auto& o : objects) {
    std::string ns = o["metadata"].value("namespace", "");
    if (o["kind"] == "Role") roles["Role " + ns + "/" + o["metadata"]["name"].get<std::string>()] = &o;
    if (o["kind"] == "ClusterRole") roles["ClusterRole " + o["metadata"]["name"].get<std::string>()] = &o;
  }
  std::vector<Right> rights;
  for (const auto& b : objects) {
    if (b["kind"] != "RoleBinding" && b["kind"] != "ClusterRoleBinding") continue;
    bool ours = false;
    for (const auto& s : b["subjects"]) ours |= s["kind"] == "ServiceAccount" && s["name"] == kServiceAccount;
    if (!ours) continue;
    const std::string ns = b["metadata"].value("namespace", "");
    const std::string ref = b["roleRef"]["kind"].get<std::string>() + " " +
                            (b["roleRef"]["kind"] == "Role" ? ns + "/" : "") + b["roleRef"]["name"].get<std::string>();
    if (b["metadata"]["name"] == kManifestBinding) continue;
    EXPECT_TRUE(roles.count(ref)) << b["metadata"]["name"] << " binds " << ref << ", which deploy/ does not define";
    if (!roles.count(ref)) continue;
    for (const auto& rule : (*roles[ref])["rules"]) {
      for (const auto& verb : Strings(rule, "verbs")) {
        for (const auto& url : Strings(rule, "nonResourceURLs")) {
          rights.push_back({ref, ns, verb, false, "", "", "", url});
        }
        for (const auto& group : Strings(rule, "apiGroups")) {
          for (const auto& kind : Strings(rule, "resources")) {
            auto names = Strings(rule, "resourceNames");
            if (names.empty()) names.push_back("");
            for (const auto& name : names) rights.push_back({ref, ns, verb, true, group, kind, name, ""});
          }
        }
      }
    }
  }
  return rights;
}

// "Kind name" of each object of the attach manifest the fake service serves.
std::set<std::string> ManifestObjects() {
  std::set<std::string> out;
  std::string text = "\n" + DemoManifest();
  for (size_t at = 0; (at = text.find("{{.Namespace}}")) != std::string::npos;) text.replace(at, 14, kNamespace);
  for (size_t pos = 0; pos != std::string::npos;) {
    size_t next = text.find("\n---\n", pos);
    auto doc = bootstrapper::cluster::YAMLToJSON(text.substr(pos, next == std::string::npos ? next : next - pos));
    EXPECT_TRUE(doc.ok());
    if (doc.ok() && !doc->is_null())
      out.insert((*doc)["kind"].get<std::string>() + " " + (*doc)["metadata"]["name"].get<std::string>());
    pos = next == std::string::npos ? next : next + 4;
  }
  return out;
}

struct RunCase {
  std::string name;
  bool registry = false;             // a registry URL in stack-config and artifacts at the service
  bool aggregated_discovery = true;  // false: a server that serves only the legacy discovery documents
  bool retried = false;              // the Events of an earlier attempt of the Job are there
};

TEST(RBACCoverageTest, DeployGrantsExactlyWhatAttachRunsRequest) {
  if (FindKubectl().empty()) GTEST_SKIP() << "kubectl is not installed; deploy/ is not rendered";
  auto objects = RenderDeploy();
  ASSERT_TRUE(objects.ok()) << objects.error().Text();
  const auto rights = BoundRights(*objects);
  ASSERT_FALSE(rights.empty());
  for (const auto& r : rights) {
    EXPECT_EQ((r.verb + r.group + r.kind + r.name + r.path).find('*'), std::string::npos)
        << r.source << ": " << r.Text();
  }
  const auto manifest = ManifestObjects();
  ASSERT_EQ(manifest.size(), 2u);

  std::set<std::string> used;
  for (const RunCase& c : std::vector<RunCase>{{"without registry", false, true, false},
                                               {"with registry", true, true, false},
                                               {"legacy discovery", false, false, false},
                                               {"retried with registry", true, true, true}}) {
    SCOPED_TRACE(c.name);
    testfakes::FakeKubeAPIServer::Options ko;
    ko.aggregated_discovery = c.aggregated_discovery;
    Sandbox sb(ko);
    ASSERT_TRUE(sb.ok()) << sb.error();
    if (c.registry) {
      // Nothing listens there: the check fails, which only warns, after reading what it needs.
      sb.SetStackConfig({{"cluster_name", "workload-1"}, {"image_registry_url", "127.0.0.1:9"}});
      yarrow::agent::v1alpha1::agentartifacts::ListAgentArtifactsResponse artifacts;
      auto* ext = artifacts.add_extensions();
      ext->set_extension_name("agent-updater");
      auto* ref = ext->add_references();
      ref->set_repository_path("zorn/agent-updater");
      ref->set_tag("v1.4.2");
      sb.mgmt().SetArtifacts(artifacts);
    }
    if (c.retried) {
      for (const char* stage :
           {"PreFlightRun", "ListAgentArtifacts", "CheckAgentImagesOnRegistry", "ReadyToAttach", "AttachCluster"}) {
        ASSERT_TRUE(sb.kube()
                        .Seed({{"apiVersion", "v1"},
                               {"kind", "Event"},
                               {"metadata", {{"name", stage}, {"namespace", kNamespace}}},
                               {"involvedObject", {{"kind", "job"}, {"namespace", kNamespace}, {"name", kPodName}}},
                               {"reason", "Success"},
                               {"message", "an earlier attempt"},
                               {"type", "Normal"},
                               {"count", 1}})
                        .ok());
      }
    }
    auto run = sb.Run();
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    if (c.retried) {
      EXPECT_EQ(sb.Events()["AttachCluster"]["count"], 2);
    }
    EXPECT_EQ(sb.Events().count("CheckAgentImagesOnRegistry"), c.registry ? 1u : 0u);

    int manifest_creates = 0;
    for (const auto& req : sb.kube().Requests()) {
      if (req.method == "POST") {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_discarded() && manifest.count(body.value("kind", "") + " " + body["metadata"].value("name", ""))) {
          ++manifest_creates;
          continue;
        }
      }
      Attributes a = Attribute(req);
      if (!a.resource) {
        AccessRequest q;
        q.non_resource = true;
        q.verb = a.verb;
        q.path = a.path;
        bool by_default = false;
        for (const auto& rule : DefaultAuthenticatedRules()) by_default = by_default || RuleAllows(rule, q);
        if (by_default) continue;
      }
      bool allowed = false;
      for (const auto& r : rights) {
        if (!r.Allows(a)) continue;
        allowed = true;
        used.insert(r.source + ": " + r.Text());
      }
      EXPECT_TRUE(allowed) << "not allowed by deploy/: " << a.Text() << " (" << req.method << " " << req.path << ")";
    }
    EXPECT_EQ(manifest_creates, 2);
  }

  for (const auto& r : rights) {
    const std::string key = r.source + ": " + r.Text();
    if (used.count(key)) {
      EXPECT_FALSE(kNeededElsewhere.count(r.Text())) << "listed as needed elsewhere but requested: " << r.Text();
    } else {
      EXPECT_TRUE(kNeededElsewhere.count(r.Text())) << "granted but never requested: " << key;
    }
  }
}

}  // namespace
}  // namespace zorn::testfakes
