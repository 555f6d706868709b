/*
 * Connects to the configured endpoint over gRPC, directly or through a proxy, and runs a jittered
 * polling loop until its context ends or an exit is requested. RouteOf turns the configuration and
 * optional proxy settings into a target, an authority and an extra root; GetConnection builds the
 * channel from them and returns it only once it is ready. GetHTTPClient applies the same CA bundle
 * and proxy root to HTTP requests and needs no channel first. The factories make sure Poll has
 * both its hooks, the sleep and the random draw.
 */
#include "framework/atrium/connection.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/status_macros.h"
#include "framework/atrium/interceptors.h"
#include "framework/atrium/tls.h"

namespace zorn::framework::atrium {
namespace {

// While a call is open, a ping goes out after 10 seconds of silence and waits 30 for its answer,
// so a dead connection is noticed after about 40 seconds.
constexpr int kKeepaliveTimeMs = 10 * 1000;
constexpr int kKeepaliveTimeoutMs = 30 * 1000;
// How often the blocking dial looks at the caller's context while it waits.
constexpr auto kDialSlice = std::chrono::milliseconds(50);

struct AtriumClient {
  // Null until GetConnection succeeds, and again after Close.
  std::shared_ptr<grpc::Channel> conn;
  std::optional<proxy::ProxyConnConfig> proxy_config;
};

// The proxy's root CA, when the settings carry both its PEM text and a parsed pool.
std::optional<std::string> ProxyRootCA(const proxy::ProxyConnConfig& pc) {
  const std::string& pem = pc.GetRawConfig().ca_cert;
  if (pem.empty() || pc.tls.root_c_as == nullptr) return std::nullopt;
  return pem;
}

// The connection NewConnection returns.
class AtriumConnectionImpl : public AtriumConnection {
 public:
  AtriumConnectionImpl(std::shared_ptr<const AtriumConfig> oc, std::optional<proxy::ProxyConnConfig> proxy_config,
                       logconfig::Logger log, PollHooks hooks, HandshakeObserver on_handshake)
      : oc_(std::move(oc)), log_(std::move(log)), hooks_(std::move(hooks)), on_handshake_(std::move(on_handshake)) {
    atrium_client_.proxy_config = std::move(proxy_config);
  }

  // Drops this object's reference only; a channel handed out earlier lives on while its holders
  // keep it.
  void Close() override { atrium_client_.conn.reset(); }

  void Exit() override { should_exit_.store(true); }

  bool ShouldExit() const override { return should_exit_.load(); }

  // Incomplete settings fail before any network use. Each call builds a new channel and stores it
  // only once it is ready, so a failed attempt leaves an earlier channel in place.
  base::Result<std::shared_ptr<grpc::Channel>> GetConnection(const base::Context& ctx) override {
    if (oc_->server_url.empty()) return base::Error("no YARROW endpoint provided");
    if (oc_->ca_bundle.empty()) return base::Error("empty CA bundle");
    if (oc_->server_name.empty()) return base::Error("server name is not provided");

    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // The route is the proxy settings' alone: the library's own reading of proxy variables from
    // the environment (a CONNECT tunnel) stays off.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);

    const ChannelRoute route = RouteOf(*oc_, atrium_client_.proxy_config);
    switch (route.via) {
      case ChannelRoute::Via::kReverseProxy:
        // The target is the proxy's host here, and gRPC would derive the authority from it, so the
        // server's own has to be set explicitly.
        args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, route.authority);
        log_.Info(base::Sprintf("using reverse proxy URL %s for YARROW communication", route.target.c_str()));
        log_.Info(base::Sprintf("using reverse proxy authority %s for YARROW communication", route.authority.c_str()));
        break;
      case ChannelRoute::Via::kTransparentProxy:
        log_.Info("using transparent proxy for YARROW communication");
        break;
      case ChannelRoute::Via::kDirect:
        break;
    }
    if (route.extra_root) log_.Info("adding proxy custom root ca into cert pool");

    auto tls = NewTLSConfig(log_, oc_->ca_bundle, route.extra_root, on_handshake_);
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(route.target, tls->ChannelCredentials(),
                                                                           args, NewInterceptorFactories(log_, oc_));

    auto [dialCtx, cancel] =
        base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(oc_->connect_timeout));
    auto err = WaitReady(dialCtx, *channel);
    cancel();
    if (err) return err->Wrapped("could not connect to YARROW endpoint");

    atrium_client_.conn = channel;
    return channel;
  }

  base::Result<std::optional<std::string>> GetFeatureFlag(const base::Context& ctx, kube::Interface& client,
                                                          const std::string& key) override {
    // Three outcomes stay distinct: an error when the map can't be read or holds no binary data,
    // an empty optional when only this key is missing, and otherwise the value.
    ZORN_ASSIGN_OR_RETURN(auto cm, client.GetConfigMap(ctx, oc_->feature_flag_ns, oc_->feature_flag_cm));
    if (cm.binary_data.empty()) return base::Error("no feature flags are present in feature flag configmap");
    auto it = cm.binary_data.find(key);
    if (it == cm.binary_data.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  base::Result<std::shared_ptr<HTTPClient>> GetHTTPClient() override {
    if (oc_->ca_bundle.empty()) return base::Error("empty CA bundle");
    HTTPClient::Options options;
    options.log = log_;
    std::optional<std::string> extra_root;
    if (const auto& pc = atrium_client_.proxy_config) {
      log_.Info("using proxy for HTTP communication");
      extra_root = ProxyRootCA(*pc);
      if (extra_root) log_.Info("adding proxy custom root ca into cert pool for HTTP communication");
      if (pc->url.has_value()) {
        log_.Info(base::Sprintf("using reverse proxy URL %s for HTTP communication", pc->url->Redacted().c_str()));
        options.connect_host = pc->url->host;
      }
    }
    options.tls = NewTLSConfig(log_, oc_->ca_bundle, extra_root);
    return std::make_shared<HTTPClient>(std::move(options));
  }

  // `fn` runs at once, and its errors are logged without ending the loop. The exit flag is read
  // between `fn` and the sleep, so an Exit made inside `fn` returns without waiting, while one
  // made during the sleep takes effect after the next run of `fn`.
  void Poll(const base::Context& ctx, const PollFunc& fn) override {
    while (!ctx.Done()) {
      base::Status st = fn();
      if (!st.ok()) log_.WithError(st.error()).Error("");
      if (ShouldExit()) return;
      hooks_.sleep(ctx, JitteredInterval());
    }
  }

 private:
  // Blocks until the channel is ready or the context ends; the context's error otherwise.
  static std::optional<base::Error> WaitReady(const base::Context& ctx, grpc::Channel& channel) {
    for (;;) {
      // Asking with true starts an idle channel connecting. A failed attempt is not an error here:
      // the loop goes on while gRPC retries, until the context ends.
      grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
      if (state == GRPC_CHANNEL_READY) return std::nullopt;
      if (auto err = ctx.Err()) return err;
      // WaitForStateChange knows nothing of the context, so each wait is kept to 50 ms; a state
      // change ends it sooner.
      auto until = std::chrono::system_clock::now() + kDialSlice;
      channel.WaitForStateChange(state, until);
    }
  }

  // The interval plus a uniform extra in [0, jitter x interval). A jitter that is not a positive
  // number (zero, negative, NaN) adds nothing, nor does a non-positive interval; an infinite
  // jitter counts as the largest finite factor. A wait beyond the longest duration saturates at
  // that duration instead of overflowing.
  std::chrono::nanoseconds JitteredInterval() const {
    using Nanoseconds = std::chrono::nanoseconds;
    const Nanoseconds interval = oc_->poll_interval;
    // An infinite jitter times a draw of 0 would be NaN, so it is capped first. std::min returns
    // its first argument when that is NaN, and the negated test below then catches it.
    const double jitter = std::min(oc_->poll_jitter, std::numeric_limits<double>::max());
    if (!(jitter > 0) || interval.count() <= 0) return interval;
    // An interval of 60 s, a jitter of 0.5 and a draw of 0.4 give 12 s extra, so a wait of 72 s.
    const double extra = hooks_.uniform() * jitter * static_cast<double>(interval.count());
    if (!(extra > 0)) return interval;
    const int64_t room = Nanoseconds::max().count() - interval.count();
    // Compared as doubles before the cast, because converting a double beyond int64_t's range is
    // undefined behaviour. An infinite product ends here too.
    if (extra >= static_cast<double>(room)) return Nanoseconds::max();
    const int64_t whole = static_cast<int64_t>(extra);
    if (whole > room) return Nanoseconds::max();
    return interval + Nanoseconds(whole);
  }

  std::shared_ptr<const AtriumConfig> oc_;
  AtriumClient atrium_client_;
  logconfig::Logger log_;
  // Atomic so that another thread can call Exit while Poll runs. It is not reset, so a later Poll
  // on this object runs `fn` once and returns.
  std::atomic<bool> should_exit_{false};
  PollHooks hooks_;
  HandshakeObserver on_handshake_;
};

PollHooks DefaultPollHooks() {
  // Held by shared pointer so that copies of the hook advance one generator; the mutex is shared
  // likewise, as the engine can't be used by several threads at once.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return PollHooks{
      [](const base::Context& ctx, std::chrono::nanoseconds d) { ctx.WaitFor(d); },
      [rng, mu] {
        std::lock_guard<std::mutex> lock(*mu);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*rng);
      },
  };
}

}  // namespace

// Only a proxy URL changes the target; the authority stays the server's. Without a URL the proxy
// is transparent and the target is unchanged, though its root CA is still passed on. A direct
// route leaves extra_root unset.
ChannelRoute RouteOf(const AtriumConfig& config, const std::optional<proxy::ProxyConnConfig>& proxy_config) {
  ChannelRoute route;
  route.target = config.server_url;
  route.authority = config.server_url;
  if (!proxy_config.has_value()) return route;
  if (proxy_config->url.has_value()) {
    route.via = ChannelRoute::Via::kReverseProxy;
    route.target = proxy_config->url->host;
  } else {
    route.via = ChannelRoute::Via::kTransparentProxy;
  }
  route.extra_root = ProxyRootCA(*proxy_config);
  return route;
}

// `config` must not be null: the connection's methods read it unchecked.
std::shared_ptr<AtriumConnection> NewConnection(std::shared_ptr<const AtriumConfig> config,
                                                std::optional<proxy::ProxyConnConfig> proxy_config,
                                                logconfig::Logger log, HandshakeObserver on_handshake) {
  PollHooks hooks = DefaultPollHooks();
  return std::make_shared<AtriumConnectionImpl>(std::move(config), std::move(proxy_config), std::move(log),
                                                std::move(hooks), std::move(on_handshake));
}

std::shared_ptr<AtriumConnection> NewConnectionWithHooks(std::shared_ptr<const AtriumConfig> config,
                                                         std::optional<proxy::ProxyConnConfig> proxy_config,
                                                         logconfig::Logger log, PollHooks hooks) {
  PollHooks defaults = DefaultPollHooks();
  // Each hook is filled in separately, so a caller can replace the sleep alone and keep the random
  // draws.
  if (!hooks.sleep) hooks.sleep = defaults.sleep;
  if (!hooks.uniform) hooks.uniform = defaults.uniform;
  return std::make_shared<AtriumConnectionImpl>(std::move(config), std::move(proxy_config), std::move(log),
                                                std::move(hooks), nullptr);
}

}  // namespace zorn::framework::atrium
