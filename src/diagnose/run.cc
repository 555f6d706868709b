/*
 * Runs the diagnosis from start to end: access to the cluster, its settings, the connection to the
 * service, the registry, the clock, egress and, when asked for, the manifest. Steps hand their
 * results on through members of one Diagnosis object, such as the client, the proxy settings, the
 * channel and the credentials, so their order matters. A step that lacks what an earlier one
 * should have left mostly reports its checks as skipped, with the reason. Checks go through Add,
 * which informs the callback and stores them; a step can then look at the last stored check to
 * decide whether to go on.
 */
#include "diagnose/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>

#include "base/url.h"
#include "bootstrapper/cluster/agentartifacts.h"
#include "bootstrapper/cluster/zorn_client.h"
#include "bootstrapper/config/prepared_run.h"
#include "diagnose/clock_checks.h"
#include "diagnose/cluster_checks.h"
#include "diagnose/egress_checks.h"
#include "diagnose/json_members.h"
#include "diagnose/manifest_checks.h"
#include "diagnose/object_diff.h"
#include "diagnose/quota_checks.h"
#include "diagnose/registry_checks.h"
#include "diagnose/rights.h"
#include "diagnose/service_checks.h"
#include "diagnose/settings_checks.h"
#include "framework/atrium/connection.h"
#include "framework/atrium/settings.h"
#include "framework/auth/access_token.h"
#include "framework/clustermetadata/metadata.h"
#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/imagepullsecret.h"
#include "framework/proxy/config.h"
#include "http/name_lookup.h"
#include "kube/pod_namespace.h"

namespace zorn::diagnose {

namespace {

namespace md = framework::clustermetadata;

struct Titled {
  const char* id;
  const char* title;
};

constexpr Titled kClusterAPI{"cluster.api", "API server"};
// Must match kID and kTitle in rights.cc, which makes the check itself; here the pair is used for
// the skipped form.
constexpr Titled kRights{"cluster.rights", "Rights of the ServiceAccount"};
constexpr Titled kStackConfig{"settings.stack-config", "Stack-config and cluster classification"};
constexpr Titled kAccessSecret{"settings.access-secret", "Access Secret"};
constexpr Titled kProxy{"settings.proxy", "Proxy settings"};
constexpr Titled kImagePull{"settings.imagepull-secret", "Image-pull Secret"};
constexpr Titled kReach{"service.reach", "Management service reach"};
constexpr Titled kTLS{"service.tls", "TLS handshake"};
constexpr Titled kAgent{"service.agent", "Agent at the service"};
constexpr Titled kArtifacts{"registry.artifacts", "Agent artifacts"};
constexpr Titled kImages{"registry.images", "Images in the registry"};

constexpr Titled kDryRun{kManifestDryRunID, kManifestDryRunTitle};
constexpr Titled kQuota{kQuotaID, kQuotaTitle};

constexpr std::string_view kInterrupted = "the run was interrupted";

Check Skipped(const Titled& t, const std::string& reason) { return Check::Skip(t.id, t.title, reason); }

// A warning lets the dependent checks run. A skip does not, so after an interruption, which Add
// turns into a skip, a step that asks this stops.
bool Passed(const Check& c) { return c.status == CheckStatus::kPass || c.status == CheckStatus::kWarn; }

// The first verification of the attach's connection, kept for the report. It is written on a
// connection thread of the gRPC library, which may still run after the dial has given up.
class ObservedHandshake {
 public:
  // Keeps `v` when it is the first; true then.
  bool Record(const framework::atrium::HandshakeVerification& v, const TLSProbeOptions& options) {
    std::lock_guard<std::mutex> lock(mu_);
    // Later handshakes of the same connection are ignored, so the report shows the first one, and
    // the caller learns from false not to act on them.
    if (first_) return false;
    AttachHandshake& seen = first_.emplace();
    for (X509* c : v.peer.certs()) seen.chain.push_back(DescribeCertificate(c, std::chrono::system_clock::now()));
    seen.verdict = ExplainVerdict(v.peer, v.status, v.x509_error, options);
    return true;
  }
  // Returns a copy made under the lock, so the caller can read it while a late handshake is still
  // calling Record.
  std::optional<AttachHandshake> First() const {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<AttachHandshake> first_;
};

// One run of the checks. `ctx` and `cfg` are held by reference and must outlive the object, and
// `cfg` is changed: ClusterAccess fills in its scheme when there is none. Run moves the stored
// checks out, so it is meant for a single call per object.
class Diagnosis {
  Diagnosis(const Diagnosis&) = delete;
  Diagnosis& operator=(const Diagnosis&) = delete;

 public:
  Diagnosis(const base::Context& ctx, bootstrapper::config::BootstrapperConfig& cfg,
            std::shared_ptr<const base::Environment> env, const logconfig::Logger& log,
            std::function<void(const Check&)> on_check, RunExtent extent)
      : ctx_(ctx), cfg_(cfg), env_(std::move(env)), log_(log), on_check_(std::move(on_check)), extent_(extent) {}

  // The contexts made during the run are released together here. The dial's cancel may already
  // have been called from the handshake callback, so a cancel function must bear a second call.
  ~Diagnosis() {
    for (const auto& cancel : cancels_) cancel();
  }

  std::vector<Check> Run() {
    if (ClusterAccess()) {
      Settings();
    } else {
      for (const Titled* t : {&kStackConfig, &kAccessSecret, &kProxy, &kImagePull}) {
        Add(Skipped(*t, "the cluster cannot be read"));
      }
    }
    Service();
    Registry();
    // Placed after Registry, which may add the registry's clock reading, and after Service, which
    // may set the certificate chain.
    Add(CheckClock(clock_readings_, service_chain_, std::chrono::system_clock::now()));
    Egress();
    if (extent_ == RunExtent::kAll) Manifest();
    return std::move(checks_);
  }

 private:
  void Add(Check check) {
    // Once the run is cut short (SIGINT, SIGTERM), what was being checked and everything after it
    // is reported as not checked rather than as failed.
    if (ctx_.Err()) {
      check = Check::Skip(check.id, check.title, std::string(kInterrupted));
    }
    // Called before the check is moved into the list, and after the interruption test, so the
    // callback sees just what the list will hold.
    if (on_check_) on_check_(check);
    checks_.push_back(std::move(check));
  }

  // A context for one step that talks to a peer: it ends with the run's, or after
  // --connect-timeout, so a peer that never answers holds no step for ever. Every call of a step
  // that may block takes it, never the run's context itself.
  base::Context Step() {
    const auto timeout = cfg_.zorn_cfg.atrium_config->connect_timeout;
    // A timeout of zero or less means no limit per step. Otherwise each call starts a new full
    // timeout: at 10 s, two steps in a row may take 20 s.
    if (timeout.count() <= 0) return ctx_;
    auto [step, cancel] = base::Context::WithTimeout(ctx_, std::chrono::duration_cast<base::Clock::duration>(timeout));
    cancels_.push_back(cancel);
    return step;
  }

  // cluster.config, cluster.api, cluster.rights; true when the cluster can be read.
  bool ClusterAccess() {
    auto ns = kube::GetPodNamespace(*env_);
    auto rc = kube::LoadRESTConfig(*env_);
    Add(CheckClusterConfig(ns, DescribeRESTSource(*env_), rc));
    if (!Passed(checks_.back())) {
      Add(Skipped(kClusterAPI, "no cluster configuration"));
      Add(Skipped(kRights, "no cluster configuration"));
      return false;
    }
    // Reading *ns and *rc rests on CheckClusterConfig not passing when either is an error.
    namespace_ = *ns;
    rest_config_ = *rc;
    rest_config_->timeout_millis = cfg_.RequestTimeout().count();  // each request bounded as the attach's

    // The attach's type registry, then its client, which reads discovery before it returns.
    if (!cfg_.scheme) cfg_.scheme = std::make_shared<kube::Scheme>();
    base::Result<std::shared_ptr<kube::Interface>> client = base::Error("no client");
    base::Status registered = base::Ok();
    for (auto step : bootstrapper::config::DefaultSchemeBuilder()) {
      if (registered.ok()) registered = step(*cfg_.scheme);
    }
    if (registered.ok()) {
      client = kube::NewClient(Step(), rest_config_, cfg_.scheme);
    } else {
      client = registered.error().Wrapped("failed to add to scheme");
    }
    base::Result<kube::VersionInfo> version = base::Error("no client");
    if (client.ok()) {
      // The local clock around the request, against the Date of the answer.
      const auto sent = std::chrono::system_clock::now();
      version = (*client)->ServerVersion(Step());
      // This becomes the first entry of clock_readings_; Service reads front() as the API server's
      // clock.
      if (version.ok())
        clock_readings_.push_back({"the API server", version->date, sent, std::chrono::system_clock::now()});
    }
    Add(CheckAPIServer(rest_config_->host, client, version));
    if (!Passed(checks_.back())) {
      Add(Skipped(kRights, "the API server does not answer"));
      return false;
    }
    // Set only once the API server has answered: later steps take a null client_ to mean that the
    // cluster cannot be read.
    client_ = *client;

    const auto& zc = cfg_.zorn_cfg;
    RightNames names;
    names.pod_namespace = namespace_;
    names.access_secret_namespace = zc.auth_config->auth_access_secret_namespace;
    names.access_secret_name = zc.auth_config->auth_access_secret_name;
    names.proxy_secret_namespace = zc.proxy_config->proxy_secret_namespace;
    names.proxy_secret_name = zc.proxy_config->proxy_secret_name;
    names.image_pull_secret_namespace = cfg_.ImagePull().namespace_;
    names.image_pull_secret_name = cfg_.ImagePull().name;
    // All reviews share one Step, so the timeout covers the whole list. The outcome does not
    // change the return value: with rights refused, the settings are still read one by one.
    Add(CheckRights(Step(), *client_, AttachRights(names)));
    return true;
  }

  void Settings() {
    const auto& zc = cfg_.zorn_cfg;
    auto metadata = md::DiscoverClusterMetadata(md::SharedClientDependencies(client_, env_), Step(), rest_config_, {});
    Add(CheckStackConfig(namespace_, metadata));
    // Kept even if the check above failed: Registry also asks for stack_config_ok_, but Egress
    // uses the URL alone.
    if (metadata.ok()) registry_url_ = metadata->agent.image_registry_url;
    stack_config_ok_ = Passed(checks_.back());

    const std::string& secret_ns = zc.auth_config->auth_access_secret_namespace;
    const std::string& secret_name = zc.auth_config->auth_access_secret_name;
    Add(CheckAccessSecret(secret_ns, secret_name, client_->GetSecret(Step(), secret_ns, secret_name)));
    access_ok_ = Passed(checks_.back());

    // Read separately only to tell where the settings come from; the values used are those of
    // GetConfig. The point of presence wins when both exist, and a read that succeeds without a
    // value means that source is not configured.
    auto pop = framework::proxy::GetQuarnPoPConfig(Step(), *client_, namespace_);
    auto settings = framework::proxy::GetConfig(Step(), *client_, namespace_, zc.proxy_config->proxy_secret_namespace,
                                                zc.proxy_config->proxy_secret_name);
    ProxySource source = ProxySource::kNone;
    if (pop.ok() && pop->has_value()) {
      source = ProxySource::kPointOfPresence;
    } else if (settings.ok() && settings->has_value()) {
      source = ProxySource::kSecret;
    }
    Add(CheckProxySettings(source, zc.proxy_config->proxy_secret_namespace, zc.proxy_config->proxy_secret_name,
                           settings, zc.atrium_config->server_url));
    proxy_source_ = source;
    // An empty proxy_ with proxy_known_ true means that no proxy is set, which is a valid route;
    // proxy_known_ false means the settings could not be read, and Service then skips its checks.
    if (settings.ok()) {
      proxy_ = *settings;
      proxy_known_ = true;
    }

    const auto& pull = cfg_.ImagePull();
    Add(CheckImagePullSecret(pull, framework::imageregistry::GetImagePullConfig(Step(), *client_, pull), namespace_));
  }

  void Service() {
    if (!proxy_known_) {
      // proxy_known_ is false both when Settings did not run and when it could not read the proxy;
      // client_ tells the two apart.
      const std::string why = client_ ? "the proxy settings cannot be read" : "the cluster cannot be read";
      for (const Titled* t : {&kReach, &kTLS, &kAgent}) Add(Skipped(*t, why));
      return;
    }
    const auto& ac = *cfg_.zorn_cfg.atrium_config;
    // The route, name and roots of the attach's own connection for these proxy settings.
    const Route route = RouteOf(ac, proxy_, proxy_source_);
    // Stored before the reach check, so Egress can test the policies against this address even
    // when the service cannot be reached.
    service_address_ = route.address;
    Add(CheckReach(Step(), route));
    if (!Passed(checks_.back())) {
      Add(Skipped(kTLS, "the service cannot be reached"));
      Add(Skipped(kAgent, "the service cannot be reached"));
      return;
    }

    // The attach's connection refuses to start without these, before it dials.
    if (ac.ca_bundle.empty() || ac.server_name.empty()) {
      Add(ac.ca_bundle.empty()
              ? Check::Fail(kTLS.id, kTLS.title, "--zorn-ca is empty: the attach does not connect without a CA bundle",
                            "set --zorn-ca to the PEM bundle of the CA that issued the service's certificate")
              : Check::Fail(kTLS.id, kTLS.title, "--server-name is empty: the attach does not connect without it",
                            "set --server-name (the attach requires it; the certificate is verified for the host of "
                            "--server)"));
      Add(Skipped(kAgent, "the TLS handshake failed"));
      return;
    }
    TLSProbeOptions options;
    options.address = route.address;
    options.server_name = route.channel.authority;
    options.ca_bundle_path = ac.ca_bundle;
    options.extra_root_pem = route.channel.extra_root;
    auto probe = ProbeTLS(Step(), options);
    // Then the attach's own connection: its verification of the chain decides, and the first
    // refusal ends the wait instead of the connect timeout.
    std::optional<AttachHandshake> seen;
    // This error stays in place when no dial is made, and TLSCheckOf receives it as the outcome.
    base::Result<std::shared_ptr<grpc::Channel>> channel = base::Error("no connection attempted");
    // gRPC runs over HTTP/2, so the dial is tried only where the probe's handshake agreed on h2.
    if (probe.ok() && probe->alpn == "h2") {
      auto [dial, cancel] = base::Context::WithCancel(Step());
      cancels_.push_back(cancel);
      // Shared with the callback, which may run after this block has ended; for the same reason
      // `options` is captured by copy. `cancel = cancel` makes a plain variable, since C++17
      // lambdas cannot capture a structured binding by name.
      auto observed = std::make_shared<ObservedHandshake>();
      auto atrium = framework::atrium::NewConnection(
          cfg_.zorn_cfg.atrium_config, proxy_, log_,
          [observed, options, cancel = cancel](const framework::atrium::HandshakeVerification& v) {
            // Record comes first so every handshake is offered to it; the dial is cancelled only
            // if the first one was refused. A first handshake that verifies leaves the dial to run
            // on to its own end.
            if (observed->Record(v, options) && !v.status.ok()) cancel();
          });
      channel = atrium->GetConnection(dial);
      seen = observed->First();
    }
    Check tls = TLSCheckOf(route, probe, seen, channel.ok() ? base::Ok() : base::Status(channel.error()), options);
    if (seen || probe.ok()) {
      // The attach's own verification takes precedence; the probe's is used only when no handshake
      // was observed, and the condition above makes sure it exists then.
      const TLSVerdict& verdict = seen ? seen->verdict : probe->verdict;
      service_chain_ = seen ? seen->chain : probe->chain;
      // A certificate refused for its validity: whether the local clock explains it.
      std::optional<std::chrono::seconds> skew;
      // front() is the API server's reading here: Registry, which may add another, has not run
      // yet.
      if (!clock_readings_.empty()) skew = SkewOf(clock_readings_.front());
      if (std::string why = ClockExplanation(verdict, skew, std::chrono::system_clock::now()); !why.empty()) {
        tls.finding += "; " + why;
        tls.With("clock", why);
      }
    }
    Add(std::move(tls));
    if (!Passed(checks_.back())) {
      Add(Skipped(kAgent, "the TLS handshake failed"));
      return;
    }
    if (!channel.ok()) {
      Add(AgentConnectionFailed(channel.error(), route));
      return;
    }
    // Tested this late so that reach and TLS are reported even without a usable token.
    if (!access_ok_) {
      Add(Skipped(kAgent, "the access Secret holds no usable token"));
      return;
    }

    // The attach's own authentication: the access Secret read again, then the agent read.
    channel_ = *channel;
    auto credentials =
        framework::auth::NewAccessTokenReader(cfg_.zorn_cfg.auth_config)->ReadCallCredentials(Step(), *client_);
    if (!credentials.ok()) {
      Add(CheckAgent(credentials.error()));
      return;
    }
    credentials_ = std::move(credentials).value();
    bootstrapper::cluster::ZornCommunicator service(bootstrapper::cluster::NewZornClientProvider(channel_));
    Add(CheckAgent(service.GetWorkloadCluster(Step(), *credentials_)));
    agent_ok_ = Passed(checks_.back());
  }

  void Registry() {
    // Here the two registry checks are absent from the report altogether, not skipped.
    if (!stack_config_ok_ || registry_url_.empty()) return;  // no registry named: nothing to check
    if (!agent_ok_ || !credentials_) {
      Add(Skipped(kArtifacts, "the service cannot be read"));
      Add(Skipped(kImages, "the service cannot be read"));
      return;
    }
    // The registry's clock, from the answers to the image check's own requests.
    ClockRecorder registry_clock("the image registry");
    // registry_clock has to be declared before `artifacts`: the wrapper holds a reference to it,
    // and locals are destroyed in reverse order.
    auto artifacts = bootstrapper::cluster::NewAgentArtifactsClient(
        channel_, client_, log_, rest_config_->proxy, cfg_.RequestTimeout(),
        [&registry_clock](std::shared_ptr<http::Transport> t) { return registry_clock.Wrap(std::move(t)); });
    auto images = artifacts->GetAgentArtifacts(Step(), *credentials_);
    Add(CheckArtifacts(images));
    if (!images.ok()) {
      Add(Skipped(kImages, "the artifact list is unknown"));
      return;
    }
    // Each image alone, so that one missing hides none after it; with the reference the check
    // fetched and the registry's digest of it, for the image list.
    std::vector<ImageResult> results;
    for (const std::string& image : *images) {
      framework::imageregistry::ImageDigests digests;
      // This reference is good only until the next emplace_back, which may move the vector's
      // storage, so it is used within this pass alone.
      ImageResult& r = results.emplace_back();
      r.image = image;
      r.status = artifacts->CheckIfImagesExist(Step(), cfg_.ImagePull(), registry_url_, {image}, &digests);
      if (auto reference = framework::imageregistry::ImageReference(registry_url_, image); reference.ok()) {
        r.reference = *reference;
      }
      if (auto it = digests.find(image); it != digests.end()) r.digest = it->second;
    }
    if (auto reading = registry_clock.reading()) clock_readings_.push_back(*reading);
    Add(CheckImages(registry_url_, results));
  }

  // cluster.egress: the NetworkPolicies of the Pod's namespace against the peers the attach
  // reaches, each at the address its name resolves to now.
  void Egress() {
    if (!client_) {
      Add(Check::Skip(kEgressID, kEgressTitle, "the cluster cannot be read"));
      return;
    }
    std::vector<EgressPeer> peers;
    bool names = false;
    auto add = [&](const std::string& name, const std::string& host, const std::string& port) {
      if (host.empty()) return;
      EgressPeer peer;
      peer.name = name;
      peer.port = std::atoi(port.c_str());
      auto found = http::LookUpHost(Step(), host, std::nullopt);
      if (found.ok() && !found->addresses.empty()) peer.address = found->addresses.front();
      names = names || peer.address != host;
      peers.push_back(std::move(peer));
    };
    auto add_url = [&](const std::string& name, std::string url) {
      if (url.find("://") == std::string::npos) url = "https://" + url;
      auto parsed = base::ParseURL(url);
      if (!parsed.ok()) return;
      auto split = base::SplitHostPort(parsed->host);
      if (split.ok()) {
        add(name, split->first, split->second);
      } else {
        add(name, parsed->host, parsed->scheme == "http" ? "80" : "443");
      }
    };
    if (!service_address_.empty()) {
      if (auto split = base::SplitHostPort(service_address_); split.ok()) {
        add("the management service", split->first, split->second);
      }
    }
    if (!registry_url_.empty()) add_url("the image registry", registry_url_);
    add_url("the API server", rest_config_->host);
    if (names) {
      peers.push_back({"DNS", "", 53, "UDP"});
      peers.push_back({"DNS", "", 53, "TCP"});
    }
    auto policies = ListAll("networking.k8s.io/v1", "NetworkPolicy", namespace_);
    Add(CheckEgress(namespace_, AttachPodLabels(), policies, peers));
  }

  // Every object of a kind in a namespace, page by page.
  base::Result<std::vector<nlohmann::json>> ListAll(const std::string& api_version, const std::string& kind,
                                                    const std::string& ns) {
    std::vector<nlohmann::json> all;
    kube::ListOptions options;
    options.limit = 500;
    do {
      auto page = client_->ListObjects(Step(), api_version, kind, ns, options);
      // An error on a later page drops the pages already read, so a caller does not take a partial
      // list for the whole. At 500 per page, 1200 objects need at least three pages, each with its
      // own timeout.
      if (!page.ok()) return page.error();
      for (auto& item : page->items) all.push_back(std::move(item));
      options.continue_token = page->continue_token;
    } while (!options.continue_token.empty());
    return all;
  }

  // manifest.dry-run: the manifest read from the service and prepared as the attach does it, and
  // each object's create decided by the API server as a dry run (nothing is stored).
  void Manifest() {
    if (!client_) {
      for (const Titled* t : {&kDryRun, &kQuota}) Add(Skipped(*t, "the cluster cannot be read"));
      return;
    }
    if (!agent_ok_ || !credentials_) {
      for (const Titled* t : {&kDryRun, &kQuota}) Add(Skipped(*t, "the service cannot be read"));
      return;
    }
    bootstrapper::cluster::ZornCommunicator service(bootstrapper::cluster::NewZornClientProvider(channel_));
    auto manifest = service.GetWorkloadClusterManifest(Step(), *credentials_);
    if (!manifest.ok()) {
      std::string phase;
      // The phase comes from the details of the agent check stored earlier; it stays empty when
      // that check has none.
      for (const Check& c : checks_) {
        if (auto it = c.details.find("phase"); c.id == kAgent.id && it != c.details.end()) phase = it->second;
      }
      Add(CheckManifestMissing(manifest.error(), phase));
      Add(Skipped(kQuota, "the service has no attach manifest"));
      return;
    }
    auto objects =
        bootstrapper::cluster::PrepareManifest(Step(), *client_, cfg_.ImagePull(), *manifest, namespace_, log_);
    if (!objects.ok()) {
      Add(CheckManifestUnprepared(objects.error()));
      Add(Skipped(kQuota, "the manifest cannot be prepared"));
      return;
    }
    std::vector<DryRunResult> results;
    std::set<std::string> namespaces;  // created by the objects so far
    std::vector<QuotaObject> counted;  // what the attach would create, for the quotas
    std::vector<std::string> quota_namespaces;
    for (const auto& object : *objects) {
      // `namespaces` tells the dry run which namespaces earlier objects would create; as nothing
      // is stored, the server cannot know of them from those dry runs.
      DryRunResult& result = results.emplace_back(DryRunObject(Step(), *client_, object, namespaces));
      if (result.outcome == DryRunOutcome::kExists) {
        // The attach leaves it as it is: what the cluster holds against what the manifest says.
        const nlohmann::json& o = object.object;
        auto held = client_->GetObject(Step(), StringMember(o, "apiVersion"), StringMember(o, "kind"),
                                       result.namespaced ? MetaMember(o, "namespace") : "", MetaMember(o, "name"));
        result.comparison =
            held.ok() ? DescribeDifference(DifferingFields(o, *held)) : "not compared: " + held.error().Text();
      } else if (result.namespaced) {
        QuotaObject q{result.object, result.ns, QuotaUsage(object.object, result.group, result.resource)};
        // Quotas are read once per namespace, and not for one that an earlier object creates. With
        // a Namespace `a` first and then new pods in `a`, `b` and `b`, only `b` is listed, though
        // all three pods are counted.
        if (!q.ns.empty() && namespaces.count(q.ns) == 0 &&
            std::find(quota_namespaces.begin(), quota_namespaces.end(), q.ns) == quota_namespaces.end()) {
          quota_namespaces.push_back(q.ns);
        }
        counted.push_back(std::move(q));
      }
      // Runs after the object's own dry run, so a namespace counts for the objects behind it, not
      // for its own Namespace object.
      if (std::string ns = CreatedNamespace(object.object); !ns.empty()) namespaces.insert(std::move(ns));
    }
    Add(CheckManifestDryRun(results));
    std::vector<NamespaceQuotas> quotas;
    for (const std::string& ns : quota_namespaces) {
      quotas.push_back({ns, ListAll("v1", "ResourceQuota", ns)});
    }
    Add(CheckQuotas(counted, quotas));
  }

  const base::Context& ctx_;
  bootstrapper::config::BootstrapperConfig& cfg_;
  std::shared_ptr<const base::Environment> env_;
  logconfig::Logger log_;
  std::function<void(const Check&)> on_check_;
  RunExtent extent_;
  std::vector<base::CancelFunc> cancels_;
  std::vector<Check> checks_;

  std::string namespace_;
  std::vector<ClockReading> clock_readings_;    // the API server's once it answered, then the registry's
  std::string service_address_;                 // "host:port" the attach's connection dials
  std::vector<CertificateInfo> service_chain_;  // as received, once a handshake got that far
  // Non-null once the cluster configuration was found; it may be set while client_ is still null.
  std::shared_ptr<kube::RESTConfig> rest_config_;
  std::shared_ptr<kube::Interface> client_;
  std::string registry_url_;
  bool stack_config_ok_ = false;
  bool access_ok_ = false;
  bool proxy_known_ = false;
  ProxySource proxy_source_ = ProxySource::kNone;
  bool agent_ok_ = false;
  std::optional<framework::proxy::ProxyConnConfig> proxy_;
  std::shared_ptr<grpc::Channel> channel_;
  std::optional<api::CallCredentials> credentials_;  // once the access token was read
};

}  // namespace

std::vector<Check> RunChecks(const base::Context& ctx, bootstrapper::config::BootstrapperConfig& cfg,
                             std::shared_ptr<const base::Environment> env, const logconfig::Logger& log,
                             const std::function<void(const Check&)>& on_check, RunExtent extent) {
  // The temporary Diagnosis lives until the end of this statement: the list is moved out first,
  // then its destructor cancels the step contexts.
  return Diagnosis(ctx, cfg, std::move(env), log, on_check, extent).Run();
}

}  // namespace zorn::diagnose
