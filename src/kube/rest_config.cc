/*
 * Builds the connection settings for an API server from the pod's service account or from
 * kubeconfig files. LoadRESTConfig picks the source: KUBECONFIG when set, otherwise the in-cluster
 * settings, otherwise the file under the home folder. Kubeconfig files are read in order into one
 * Merged, where earlier files win, and BuildFromMerged then follows the current context to its
 * cluster and user. The readers throw ShapeError on a wrongly shaped field, and MergeFile and
 * BuildFromMerged catch it and add the place. Each entry keeps its file's folder, because relative
 * paths must still resolve after merging.
 */
#include "kube/rest_config.h"

#include <cstring>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/base64.h"
#include "base/status_macros.h"

namespace zorn::kube {

namespace {

base::Result<std::string> ReadFile(const base::Environment& env, const std::string& path) {
  base::FileContent content = env.ReadFile(path);
  if (!content.ok()) {
    return base::Errorf("%s %s: %s", content.failed_call.c_str(), path.c_str(), std::strerror(content.error_number));
  }
  return std::move(content.text);
}

// An IPv6 address needs brackets to keep its colons apart from the port: "fd00::1" and "443" give
// "[fd00::1]:443".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// "/etc/kube/config" gives "/etc/kube", "/config" gives "/" and a bare "config" gives ".".
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// A path of a kubeconfig file is relative to the folder of that file.
std::string Resolve(const std::string& dir, const std::string& path) {
  // An empty path stays empty, since joining it to the folder would make an unset field look set.
  if (path.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}

// One kubeconfig file's named entries, kept with the folder of the file they came from.
struct Entry {
  YAML::Node node;
  std::string dir;
};

struct Merged {
  std::string current_context;
  std::map<std::string, Entry> clusters, users, contexts;
};

// A field of an unexpected shape. Thrown by the readers below and turned into an error value
// before it leaves this file; the text names the field and its shape, never its value.
struct ShapeError {
  std::string text;
};

// Numbers and booleans are scalars to the parser, so they too are called strings here.
const char* ShapeName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "a string";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "null";
  }
}

// The member `key` of the mapping `map`; an undefined node when it is absent or null. Every
// kubeconfig read goes through here: indexing a node that is not a mapping throws.
YAML::Node Member(const YAML::Node& map, const char* key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // The pairs are walked instead of indexed, so a key that is not a scalar is passed over and the
  // first of two equal keys decides.
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) {
      if (kv.second.IsNull()) break;
      return kv.second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Scalar() gives the text of the value, so an unquoted 12345 is read as "12345". Absent, null and
// empty all come back as an empty string, which callers treat as unset.
std::string Str(const YAML::Node& map, const char* key) {
  const YAML::Node v = Member(map, key);
  if (!v.IsDefined()) return std::string();
  if (!v.IsScalar()) throw ShapeError{base::Sprintf("field \"%s\" must be a string, not %s", key, ShapeName(v))};
  return v.Scalar();
}

bool Bool(const YAML::Node& map, const char* key) {
  const YAML::Node v = Member(map, key);
  if (!v.IsDefined()) return false;
  bool b = false;
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, b)) {
    throw ShapeError{base::Sprintf("field \"%s\" must be a boolean", key)};
  }
  return b;
}

// A mapping member; an empty mapping when absent or null.
YAML::Node MapField(const YAML::Node& map, const char* key) {
  const YAML::Node v = Member(map, key);
  if (!v.IsDefined()) return YAML::Node(YAML::NodeType::Map);
  if (!v.IsMap()) throw ShapeError{base::Sprintf("field \"%s\" must be a mapping, not %s", key, ShapeName(v))};
  return v;
}

// A list member; an empty list when absent or null.
YAML::Node ListField(const YAML::Node& map, const char* key) {
  const YAML::Node v = Member(map, key);
  if (!v.IsDefined()) return YAML::Node(YAML::NodeType::Sequence);
  if (!v.IsSequence()) throw ShapeError{base::Sprintf("field \"%s\" must be a list, not %s", key, ShapeName(v))};
  return v;
}

// A YAML syntax error by place and kind only: some of the parser's messages end in a piece of
// the input (an escape sequence, a code point), and a kubeconfig holds tokens and keys.
std::string YAMLErrorText(const YAML::Exception& e) {
  // Only the part before the first colon is kept: "unknown escape character: q" becomes "unknown
  // escape character".
  const std::string kind = e.msg.substr(0, e.msg.find(':'));
  if (e.mark.is_null()) return "yaml: " + kind;
  return base::Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, kind.c_str());
}

// Adds one file to `m` in place, so files must be merged in order of precedence. Entries taken
// before an error stay in `m`; LoadKubeconfigFiles stops at the first error and discards the whole
// of it.
base::Status MergeFile(const std::string& path, const std::string& text, Merged* m) {
  auto failed = [&path](const std::string& why) {
    return base::Errorf("error loading config file \"%s\": %s", path.c_str(), why.c_str());
  };
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return base::Ok();
    if (!root.IsMap()) return failed("not a kubeconfig document");
    std::string dir = DirOf(path);
    if (m->current_context.empty()) m->current_context = Str(root, "current-context");
    auto collect = [&](const char* list, const char* member, std::map<std::string, Entry>* into) {
      const YAML::Node items = ListField(root, list);
      size_t index = 0;
      for (const auto& item : items) {
        const std::string where = base::Sprintf("%s[%zu]", list, index++);
        if (!item.IsMap()) throw ShapeError{where + " must be a mapping, not " + ShapeName(item)};
        try {
          // Name and body are checked before duplicates are skipped, so a malformed entry fails
          // the load even if an earlier file already defined that name.
          std::string name = Str(item, "name");
          YAML::Node body = MapField(item, member);
          if (name.empty() || into->count(name)) continue;  // the first file wins
          into->emplace(name, Entry{body, dir});
        } catch (const ShapeError& e) {
          // Thrown again with its zero-based position, so a bad third user reads like "users[2]:
          // field "name" must be a string, not a list".
          throw ShapeError{where + ": " + e.text};
        }
      }
    };
    collect("clusters", "cluster", &m->clusters);
    collect("users", "user", &m->users);
    collect("contexts", "context", &m->contexts);
    return base::Ok();
  } catch (const ShapeError& e) {
    return failed(e.text);
  } catch (const YAML::Exception& e) {
    return failed(YAMLErrorText(e));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

// `<field>-data` (Base64) wins over the file named by `<field>`.
base::Result<std::string> DataOrFile(const base::Environment& env, const Entry& e, const char* data_key,
                                     const char* file_key, const char* what) {
  // Inline data is decoded, while file content is returned as read. With neither set the result is
  // an empty string and not an error, because a CA or client certificate is optional.
  std::string data = Str(e.node, data_key);
  if (!data.empty()) {
    auto decoded = base::Base64Decode(data);
    if (!decoded.ok()) return base::Errorf("invalid %s: illegal base64 data", data_key);
    return std::move(decoded).value();
  }
  std::string file = Str(e.node, file_key);
  if (file.empty()) return std::string();
  ZORN_ASSIGN_OR_RETURN(auto content, ReadFile(env, Resolve(e.dir, file)), base::Sprintf("unable to read %s", what));
  return content;
}

base::Result<std::shared_ptr<RESTConfig>> BuildFromMerged(const base::Environment& env, const Merged& m) {
  if (m.contexts.empty() && m.clusters.empty() && m.users.empty()) {
    return base::Error(
        "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment "
        "variable");
  }
  if (m.current_context.empty()) return base::Error("invalid configuration: no current context is set");
  auto ctx_it = m.contexts.find(m.current_context);
  if (ctx_it == m.contexts.end()) {
    return base::Errorf("context was not found for specified context: %s", m.current_context.c_str());
  }
  std::string cluster_name, user_name;
  try {
    cluster_name = Str(ctx_it->second.node, "cluster");
    user_name = Str(ctx_it->second.node, "user");
  } catch (const ShapeError& e) {
    return base::Errorf("invalid configuration: context \"%s\": %s", m.current_context.c_str(), e.text.c_str());
  }
  auto cl_it = m.clusters.find(cluster_name);
  if (cl_it == m.clusters.end()) {
    return base::Errorf("invalid configuration: cluster \"%s\" was not found for context \"%s\"", cluster_name.c_str(),
                        m.current_context.c_str());
  }
  auto cfg = std::make_shared<RESTConfig>();
  // Names the entry being read for the ShapeError handler; it must change to the user before any
  // user field is read, or the message would blame the cluster.
  std::string where = base::Sprintf("cluster \"%s\"", cluster_name.c_str());
  try {
    const Entry& cl = cl_it->second;
    cfg->host = Str(cl.node, "server");
    if (cfg->host.empty()) return base::Error("invalid configuration: cluster has no server defined");
    cfg->insecure = Bool(cl.node, "insecure-skip-tls-verify");
    cfg->tls_server_name = Str(cl.node, "tls-server-name");
    ZORN_ASSIGN_OR_RETURN(cfg->ca_data, DataOrFile(env, cl, "certificate-authority-data", "certificate-authority",
                                                   "certificate-authority"));
    // Tested on the loaded content, so a CA given as a file path counts as well as inline data.
    if (cfg->insecure && !cfg->ca_data.empty()) {
      return base::Error(
          "invalid configuration: specifying a root certificates file with the insecure flag is not allowed");
    }

    // A context without a user, or naming an unknown one, gives a config with no credentials. An
    // empty name never matches, since MergeFile drops unnamed entries.
    auto user_it = m.users.find(user_name);
    if (user_it != m.users.end()) {
      const Entry& u = user_it->second;
      where = base::Sprintf("user \"%s\"", user_name.c_str());
      // A token and a token file may both be set; the two are stored side by side and no
      // precedence is chosen here.
      cfg->bearer_token = Str(u.node, "token");
      std::string token_file = Str(u.node, "tokenFile");
      if (!token_file.empty()) cfg->bearer_token_file = Resolve(u.dir, token_file);
      cfg->username = Str(u.node, "username");
      cfg->password = Str(u.node, "password");
      ZORN_ASSIGN_OR_RETURN(auto cert,
                            DataOrFile(env, u, "client-certificate-data", "client-certificate", "client-certificate"));
      ZORN_ASSIGN_OR_RETURN(auto key, DataOrFile(env, u, "client-key-data", "client-key", "client-key"));
      cfg->cert_data = cert;
      cfg->key_data = key;
      // An auth-provider that is not null ends the load with an error. MapField repeats the lookup
      // to check the shape before the name is read for the message.
      if (const YAML::Node provider = Member(u.node, "auth-provider"); provider.IsDefined()) {
        const YAML::Node checked = MapField(u.node, "auth-provider");
        return base::Errorf("no Auth Provider found for name \"%s\"", Str(checked, "name").c_str());
      }
      if (Member(u.node, "exec").IsDefined()) {
        const YAML::Node ex = MapField(u.node, "exec");
        ExecConfig e;
        e.api_version = Str(ex, "apiVersion");
        e.command = Str(ex, "command");
        if (e.command.empty()) return base::Error("invalid configuration: exec plugin: command must be specified");
        // A command with a folder part is relative to the kubeconfig file; a bare name is looked up in PATH.
        if (e.command.find('/') != std::string::npos) e.command = Resolve(u.dir, e.command);
        for (const auto& a : ListField(ex, "args")) {
          if (!a.IsScalar())
            throw ShapeError{std::string("exec: field \"args\" must hold strings, not ") + ShapeName(a)};
          e.args.push_back(a.Scalar());
        }
        for (const auto& v : ListField(ex, "env")) {
          if (!v.IsMap()) throw ShapeError{std::string("exec: field \"env\" must hold mappings, not ") + ShapeName(v)};
          e.env.emplace_back(Str(v, "name"), Str(v, "value"));
        }
        e.interactive_mode = Str(ex, "interactiveMode");
        e.provide_cluster_info = Bool(ex, "provideClusterInfo");
        // The version is settled before the mode because the rule for an empty mode depends on it:
        // v1 refuses it, v1beta1 falls back to "IfAvailable".
        if (e.api_version != "client.authentication.k8s.io/v1" &&
            e.api_version != "client.authentication.k8s.io/v1beta1") {
          return base::Errorf("exec plugin: invalid apiVersion \"%s\"", e.api_version.c_str());
        }
        if (e.interactive_mode.empty()) {
          if (e.api_version == "client.authentication.k8s.io/v1") {
            return base::Errorf(
                "invalid configuration: interactiveMode must be specified for %s to use exec authentication plugin",
                user_name.c_str());
          }
          e.interactive_mode = "IfAvailable";
        }
        cfg->exec = std::move(e);
      }
    }
  } catch (const ShapeError& e) {
    // ShapeError does not derive from std::exception, so without this handler it would pass the
    // one below and leave the function.
    return base::Errorf("invalid configuration: %s: %s", where.c_str(), e.text.c_str());
  } catch (const std::exception& e) {
    return base::Errorf("invalid configuration: %s", e.what());
  }
  cfg->proxy = http::ProxyFromEnvironment(env);
  return cfg;
}

// A qps of zero means unset and replaces the burst as well: qps 0 with burst 5 ends with both
// defaults, while qps 20 with burst 0 keeps 20 and takes the default burst. A negative qps is left
// alone, which RateLimiter treats as no limit.
void ApplyDefaults(RESTConfig* cfg) {
  if (cfg->qps == 0) {
    cfg->qps = kDefaultQPS;
    cfg->burst = kDefaultBurst;
  }
  if (cfg->burst == 0) cfg->burst = kDefaultBurst;
}

// Splits on colons, dropping empty parts and repeats while keeping the order of first appearance:
// "a::b:a" gives "a" and "b".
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

// Both variables and the token file are required, the CA file is not. The config keeps the token
// read now as well as the path it came from.
base::Result<std::shared_ptr<RESTConfig>> InClusterConfig(const base::Environment& env) {
  std::string host = env.GetOrEmpty("KUBERNETES_SERVICE_HOST");
  std::string port = env.GetOrEmpty("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return base::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  std::string token_file = std::string(kServiceAccountDir) + "/token";
  ZORN_ASSIGN_OR_RETURN(auto token, ReadFile(env, token_file));
  auto cfg = std::make_shared<RESTConfig>();
  cfg->host = "https://" + JoinHostPort(host, port);
  cfg->bearer_token = token;
  cfg->bearer_token_file = token_file;
  // Without the CA file the system trust store is used; the server is still verified.
  auto ca = ReadFile(env, std::string(kServiceAccountDir) + "/ca.crt");
  if (ca.ok()) cfg->ca_data = ca.value();
  cfg->proxy = http::ProxyFromEnvironment(env);
  return cfg;
}

base::Result<std::shared_ptr<RESTConfig>> LoadKubeconfigFiles(const base::Environment& env,
                                                              const std::vector<std::string>& paths) {
  Merged merged;
  for (const auto& path : paths) {
    // A path that Stat cannot find is skipped, but one that is found and cannot be read fails the
    // load. If all are skipped, BuildFromMerged reports that no configuration was provided.
    if (env.Stat(path) != 0) continue;
    ZORN_ASSIGN_OR_RETURN(auto text, ReadFile(env, path));
    ZORN_RETURN_IF_ERROR(MergeFile(path, text, &merged));
  }
  return BuildFromMerged(env, merged);
}

base::Result<std::shared_ptr<RESTConfig>> LoadRESTConfig(const base::Environment& env) {
  std::string kubeconfig = env.GetOrEmpty("KUBECONFIG");
  std::shared_ptr<RESTConfig> cfg;
  // A set KUBECONFIG rules out the in-cluster settings altogether. When the in-cluster attempt
  // fails its error is dropped, and the search goes on to the kubeconfig file under the home
  // folder.
  if (kubeconfig.empty()) {
    auto in = InClusterConfig(env);
    if (in.ok()) cfg = in.value();
  }
  if (!cfg) {
    std::vector<std::string> files = SplitList(kubeconfig);
    // Also true when KUBECONFIG holds only colons, such as ":", since SplitList then returns
    // nothing.
    if (files.empty()) {
      std::string home = env.GetOrEmpty("HOME");
      if (home.empty()) {
        ZORN_ASSIGN_OR_RETURN(home, env.UserHome(), "could not get current user");
      }
      files.push_back(home + "/.kube/config");
    }
    ZORN_ASSIGN_OR_RETURN(cfg, LoadKubeconfigFiles(env, files));
  }
  // Both sources pass through here; InClusterConfig and LoadKubeconfigFiles do not apply the rate
  // limit defaults when called directly.
  ApplyDefaults(cfg.get());
  return cfg;
}

}  // namespace zorn::kube
