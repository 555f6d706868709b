/*
 * Turns the attach manifest into Kubernetes objects and creates them one after another.
 * ApplyManifestInCluster first has PrepareManifest do the part that creates nothing: read the pull
 * Secret, render and split the text through ParseManifest, bind the Secret to ServiceAccounts and
 * mark objects whose kind an earlier definition introduces. Only then does CreateWhenServed get
 * the objects, in manifest order, so a manifest that fails to decode leaves the cluster unchanged.
 */
#include "bootstrapper/cluster/agent_manifest.h"

#include <set>
#include <utility>

#include "base/error.h"
#include "base/status_macros.h"
#include "base/strings.h"
#include "bootstrapper/cluster/manifest_template.h"
#include "bootstrapper/cluster/yaml_json.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "kube/json_fields.h"
#include "kube/scheme.h"

namespace zorn::bootstrapper::cluster {

namespace {

using kube::StringField;
using nlohmann::json;

// The API group of an object's apiVersion ("" for the core group).
std::string GroupOf(const json& object) { return kube::ParseGroupVersion(StringField(object, "apiVersion")).group; }

// "group/Kind" of an object.
std::string KindKey(const json& object) { return GroupOf(object) + "/" + StringField(object, "kind"); }

// "group/Kind" of the resources a CustomResourceDefinition defines; empty for any other object.
std::string DefinedKindKey(const json& object) {
  if (GroupOf(object) != "apiextensions.k8s.io" || StringField(object, "kind") != "CustomResourceDefinition") {
    return "";
  }
  const json spec = object.value("spec", json::object());
  if (!spec.is_object()) return "";
  const json names = spec.value("names", json::object());
  const std::string kind = StringField(names, "kind");
  if (kind.empty()) return "";
  // Has the same form as KindKey, because PrepareManifest looks up one in a set of the other:
  // group "demo" and kind "Widget" give "demo/Widget". The version is left out, so objects of
  // different versions match the same definition.
  return StringField(spec, "group") + "/" + kind;
}

}  // namespace

std::string GroupVersionKindString(const json& object) {
  const kube::GroupVersion gv = kube::ParseGroupVersion(StringField(object, "apiVersion"));
  return gv.group + "/" + gv.version + ", Kind=" + StringField(object, "kind");
}

base::Result<std::vector<json>> ParseManifest(std::string_view manifest, const std::string& ns) {
  ZORN_ASSIGN_OR_RETURN(auto tmpl, TextTemplate::Parse("manifest", manifest), "template parse");
  TemplateData data{"cluster.templateData", {{"Namespace", ns}}};
  ZORN_ASSIGN_OR_RETURN(auto rendered, tmpl.Execute(data), "template execute");

  std::vector<json> objects;
  std::string_view rest = rendered;
  while (true) {
    // The newline is part of the separator, so dashes inside a line do not cut, nor does a "---"
    // at the very start of the text, which stays in the first section. In "a: 1\n---\nb: 2" the
    // cut is at 4 and the rest resumes at 8.
    const size_t cut = rest.find("\n---");
    std::string_view section = rest.substr(0, cut);
    // Blank sections, such as the one after a trailing separator, yield no object rather than
    // going to the decoder.
    if (!base::TrimSpace(section).empty()) {
      ZORN_ASSIGN_OR_RETURN(auto doc, YAMLToJSON(section), "failed to convert k8s yaml to json");
      ZORN_ASSIGN_OR_RETURN(auto obj, DecodeUnstructured(doc), "failed to unmarshall k8s json");
      objects.push_back(std::move(obj));
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 4);
  }
  return objects;
}

base::Status BindZornImagePullSecretToSA(json* service_account, const std::string& secret_name) {
  if (service_account == nullptr || service_account->is_null()) return base::Error("received nil object");
  json list = json::array();
  if (service_account->is_object()) {
    auto it = service_account->find("imagePullSecrets");
    if (it != service_account->end() && !it->is_null()) {
      // Returns before anything is written back, so the ServiceAccount is unchanged when its list
      // has another type. A missing or null list counts as empty.
      if (!it->is_array()) return base::Error("failed to get image pull secrets");
      list = *it;
    }
  } else {
    return base::Error("failed to get image pull secrets");
  }
  list.push_back(json{{"name", secret_name}});
  (*service_account)["imagePullSecrets"] = std::move(list);
  return base::Ok();
}

namespace {

// The log entry of one object: its group, version and kind, namespace and name.
logconfig::Logger ObjectLog(const logconfig::Logger& log, const json& obj) {
  const json& meta = obj.contains("metadata") ? obj["metadata"] : json();
  return log.WithField("gvk", GroupVersionKindString(obj))
      .WithField("namespace", StringField(meta, "namespace"))
      .WithField("name", StringField(meta, "name"));
}

}  // namespace

base::Result<std::vector<ManifestObject>> PrepareManifest(
    const base::Context& ctx, kube::Interface& client, const framework::imageregistry::ImagePullSecretConfig& identity,
    const std::string& manifest, const std::string& ns, const logconfig::Logger& log) {
  if (manifest.empty()) return base::Error("empty manifest data");

  // Read before the manifest is parsed, so a failed read ends the preparation first. The result
  // only decides whether to bind; the name bound comes from identity.
  ZORN_ASSIGN_OR_RETURN(auto pull, framework::imageregistry::GetImagePullConfig(ctx, client, identity),
                        "get image pull config");

  ZORN_ASSIGN_OR_RETURN(auto objects, ParseManifest(manifest, ns), "convert manifest to unstructured objects");

  std::vector<ManifestObject> prepared;
  std::set<std::string> defined;  // the kinds of the definitions so far
  for (json& obj : objects) {
    if (pull.IsAuthenticated() && StringField(obj, "kind") == "ServiceAccount") {
      const logconfig::Logger entry = ObjectLog(log, obj);
      const std::string sa_namespace = obj.contains("metadata") ? StringField(obj["metadata"], "namespace") : "";
      // Only warns: the binding below is still made. A ServiceAccount without a namespace in its
      // metadata compares as the empty string; ns is not filled in for it.
      if (sa_namespace != identity.namespace_) {
        entry.Warn(
            base::Sprintf("image pull secret %s is in namespace %s, the service account in namespace %s: a "
                          "service account can only use secrets of its own namespace",
                          identity.name.c_str(), identity.namespace_.c_str(), sa_namespace.c_str()));
      }
      if (auto st = BindZornImagePullSecretToSA(&obj, identity.name); !st.ok()) {
        entry.WithError(st.error()).Error("failed to bind image pull secret to service account");
        return st.error().Wrapped("failed to bind image pull secret to service account");
      }
    }
    // Looked up before this object's own key goes in and before obj is moved out. With the
    // definition of Widget first and a Widget second, the second is marked; in the reverse order
    // neither is, and the Widget's create gets no retries.
    const bool defined_earlier = defined.count(KindKey(obj)) > 0;
    if (const std::string key = DefinedKindKey(obj); !key.empty()) defined.insert(key);
    prepared.push_back({std::move(obj), defined_earlier});
  }
  return prepared;
}

KubeManifestClient::KubeManifestClient(std::shared_ptr<kube::Interface> client, logconfig::Logger log,
                                       IdentitySource identity, DefinitionWait wait)
    : client_(std::move(client)), log_(std::move(log)), identity_(std::move(identity)), wait_(wait) {}

base::Result<json> KubeManifestClient::CreateWhenServed(const base::Context& ctx, const ManifestObject& object,
                                                        const logconfig::Logger& entry) {
  auto res = client_->Create(ctx, object.object);
  if (!object.defined_earlier) return res;
  const auto deadline = base::Clock::now() + wait_.timeout;
  bool waiting = false;
  // Only a missing kind is retried; success or another error leaves at once. With the default 60 s
  // and 250 ms that is at most about 240 retries, and when time runs out the caller gets the last
  // missing-kind error.
  while (!res.ok() && kube::IsNoKindMatch(res.error()) && base::Clock::now() < deadline) {
    if (!waiting) {
      entry.Info("waiting for the kind's custom resource definition to be established");
      waiting = true;
    }
    // A true result means the context ended during the pause, and its error then replaces the one
    // from the create.
    if (ctx.WaitFor(wait_.interval)) return *ctx.Err();
    res = client_->Create(ctx, object.object);
  }
  return res;
}

base::Status KubeManifestClient::ApplyManifestInCluster(const base::Context& ctx, const std::string& manifest,
                                                        const std::string& ns) {
  ZORN_ASSIGN_OR_RETURN(auto objects, PrepareManifest(ctx, *client_, identity_(), manifest, ns, log_));

  // Every earlier object was created or found, so an earlier definition of an object's kind exists.
  int64_t created = 0;
  for (const ManifestObject& obj : objects) {
    const logconfig::Logger entry = ObjectLog(log_, obj.object);
    auto res = CreateWhenServed(ctx, obj, entry);
    if (!res.ok()) {
      entry.WithError(res.error()).Error("failed to create object");
      // An existing object is not counted: with 2 of 5 already there, the summary says "created 3
      // of 5 objects". This also lets a run be repeated after one that stopped halfway, since
      // objects created before a failure are not removed.
      if (kube::IsAlreadyExists(res.error())) continue;
      return res.error().Wrapped("failed to create object");
    }
    ++created;
  }
  log_.Info(base::Sprintf("created %lld of %zu objects", static_cast<long long>(created), objects.size()));
  return base::Ok();
}

std::shared_ptr<ManifestInterface> NewManifestClient(std::shared_ptr<kube::Interface> client, logconfig::Logger log,
                                                     KubeManifestClient::IdentitySource identity) {
  return std::make_shared<KubeManifestClient>(std::move(client), std::move(log), std::move(identity));
}

}  // namespace zorn::bootstrapper::cluster
