/*
 * Walks a YAML document with yaml-cpp and copies the few known keys into plain strings.
 * ParseKeshMetadata nests one ForEachMember visitor per mapping level, and Text fills the leaf
 * fields. Shape errors travel back as statuses through the visitors, while yaml-cpp exceptions are
 * turned into errors at the outer edge, so callers see one kind of failure.
 */
#include "framework/clustermetadata/kesh_metadata.h"

#include <yaml-cpp/yaml.h>

#include "base/status_macros.h"

namespace zorn::framework::clustermetadata {

using base::Error;
using base::Result;

// Works on ASCII letters alone and ignores the locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

namespace {

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "text";
    default:
      return "nothing";
  }
}

Error ShapeError(const YAML::Node& n, const std::string& path, const char* want) {
  std::string where;
  if (n.Mark().line >= 0) where = "line " + std::to_string(n.Mark().line + 1) + ": ";
  return Error(where + (path.empty() ? std::string("document") : path) + ": expected " + want + ", found " +
               Describe(n));
}

// Visits the members of a mapping node; null nodes count as an empty mapping.
template <typename F>
base::Status ForEachMember(const YAML::Node& n, const std::string& path, F&& fn) {
  if (!n || n.IsNull()) return base::Ok();
  if (!n.IsMap()) return ShapeError(n, path, "a mapping");
  for (const auto& kv : n) {
    // Keys that are not scalars, such as a list used as a key, are skipped without an error,
    // whereas the first error from `fn` stops the walk.
    if (!kv.first.IsScalar()) continue;
    ZORN_RETURN_IF_ERROR(fn(kv.first.Scalar(), kv.second));
  }
  return base::Ok();
}

// Copies the scalar without converting it to a number: `keshVersion: 1.10` stays "1.10" instead of
// becoming 1.1.
base::Status Text(const YAML::Node& n, const std::string& path, std::string* out) {
  if (!n || n.IsNull()) {
    out->clear();
    return base::Ok();
  }
  if (!n.IsScalar()) return ShapeError(n, path, "text");
  *out = n.Scalar();
  return base::Ok();
}

}  // namespace

Result<KeshMetadata> ParseKeshMetadata(const std::string& yaml) {
  KeshMetadata out;
  try {
    YAML::Node root = YAML::Load(yaml);
    // The macro returns from ParseKeshMetadata, so a half-filled `out` is dropped on the first
    // shape error.
    ZORN_RETURN_IF_ERROR(ForEachMember(root, "", [&](const std::string& key, const YAML::Node& v) -> base::Status {
      if (key != "cluster") return base::Ok();
      return ForEachMember(v, "cluster", [&](const std::string& k, const YAML::Node& f) -> base::Status {
        KeshCluster& c = out.cluster;
        if (k == "name") return Text(f, "cluster.name", &c.name);
        if (k == "type") return Text(f, "cluster.type", &c.cluster_type);
        if (k == "kubernetesProvider") return Text(f, "cluster.kubernetesProvider", &c.kubernetes_provider);
        if (k == "keshVersion") return Text(f, "cluster.keshVersion", &c.kesh_version);
        if (k == "edition") return Text(f, "cluster.edition", &c.edition);
        if (k == "infrastructure") {
          return ForEachMember(f, "cluster.infrastructure", [&](const std::string& ik, const YAML::Node& iv) {
            if (ik == "provider") return Text(iv, "cluster.infrastructure.provider", &c.kesh_infrastructure.provider);
            return base::Ok();
          });
        }
        return base::Ok();
      });
    }));
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return out;
}

}  // namespace zorn::framework::clustermetadata
