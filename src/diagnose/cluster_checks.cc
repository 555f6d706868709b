/*
 * Reports how the cluster is reached and whether the API server answered, from results that the
 * caller passes in. DescribeRESTSource first reads the environment to say where the configuration
 * comes from. CheckClusterConfig joins that with the namespace and the loaded configuration, and
 * asks the proxy selector whether the API server's requests would take a proxy and which
 * exemptions are lacking. CheckAPIServer judges the client and the version on their own. Server
 * URLs are redacted before they enter a finding.
 */
#include "diagnose/cluster_checks.h"

#include <sstream>

#include <yaml-cpp/yaml.h>

#include "base/url.h"
#include "diagnose/text.h"
#include "http/proxy_selector.h"

namespace zorn::diagnose {

namespace {

// Empty parts are dropped, so "a::b:" gives a and b, and a list of colons alone gives nothing,
// which makes DescribeRESTSource fall back to the home directory.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ':');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The current context of the first file that names one.
std::string CurrentContext(const base::Environment& env, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    base::FileContent content = env.ReadFile(file);
    if (!content.ok()) continue;
    try {
      YAML::Node doc = YAML::Load(content.text);
      // The map test comes before the lookup because an empty file loads as null and a subscript
      // on a scalar throws. A file with an empty name does not end the search.
      if (doc.IsMap() && doc["current-context"] && doc["current-context"].IsScalar()) {
        std::string name = doc["current-context"].as<std::string>();
        if (!name.empty()) return name;
      }
    } catch (const YAML::Exception&) {
      // The loader reports an unreadable file; the source only names it.
    }
  }
  return "";
}

// Whether requests to `url` go through `proxy` (a proxy that cannot be parsed counts as none here:
// the API server check reports the failing requests).
std::optional<base::URL> ProxyOf(const http::ProxySelector& proxy, const base::URL& url) {
  auto via = proxy.ProxyFor(url);
  // A selector error and a direct connection both come back as nothing, so callers cannot tell
  // them apart.
  if (!via.ok() || !via->has_value()) return std::nullopt;
  return **via;
}

// The NO_PROXY entries that would exempt the API server at `server`: its host, and for the
// in-cluster configuration the Service name suffixes ".svc" and ".cluster.local", each only when
// the list does not exempt it yet.
std::vector<std::string> NoProxyEntries(const http::ProxySelector& proxy, const base::URL& server, bool in_cluster) {
  // The server's own host is listed without a test, since the caller asks for entries after
  // finding that this host goes through the proxy.
  std::vector<std::string> entries = {server.Hostname()};
  if (!in_cluster) return entries;
  const std::string port = server.Port().empty() ? "443" : server.Port();
  const std::pair<const char*, const char*> service_names[] = {
      {".svc", "kubernetes.default.svc"}, {".cluster.local", "kubernetes.default.svc.cluster.local"}};
  for (const auto& [suffix, name] : service_names) {
    base::URL service = server;
    service.host = base::JoinHostPort(name, port);
    // Each suffix is probed with a Service name put in place of the server's host. If
    // kubernetes.default.svc already goes direct and the longer name does not, the result is the
    // host and ".cluster.local".
    if (ProxyOf(proxy, service)) entries.emplace_back(suffix);
  }
  return entries;
}

}  // namespace

RESTSource DescribeRESTSource(const base::Environment& env) {
  RESTSource source;
  // The lower-case name is reported just when the upper-case variable is empty and the lower-case
  // one is not; with neither set, the default name stays.
  if (env.GetOrEmpty("HTTPS_PROXY").empty() && !env.GetOrEmpty("https_proxy").empty()) {
    source.https_proxy_variable = "https_proxy";
  }
  if (env.GetOrEmpty("HTTP_PROXY").empty() && !env.GetOrEmpty("http_proxy").empty()) {
    source.http_proxy_variable = "http_proxy";
  }
  const std::string kubeconfig = env.GetOrEmpty("KUBECONFIG");
  // A KUBECONFIG that is set rules out the in-cluster configuration, even inside a Pod. On this
  // return `files` and `context` stay empty.
  if (kubeconfig.empty() && kube::InClusterConfig(env).ok()) {
    source.in_cluster = true;
    return source;
  }
  source.files = SplitList(kubeconfig);
  if (source.files.empty()) {
    std::string home = env.GetOrEmpty("HOME");
    // UserHome is asked when HOME is empty. If that fails too, the path becomes "/.kube/config".
    if (home.empty()) {
      auto h = env.UserHome();
      if (h.ok()) home = *h;
    }
    source.files.push_back(home + "/.kube/config");
  }
  source.context = CurrentContext(env, source.files);
  return source;
}

Check CheckClusterConfig(const base::Result<std::string>& pod_namespace, const RESTSource& source,
                         const base::Result<std::shared_ptr<kube::RESTConfig>>& config) {
  constexpr const char* kID = "cluster.config";
  constexpr const char* kTitle = "Cluster configuration";
  // Both results are tested before they are dereferenced below, the namespace first, so when both
  // failed the finding names the namespace.
  if (!pod_namespace.ok()) {
    return Check::Fail(kID, kTitle, "no Pod namespace: " + pod_namespace.error().Text(),
                       "set POD_NAMESPACE (the Job sets it from metadata.namespace) or run in a Pod");
  }
  std::string where = source.in_cluster ? "in-cluster configuration"
                                        : "kubeconfig " + JoinText(source.files, ":") +
                                              (source.context.empty() ? "" : " (context " + source.context + ")");
  if (!config.ok()) {
    return Check::Fail(kID, kTitle, "namespace " + *pod_namespace + ", " + where + ": " + config.error().Text(),
                       source.in_cluster ? "check the ServiceAccount token mount of the Pod"
                                         : "point KUBECONFIG at a readable kubeconfig whose current context "
                                           "reaches the cluster, or run in a Pod of the cluster");
  }
  // A kubeconfig's server URL may carry a password: it is shown redacted wherever it appears.
  const std::string server = base::RedactURL((*config)->host);
  const std::string finding = "namespace " + *pod_namespace + ", " + where + ", server " + server;
  Check check = Check::Pass(kID, kTitle, finding);
  auto url = base::ParseURL((*config)->host);
  // Without a proxy selector, or with a host that does not parse as a URL, the proxy question is
  // left out and the check stays a pass.
  if ((*config)->proxy && url.ok()) {
    if (auto via = ProxyOf(*(*config)->proxy, *url)) {
      // The scheme of the server's URL decides which variable to name, as http and https requests
      // read different ones.
      const std::string variable = url->scheme == "http" ? source.http_proxy_variable : source.https_proxy_variable;
      const std::vector<std::string> entries = NoProxyEntries(*(*config)->proxy, *url, source.in_cluster);
      check = Check::Warn(kID, kTitle,
                          finding + " through the proxy " + via->Redacted() + " (" + variable +
                              "): NO_PROXY does not exempt " + url->Hostname(),
                          "add " + JoinText(entries, ",") +
                              " to NO_PROXY (and no_proxy) in the Pod's environment, so that the API server is "
                              "reached directly");
      // These details have to follow the assignment above, which replaces the whole check. The
      // common ones are added after the branch, so a pass and a warning both carry them.
      check.With("proxy", via->Redacted()).With("no_proxy_add", JoinText(entries, ","));
    }
  }
  check.With("namespace", *pod_namespace).With("server", server);
  check.With("source", source.in_cluster ? "in-cluster" : "kubeconfig");
  if (!source.in_cluster) check.With("kubeconfig", JoinText(source.files, ":")).With("context", source.context);
  return check;
}

Check CheckAPIServer(const std::string& server, const base::Result<std::shared_ptr<kube::Interface>>& client,
                     const base::Result<kube::VersionInfo>& version) {
  const std::string host = base::RedactURL(server);
  constexpr const char* kID = "cluster.api";
  constexpr const char* kTitle = "API server";
  constexpr const char* kFix =
      "make the API server reachable from the Pod (network policy, proxy variables) and check its credentials";
  // A client that could not be made is reported before the version is looked at, so the finding
  // names discovery as the step that failed.
  if (!client.ok()) return Check::Fail(kID, kTitle, "discovery of " + host + " failed: " + client.error().Text(), kFix);
  if (!version.ok()) {
    return Check::Fail(kID, kTitle, "version of " + host + " unreadable: " + version.error().Text(), kFix);
  }
  Check check = Check::Pass(kID, kTitle, "version " + version->git_version + ", discovery read");
  check.With("version", version->git_version);
  return check;
}

}  // namespace zorn::diagnose
