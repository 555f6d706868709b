#include "kube/rest_config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kube/base64.h"

namespace zorn::kube {

namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return base::Errorf("open %s: %s", path.c_str(), std::strerror(err));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// A path of a kubeconfig file is relative to the folder of that file.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

// One kubeconfig file's named entries, kept with the folder of the file they came from.
struct Entry {
  YAML::Node node;
  std::string dir;
};

struct Merged {
  std::string currentContext;
  std::map<std::string, Entry> clusters, users, contexts;
};

std::string Str(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || !v.IsScalar()) return std::string();
  return v.as<std::string>();
}

bool Bool(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || !v.IsScalar()) return false;
  return v.as<bool>();
}

base::Status MergeFile(const std::string& path, const std::string& text, Merged* m) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return base::Ok();
    if (!root.IsMap()) return base::Errorf("error loading config file \"%s\": not a kubeconfig document", path.c_str());
    std::string dir = DirOf(path);
    if (m->currentContext.empty()) m->currentContext = Str(root, "current-context");
    auto collect = [&](const char* list, const char* member, std::map<std::string, Entry>* into) {
      const YAML::Node items = root[list];
      if (!items || !items.IsSequence()) return;
      for (const auto& item : items) {
        std::string name = Str(item, "name");
        if (name.empty() || into->count(name)) continue;  // the first file wins
        into->emplace(name, Entry{item[member] ? item[member] : YAML::Node(YAML::NodeType::Map), dir});
      }
    };
    collect("clusters", "cluster", &m->clusters);
    collect("users", "user", &m->users);
    collect("contexts", "context", &m->contexts);
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Errorf("error loading config file \"%s\": %s", path.c_str(), e.what());
  }
}

// `<field>-data` (Base64) wins over the file named by `<field>`.
base::Result<std::string> DataOrFile(const Entry& e, const char* dataKey, const char* fileKey, const char* what) {
  std::string data = Str(e.node, dataKey);
  if (!data.empty()) {
    auto decoded = Base64Decode(data);
    if (!decoded) return base::Errorf("invalid %s: illegal base64 data", dataKey);
    return *decoded;
  }
  std::string file = Str(e.node, fileKey);
  if (file.empty()) return std::string();
  auto content = ReadFile(Resolve(e.dir, file));
  if (!content.ok()) return content.error().Wrapped(base::Sprintf("unable to read %s", what));
  return content.value();
}

base::Result<std::shared_ptr<RestConfig>> BuildFromMerged(const Merged& m) {
  if (m.contexts.empty() && m.clusters.empty() && m.users.empty()) {
    return base::Error(
        "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment "
        "variable");
  }
  if (m.currentContext.empty()) return base::Error("invalid configuration: no current context is set");
  auto ctxIt = m.contexts.find(m.currentContext);
  if (ctxIt == m.contexts.end()) {
    return base::Errorf("context was not found for specified context: %s", m.currentContext.c_str());
  }
  std::string clusterName = Str(ctxIt->second.node, "cluster");
  std::string userName = Str(ctxIt->second.node, "user");
  auto clIt = m.clusters.find(clusterName);
  if (clIt == m.clusters.end()) {
    return base::Errorf("invalid configuration: cluster \"%s\" was not found for context \"%s\"",
                        clusterName.c_str(), m.currentContext.c_str());
  }
  auto cfg = std::make_shared<RestConfig>();
  try {
    const Entry& cl = clIt->second;
    cfg->host = Str(cl.node, "server");
    if (cfg->host.empty()) return base::Error("invalid configuration: cluster has no server defined");
    cfg->insecure = Bool(cl.node, "insecure-skip-tls-verify");
    cfg->tlsServerName = Str(cl.node, "tls-server-name");
    auto ca = DataOrFile(cl, "certificate-authority-data", "certificate-authority", "certificate-authority");
    if (!ca.ok()) return ca.error();
    cfg->caData = ca.value();
    if (cfg->insecure && !cfg->caData.empty()) {
      return base::Error(
          "invalid configuration: specifying a root certificates file with the insecure flag is not allowed");
    }

    auto userIt = m.users.find(userName);
    if (userIt != m.users.end()) {
      const Entry& u = userIt->second;
      cfg->bearerToken = Str(u.node, "token");
      std::string tokenFile = Str(u.node, "tokenFile");
      if (!tokenFile.empty()) cfg->bearerTokenFile = Resolve(u.dir, tokenFile);
      cfg->username = Str(u.node, "username");
      cfg->password = Str(u.node, "password");
      auto cert = DataOrFile(u, "client-certificate-data", "client-certificate", "client-certificate");
      if (!cert.ok()) return cert.error();
      auto key = DataOrFile(u, "client-key-data", "client-key", "client-key");
      if (!key.ok()) return key.error();
      cfg->certData = cert.value();
      cfg->keyData = key.value();
      if (u.node["auth-provider"] && u.node["auth-provider"].IsMap()) {
        return base::Errorf("no Auth Provider found for name \"%s\"", Str(u.node["auth-provider"], "name").c_str());
      }
      const YAML::Node ex = u.node["exec"];
      if (ex && ex.IsMap()) {
        ExecConfig e;
        e.apiVersion = Str(ex, "apiVersion");
        e.command = Str(ex, "command");
        if (e.command.empty()) return base::Error("invalid configuration: exec plugin: command must be specified");
        // A command with a folder part is relative to the kubeconfig file; a bare name is looked up in PATH.
        if (e.command.find('/') != std::string::npos) e.command = Resolve(u.dir, e.command);
        if (ex["args"] && ex["args"].IsSequence()) {
          for (const auto& a : ex["args"]) e.args.push_back(a.as<std::string>());
        }
        if (ex["env"] && ex["env"].IsSequence()) {
          for (const auto& v : ex["env"]) e.env.emplace_back(Str(v, "name"), Str(v, "value"));
        }
        e.interactiveMode = Str(ex, "interactiveMode");
        e.provideClusterInfo = Bool(ex, "provideClusterInfo");
        if (e.apiVersion != "client.authentication.k8s.io/v1" &&
            e.apiVersion != "client.authentication.k8s.io/v1beta1") {
          return base::Errorf("exec plugin: invalid apiVersion \"%s\"", e.apiVersion.c_str());
        }
        if (e.interactiveMode.empty()) {
          if (e.apiVersion == "client.authentication.k8s.io/v1") {
            return base::Errorf("invalid configuration: interactiveMode must be specified for %s to use exec authentication plugin",
                                userName.c_str());
          }
          e.interactiveMode = "IfAvailable";
        }
        cfg->exec = std::move(e);
      }
    }
  } catch (const std::exception& e) {
    return base::Errorf("invalid configuration: %s", e.what());
  }
  return cfg;
}

void ApplyDefaults(RestConfig* cfg) {
  if (cfg->qps == 0) {
    cfg->qps = kDefaultQPS;
    cfg->burst = kDefaultBurst;
  }
  if (cfg->burst == 0) cfg->burst = kDefaultBurst;
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (!part.empty() && seen.insert(part).second) out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

LoadEnvironment LoadEnvironment::System() {
  LoadEnvironment env;
  env.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  env.userHome = []() -> base::Result<std::string> {
    uid_t uid = ::getuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    if (rc != 0) return base::Errorf("user: lookup userid %u: %s", unsigned(uid), std::strerror(rc));
    if (result == nullptr) return base::Errorf("user: unknown userid %u", unsigned(uid));
    return std::string(pw.pw_dir ? pw.pw_dir : "");
  };
  return env;
}

base::Result<std::shared_ptr<RestConfig>> InClusterConfig(const LoadEnvironment& env) {
  std::string host = env.getenv("KUBERNETES_SERVICE_HOST");
  std::string port = env.getenv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  std::string tokenFile = env.serviceAccountDir + "/token";
  auto token = ReadFile(tokenFile);
  if (!token.ok()) return token.error();
  auto cfg = std::make_shared<RestConfig>();
  cfg->host = "https://" + JoinHostPort(host, port);
  cfg->bearerToken = token.value();
  cfg->bearerTokenFile = tokenFile;
  // Without the CA file the system trust store is used; the server is still verified.
  auto ca = ReadFile(env.serviceAccountDir + "/ca.crt");
  if (ca.ok()) cfg->caData = ca.value();
  return cfg;
}

base::Result<std::shared_ptr<RestConfig>> LoadKubeconfigFiles(const std::vector<std::string>& paths) {
  Merged merged;
  for (const auto& path : paths) {
    if (!FileExists(path)) continue;
    auto text = ReadFile(path);
    if (!text.ok()) return text.error();
    auto st = MergeFile(path, text.value(), &merged);
    if (!st.ok()) return st.error();
  }
  return BuildFromMerged(merged);
}

base::Result<std::shared_ptr<RestConfig>> LoadRestConfig() { return LoadRestConfig(LoadEnvironment::System()); }

base::Result<std::shared_ptr<RestConfig>> LoadRestConfig(const LoadEnvironment& env) {
  std::string kubeconfig = env.getenv("KUBECONFIG");
  std::shared_ptr<RestConfig> cfg;
  if (kubeconfig.empty()) {
    auto in = InClusterConfig(env);
    if (in.ok()) cfg = in.value();
  }
  if (!cfg) {
    std::vector<std::string> files = SplitList(kubeconfig);
    if (files.empty()) {
      std::string home = env.getenv("HOME");
      if (home.empty()) {
        auto h = env.userHome();
        if (!h.ok()) return h.error().Wrapped("could not get current user");
        home = h.value();
      }
      files.push_back(home + "/.kube/config");
    }
    auto loaded = LoadKubeconfigFiles(files);
    if (!loaded.ok()) return loaded.error();
    cfg = loaded.value();
  }
  ApplyDefaults(cfg.get());
  return cfg;
}

}  // namespace zorn::kube
