// An in-process HTTPS Kubernetes API server for tests and the demo.
//
// It speaks the API the way a real server does, as far as this program and kubectl use it:
// bearer-token authentication, /version, aggregated discovery (/api and /apis as
// APIGroupDiscoveryList v2 or v2beta1 when the Accept header asks for it) and legacy discovery
// (/api, /api/v1, /apis, /apis/<group>/<version>), OpenAPI v3 documents for server-side field validation, and generic
// in-memory storage of any known kind by group/resource/namespace/name with get, list (limit and
// continue, label and field selectors, all namespaces), create (generateName, AlreadyExists),
// update (resourceVersion conflicts), delete, metav1.Status failure bodies and the meta.k8s.io
// Table form kubectl asks for when it prints. Core Events that carry an eventTime are held to
// the server's message limit (1,024 bytes; longer is 422 Invalid). CustomResourceDefinitions that are seeded or
// created make their kinds servable. SelfSubjectAccessReviews are decided by a set of RBAC rules
// (rbac_rules.h; everything is allowed by default) and, as on a real server, never stored.
//
// Tests can seed objects, read the store, inject failures and delays, and read the log of the
// requests the server received:
//
//   FakeKubeAPIServer server;                        // token "zorn-fake-token", v1.30.4
//   server.Seed(json::parse(R"({"apiVersion": "v1", "kind": "ConfigMap",
//                               "metadata": {"name": "stack-config", "namespace": "zorn"}})"));
//   auto port = server.Start();                      // https://127.0.0.1:<port>, own CA
//   server.WriteKubeconfig(dir + "/kubeconfig");     // or use URL(), CAFile(), options().token
//   server.InjectFailure("POST", "/api/v1/namespaces/zorn/events", 1, 403, "Forbidden", "...");
//   server.SetDelay("GET", "/api/v1/nodes", std::chrono::seconds(30));
//   server.SetRawAnswer("GET", "/api/v1/*", 502, "Bad gateway \xe9");   // bytes as they are
//   ... run the code under test ...
//   server.Get({"", "v1", "events"}, "zorn", "PreFlightRun");
//   server.Requests();                               // method, path, query, body, status
//   server.ConnectionsAccepted();                    // TLS connections accepted so far
//   server.SetRBACRules(*RBACRules::Parse(yaml));    // decides SelfSubjectAccessReviews
//
// GET /fake/counts answers {"connections": N, "requests": M} without credentials; it is neither
// recorded nor counted as a request (its own connection is counted).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fakes/certs/certs.h"
#include "fakes/kube/rbac_rules.h"
#include "fakes/kube/resource_types.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace zorn::testfakes {

struct RecordedRequest {
  std::string method;
  std::string path;                                // decoded, without the query
  std::string query;                               // the raw query as sent ("limit=20&continue=..."), empty when none
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::string body;
  std::string accept;
  std::string content_type;
  std::string user_agent;
  bool had_credentials = false;  // an Authorization header was sent (its value is not kept)
  int status = 0;                // the status code answered

  std::string Param(const std::string& key) const;
};

class FakeKubeAPIServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    // Serving certificate chain and key (PEM files) and the CA that verifies them. When
    // cert_file is empty a fresh CA and a certificate for localhost/127.0.0.1 are made.
    std::string cert_file;
    std::string key_file;
    std::string ca_file;
    // Bearer token every request must carry; empty accepts any request.
    std::string token = "zorn-fake-token";
    // The server version reported by /version: v1.<minor>.<patch>. The server answers as one of
    // that minor does where the minors differ: from 1.33 on, /version also reports the emulated
    // and the minimum compatible version, and aggregated discovery is served as v2 only (a
    // request that accepts nothing else gets 406); before, as v2 or v2beta1.
    int version_minor = 30;
    int version_patch = 4;
    // A distribution's own version instead, as its server reports it: gitVersion
    // ("v1.30.4-eks-a737599") and minor ("30+"; empty: version_minor).
    std::string git_version;
    std::string minor;
    // Creating a namespaced object in a missing Namespace fails with NotFound, as it does on a
    // real cluster. The usual namespaces (default, kube-system, kube-public, kube-node-lease)
    // exist from the start.
    bool require_namespaces = true;
    // /api and /apis answer in the aggregated form when the Accept header asks for it, as
    // servers of 1.27 and later do; false serves only the legacy documents.
    bool aggregated_discovery = true;
    // This many CustomResourceDefinitions seeded at construction, each its own group
    // ("g<i>.crds.example.com") with one version (v1) and one namespaced resource ("widgets").
    int crd_groups = 0;
    // The rules SelfSubjectAccessReviews are decided by, beside the grants of the default policy
    // to every authenticated user (DefaultAuthenticatedRules); null allows everything.
    std::shared_ptr<const RBACRules> rbac_rules;
    // A CustomResourceDefinition created through the API is Established, and its kind served
    // (discovery, resource paths), only this long after the create, as a real server needs a
    // moment too. Seeded definitions are served at once.
    std::chrono::milliseconds definition_delay{300};
    // Every answer carries a Date header, as a real server's does: the local clock plus this.
    std::chrono::seconds clock_offset{0};
  };

  FakeKubeAPIServer();
  explicit FakeKubeAPIServer(Options options);
  ~FakeKubeAPIServer();
  FakeKubeAPIServer(const FakeKubeAPIServer&) = delete;
  FakeKubeAPIServer& operator=(const FakeKubeAPIServer&) = delete;

  // Binds, starts serving on a background thread and returns the port.
  base::Result<int> Start();
  // Stops serving; requests held by a delay end at once. Called by the destructor.
  void Stop();

  int Port() const { return port_; }
  std::string URL() const;  // "https://127.0.0.1:<port>"
  const std::string& CAFile() const { return ca_file_; }
  std::string CAData() const;  // PEM text of CAFile()
  const Options& options() const { return options_; }
  // The /version record served.
  nlohmann::json Version() const;

  // The CustomResourceDefinition of the namespaced kind Widget (resource "widgets", version v1,
  // any fields) in `group`: what crd_groups seeds, one group each.
  static nlohmann::json WidgetDefinition(const std::string& group);

  // Writes a kubeconfig (mode 0600) whose current context reaches this server with its CA and
  // token, and whose namespace is `namespace_`.
  base::Status WriteKubeconfig(const std::string& path, const std::string& namespace_ = "default") const;

  // Stores an object, or every item of a List ("kind" ending in "List" with "items"). Objects
  // keep the resourceVersion, uid and creationTimestamp they carry; missing ones are set.
  base::Status Seed(const nlohmann::json& object_or_list);
  // Seeds from a JSON file holding an object or a List.
  base::Status SeedFile(const std::string& path);

  std::optional<nlohmann::json> Get(const GroupVersionResource& gvr, const std::string& namespace_,
                                    const std::string& name) const;
  // Objects of a resource in one namespace, or in all when `namespace_` is empty, in key order.
  std::vector<nlohmann::json> Objects(const GroupVersionResource& gvr, const std::string& namespace_ = "") const;
  // Every stored object as one List ("kind": "List"), grouped by resource.
  nlohmann::json Dump() const;

  // The `nth` (1-based) request whose method matches `method` ("" or "*" for any) and whose
  // path matches `path_regex` (whole path, without query) is answered with a Failure Status of
  // `code`, `reason` and `message`; so are the `times` - 1 matching requests after it.
  void InjectFailure(const std::string& method, const std::string& path_regex, int nth, int code,
                     const std::string& reason, const std::string& message, int times = 1);
  // Every matching request waits `delay` before it is handled (ended early by Stop); with `nth`
  // (1-based), only the nth matching request and the `times` - 1 after it do (0: every one from
  // the nth on).
  void SetDelay(const std::string& method, const std::string& path_regex, std::chrono::milliseconds delay, int nth = 1,
                int times = 0);
  // Requests whose method matches `method` ("" or "*" for any) and whose path is `path` (or,
  // when `path` ends in '*', starts with what comes before it) are answered with `code` and
  // exactly the bytes of `body`, the way a gateway in front of a server answers: before
  // authentication and before any injected failure. Only the first `times` matching requests
  // are (0: every one). Rules are tried in the order they were set.
  void SetRawAnswer(const std::string& method, const std::string& path, int code, std::string body,
                    std::string content_type = "text/plain", int times = 0);
  // Every answer to a request whose method matches `method` ("" or "*" for any) and whose path
  // matches `path_regex` carries the header `Warning: 299 - "<text>"`, as the API server warns
  // (deprecated APIs, Pod Security).
  void SetWarning(const std::string& method, const std::string& path_regex, const std::string& text);
  // A server that closes a kept-alive connection just as the next request arrives: every GET or
  // HEAD that is not the first request of its connection is read and left unanswered, its
  // connection closed. Other requests are served. Dropped requests are not recorded.
  void SetDropReusedReads(bool drop);
  // The reads dropped that way, "METHOD path" in order.
  std::vector<std::string> DroppedReads() const;
  // Replaces the rules SelfSubjectAccessReviews are decided by (null: allow everything).
  void SetRBACRules(std::shared_ptr<const RBACRules> rules);

  // Clears injected failures, delays, raw answers and warnings.
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Waits up to `timeout` until a request of `method` to exactly `path` has arrived (it may
  // still be held by a delay); false on timeout.
  bool WaitForRequest(const std::string& method, const std::string& path, std::chrono::milliseconds timeout) const;
  // TLS connections accepted since Start (handshakes begun, successful or not), across restarts.
  int64_t ConnectionsAccepted() const;

 private:
  struct Fault {
    std::string method;
    std::regex path;
    int first = 1;
    int last = 1;
    int seen = 0;
    int code = 500;
    std::string reason;
    std::string message;
  };
  struct RawAnswer {
    std::string method;
    std::string path;
    bool prefix = false;
    int code = 502;
    std::string body;
    std::string content_type;
    int remaining = -1;  // answers left; -1 for no limit
  };
  struct Delay {
    std::string method;
    std::regex path;
    std::chrono::milliseconds delay{0};
    int first = 1;
    int last = 0;  // 0: no last one
    int seen = 0;
  };
  struct Key {
    std::string namespace_;
    std::string name;
    bool operator<(const Key& o) const { return std::tie(namespace_, name) < std::tie(o.namespace_, o.name); }
  };
  using Bucket = std::map<Key, nlohmann::json>;

  void Handle(const httplib::Request& req, httplib::Response& res);
  bool DropIfReusedRead(const httplib::Request& req);
  void Route(const httplib::Request& req, httplib::Response& res);
  // /api or /apis in the aggregated form, when the Accept header asks for it; false otherwise.
  bool ServeAggregatedDiscovery(const httplib::Request& req, httplib::Response& res, bool core);
  void ServeResource(const httplib::Request& req, httplib::Response& res, const std::string& group,
                     const std::string& version, const std::vector<std::string>& rest);
  void ServeList(const httplib::Request& req, httplib::Response& res, const ResourceType& type,
                 const std::string& namespace_);
  void ServeCreate(const httplib::Request& req, httplib::Response& res, const ResourceType& type,
                   const std::string& namespace_);
  void ServeUpdate(const httplib::Request& req, httplib::Response& res, const ResourceType& type,
                   const std::string& namespace_, const std::string& name);
  // POST /apis/authorization.k8s.io/v1/selfsubjectaccessreviews: decided, answered, not stored.
  void ServeAccessReview(const httplib::Request& req, httplib::Response& res);

  // Store helpers; the caller holds mu_.
  static std::string BucketKey(const std::string& group, const std::string& resource) { return group + "/" + resource; }
  std::string NextResourceVersion();
  void Stamp(nlohmann::json& obj);
  base::Status StoreLocked(nlohmann::json obj);
  base::Status SeedLocked(const nlohmann::json& object_or_list);
  void AfterWriteLocked(const ResourceType& type, const nlohmann::json& obj, bool deleted);
  // Establishes the created definitions whose delay has passed.
  void EstablishDueDefinitionsLocked();
  nlohmann::json Present(const ResourceType& type, const nlohmann::json& stored) const;

  Options options_;
  std::optional<TestPKI> pki_;
  std::string cert_file_, key_file_, ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  void* ssl_ctx_ = nullptr;          // the SSL_CTX of server_, for its accept count
  int64_t connections_stopped_ = 0;  // accepted by servers already stopped
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  mutable std::condition_variable arrived_cv_;  // a request was recorded
  bool stopping_ = false;
  ResourceRegistry registry_;
  std::map<std::string, Bucket> store_;
  uint64_t resource_version_ = 1000;
  std::vector<Fault> faults_;
  std::vector<Delay> delays_;
  bool drop_reused_reads_ = false;
  std::map<uint64_t, int> requests_on_connection_;  // by the server socket's inode
  std::vector<std::string> dropped_reads_;
  std::vector<RawAnswer> raw_answers_;
  struct Warning {
    std::string method;
    std::regex path;
    std::string text;
  };
  std::vector<Warning> warnings_;
  std::vector<RecordedRequest> requests_;
  std::shared_ptr<const RBACRules> rbac_rules_;
  // Created definitions not yet Established: name and when they will be.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pending_definitions_;
};

}  // namespace zorn::testfakes
