/*
 * Sends one HTTP request at a time per call through libcurl and waits for its answer. Do builds a
 * Transfer on its stack, the Setup functions fill in its easy handle, RunLoop drives it on a multi
 * handle of its own, and MapResult turns the outcome into a response or an error. The callbacks
 * reach the Transfer through a raw pointer and leave flags there that explain a failure libcurl
 * reports just as a code. Calls on one transport share connections and DNS entries, and TLS
 * sessions if asked, through the Pool's share handle.
 */
#include "http/curl.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/url.h"
#include "http/url_parts.h"

namespace zorn::http {

namespace {

// Runs before the first handle is made; the once flag lets several threads create transports at
// the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append copies the line and returns the head of the list, new when the list was null.
// The old head is released first so that reset does not free the nodes just extended.
void Append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// libcurl's CONNECT_TO entry sending every connection to `hostComponent` ("host[:port]").
std::string ConnectToEntry(const std::string& hostComponent) {
  // The two empty fields in front match any host and port. Brackets are stripped and then put back
  // where a colon shows an IPv6 address, so "::1" and "[::1]" end alike. An empty port at the end
  // keeps the request's own.
  auto split = base::SplitHostPort(hostComponent);
  std::string host = split.ok() ? split->first : hostComponent;
  std::string port = split.ok() ? split->second : "";
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "::" + host + ":" + port;
}

// State of one request, reachable from libcurl's callbacks.
struct Transfer {
  // Both are borrowed and must outlive the transfer.
  const Options* options = nullptr;
  const Request* request = nullptr;
  Easy easy;
  Multi multi;
  Slist headers, resolve, connectTo;
  std::string url;
  std::string proxy;  // "" for none
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;
  bool tooLarge = false;
  std::optional<base::Error> hookError;
  // The request went out and no answer to it has begun: its connection may not be replaced.
  bool awaitingAnswer = false;
  // A new connection was refused because the request had gone out on the one before.
  bool resendRefused = false;
  // Set once the easy handle has joined the multi handle; an earlier return leaves nothing to
  // detach.
  bool added = false;

  // The body runs before the members are destroyed, so the easy handle is detached while both
  // handles still exist.
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
    std::fill(proxy.begin(), proxy.end(), '\0');  // may hold the proxy's password
  }
};

// Returning less than len makes libcurl fail the transfer, and tooLarge tells MapResult why. A
// body of exactly cap bytes passes, and a cap of zero means no limit.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t cap = t->options->maxBodyBytes;
  if (cap > 0 && t->response.body.size() + len > cap) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Whatever header line arrives, an answer has begun; the next head sent, after a redirect for
  // instance, sets the flag again.
  t->awaitingAnswer = false;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after a redirect or an interim answer): start over.
    t->response.headers.clear();
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, and the text is "Not Found".
    // Without a second space it is empty.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    t->response.statusText = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    return len;
  }
  const size_t colon = line.find(':');
  // The blank line that ends a head has no colon and is dropped here. Repeated names stay separate
  // entries in the order received.
  if (colon == std::string::npos) return len;
  std::string value = line.substr(colon + 1);
  const size_t b = value.find_first_not_of(" \t");
  value = b == std::string::npos ? "" : value.substr(b);
  t->response.headers.emplace_back(line.substr(0, colon), std::move(value));
  return len;
}

// Sets the flag that OnHeader clears and OnOpenSocket reads, so the three together know whether a
// request is out unanswered.
int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Transfer*>(user)->awaitingAnswer = true;
  return 0;
}

// Lets the caller's hook adjust the TLS context before the handshake. A libcurl code cannot carry
// the hook's own error, so that is kept in hookError and the code returned just aborts the
// connection.
CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto st = t->options->sslContextHook(static_cast<SSL_CTX*>(sslctx), *t->request);
  if (st.ok()) return CURLE_OK;
  t->hookError = st.error();
  return CURLE_SSL_CERTPROBLEM;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl sends a request again on a new connection when the kept-alive one it went out on
  // closes before any answer. The server may have carried it out (a create, an Event): a request
  // that went out is never sent twice.
  if (t->awaitingAnswer) {
    // CURL_SOCKET_BAD makes the connection attempt fail; the flag lets MapResult name the real
    // reason in place of a connect error.
    t->resendRefused = true;
    return CURL_SOCKET_BAD;
  }
  // libcurl may open a socket for each address it tries, so one request can call the hook more
  // than once.
  if (t->options->onNewConnection) t->options->onNewConnection(*t->request);
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// With CURL_BLOB_COPY libcurl keeps its own copy, so data need not outlive the call.
void SetBlob(CURL* h, CURLoption opt, const std::string& data) {
  struct curl_blob blob {};
  blob.data = const_cast<char*>(data.data());
  blob.len = data.size();
  blob.flags = CURL_BLOB_COPY;
  curl_easy_setopt(h, opt, &blob);
}

// The transfer's URL, and the connection routing of the server-name and connect-host overrides.
void SetupRouting(Transfer& t) {
  CURL* h = t.easy.get();
  const Options& o = *t.options;
  t.url = t.request->url;
  UrlParts p = SplitUrl(t.url);
  if (!o.serverName.empty() && p.scheme == "https") {
    t.url = p.scheme + "://" + o.serverName + ":" + p.port + p.rest;
    Append(t.connectTo, o.serverName + ":" + p.port + ":" + p.host + ":" + p.port);
    Append(t.headers, "Host: " + p.host + ":" + p.port);
  } else if (!o.connectHost.empty()) {
    Append(t.connectTo, ConnectToEntry(o.connectHost));
  }
  // libcurl keeps the pointer to a list and does not copy it, which is why the lists live in the
  // Transfer; strings such as the URL are copied.
  if (t.connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connectTo.get());
  for (const auto& r : o.resolve) Append(t.resolve, r);
  if (t.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve.get());
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
}

// The request's proxy, chosen by the options' selector; an explicit empty proxy and exemption
// list keep libcurl from reading the environment's.
base::Status SetupProxy(Transfer& t) {
  CURL* h = t.easy.get();
  if (t.options->proxy) {
    // The selector sees the request's own URL, not the one SetupRouting rewrote, so a server-name
    // override does not change the choice. It is made once, and followed redirects keep it.
    auto url = base::ParseURL(t.request->url);
    if (!url.ok()) return url.error();
    auto chosen = t.options->proxy->ProxyFor(*url);
    if (!chosen.ok()) return chosen.error().Wrapped("proxy");
    if (chosen->has_value()) t.proxy = (*chosen)->String();
  }
  curl_easy_setopt(h, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  return base::Ok();
}

// Stores the address of t in the handle for the callbacks, so the Transfer must not move
// afterwards.
void SetupBasics(Transfer& t, CURLSH* share) {
  CURL* h = t.easy.get();
  const Options& o = *t.options;
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Without this libcurl may use signals to time out name lookups, which is unfit for a program
  // with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A zero count selects libcurl's default limit, not an unlimited wait.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));  // NOLINT
  if (!o.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.userAgent.c_str());
  if (o.http1Only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // NOLINT
  if (o.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  // The debug hook says when a request's head has gone out (nothing is printed).
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  // libcurl calls the debug function only in verbose mode. Without it awaitingAnswer would stay
  // false and OnOpenSocket would let a request go out twice.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
}

void SetupTls(Transfer& t, const std::optional<KeyPair>& keyPair) {
  CURL* h = t.easy.get();
  const Options& o = *t.options;
  // The first case that applies wins: no verification, then the PEM text, then the file. With none
  // of them libcurl's default authorities stand.
  if (o.insecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (o.caPem) {
    SetBlob(h, CURLOPT_CAINFO_BLOB, *o.caPem);
    // Clears the default directory of authorities, which would otherwise be accepted beside the
    // given ones.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (o.caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // A pair with either half empty is passed over, and the request goes on without it.
  if (keyPair && !keyPair->certPem.empty() && !keyPair->keyPem.empty()) {
    SetBlob(h, CURLOPT_SSLCERT_BLOB, keyPair->certPem);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(h, CURLOPT_SSLKEY_BLOB, keyPair->keyPem);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // Goes with New, which shares TLS sessions between requests under the same option.
  if (!o.sessionCache) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (o.sslContextHook) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }
}

// Adds to the list that SetupRouting may have begun with a Host line, then hands the whole list to
// libcurl.
void SetupMethodAndHeaders(Transfer& t) {
  CURL* h = t.easy.get();
  const Request& r = *t.request;
  const std::string method = r.method.empty() ? "GET" : r.method;
  for (const auto& [k, v] : r.headers) Append(t.headers, k + ": " + v);
  // A name with nothing after the colon removes libcurl's own header. Otherwise a larger upload
  // could pause, waiting for a "100 Continue".
  Append(t.headers, "Expect:");
  // NOBODY also tells libcurl not to wait for a body that a HEAD answer announces but does not
  // carry.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST mode is what sends a body; CUSTOMREQUEST then replaces just the method word. PUT, a
    // DELETE without a body and a GET with one all come this way.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied, so the request must stay unchanged until the transfer ends. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
}

// How the transfer loop ended.
struct LoopEnd {
  bool finished = false;  // libcurl reported the transfer done, with `result`
  CURLcode result = CURLE_OK;
  bool canceled = false;
  bool timedOut = false;
  std::optional<base::Error> failure;
};

// Drives the transfer on its own multi handle, so a done context wakes the wait at once.
LoopEnd RunLoop(const base::Context& ctx, Transfer& t, std::optional<base::Clock::time_point> deadline) {
  LoopEnd end;
  CURLM* multi = t.multi.get();
  if (curl_multi_add_handle(multi, t.easy.get()) != CURLM_OK) {
    end.failure = base::Error("cannot start the HTTP request");
    return end;
  }
  t.added = true;
  std::atomic<bool> canceled{false};
  // The callback may run on another thread, where curl_multi_wakeup is allowed while other multi
  // calls are not. The registration is declared after the flag it refers to and so is destroyed
  // before it.
  base::DoneRegistration reg = ctx.OnDone([&canceled, multi] {
    canceled = true;
    curl_multi_wakeup(multi);
  });
  while (true) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      end.failure = base::Error(curl_multi_strerror(mc));
      return end;
    }
    int queued = 0;
    // Looked at before the cancel flag and the deadline, so a transfer that has just finished
    // keeps its result.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        end.result = msg->data.result;
        end.finished = true;
      }
    }
    if (end.finished) return end;
    if (canceled) break;
    int waitMs = 1000;
    if (deadline) {
      auto now = base::Clock::now();
      if (now >= *deadline) {
        end.timedOut = true;
        return end;
      }
      // Rounded up: 0.4 ms left becomes a wait of 1 ms, where 0 would spin until the deadline.
      // With 2500 ms left the one-second limit applies.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
    }
    // A wakeup sent just before this call is remembered and ends the wait at once, so a cancel
    // after the check above is not missed.
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (canceled) break;
  }
  end.canceled = true;
  return end;
}

// The request's result from the way the loop ended.
base::Result<Response> MapResult(const base::Context& ctx, Transfer& t, const LoopEnd& end,
                                 std::optional<base::Clock::time_point> deadline) {
  if (end.failure) return *end.failure;
  if (!end.finished) {
    if (auto err = ctx.Err()) return *err;
    // The deadline is the earlier of the context's and the request's own. With the context at 5 s
    // and a timeout of 10 s the context's error is returned; with a timeout of 3 s it is the
    // timeout text.
    if (end.timedOut) {
      // The caller's deadline ended the request (its timer may not have fired yet).
      if (ctx.Deadline() && *ctx.Deadline() <= *deadline) return base::Error::DeadlineExceeded();
      return base::Error(kTimeoutText);
    }
    return base::Error::Canceled();
  }
  if (end.result != CURLE_OK) {
    // The context and the reasons left by the callbacks come first, since libcurl would report
    // those cases as a plain write, connect or certificate failure.
    if (auto err = ctx.Err()) return *err;
    if (t.tooLarge) return base::Errorf("response body exceeds %zu bytes", t.options->maxBodyBytes);
    if (t.resendRefused) {
      return base::Error("the connection closed after the request was sent and before any answer; "
                         "the request is not sent again");
    }
    if (t.hookError) return *t.hookError;
    return base::Error(t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(end.result));
  }
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
  // The string belongs to the easy handle, so it is copied. After a server-name override it
  // carries the override name unless a redirect led elsewhere.
  char* eff = nullptr;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) {
    t.response.effectiveUrl = eff;
  }
  return std::move(t.response);
}

// Overwrites header lines that may hold credentials before their memory is freed.
void WipeHeaders(curl_slist* l) {
  for (; l != nullptr; l = l->next) {
    if (l->data != nullptr) std::fill(l->data, l->data + std::char_traits<char>::length(l->data), '\0');
  }
}

}  // namespace

// Holds what concurrent requests share, with one mutex for each kind of data libcurl locks, so a
// DNS lookup does not block use of the connections.
struct CurlTransport::Pool {
  Share share;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The access kind is ignored: readers take the mutex exclusively too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }
};

base::Result<std::shared_ptr<CurlTransport>> CurlTransport::New(Options options) {
  GlobalInit();
  auto pool = std::make_unique<Pool>();
  pool->share.reset(curl_share_init());
  if (!pool->share) return base::Error("cannot create HTTP connection pool");
  CURLSH* s = pool->share.get();
  curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Pool::Lock);
  curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
  // libcurl keeps this raw pointer. The Pool is on the heap, so its address stays the same when
  // ownership moves into the transport.
  curl_share_setopt(s, CURLSHOPT_USERDATA, pool.get());
  // Each request has its own multi handle, whose connections would end with it; sharing them is
  // what lets a later request reuse one.
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (options.sessionCache) curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(options), std::move(pool)));
}

CurlTransport::CurlTransport(Options options, std::unique_ptr<Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

CurlTransport::~CurlTransport() = default;

base::Result<Response> CurlTransport::Do(const base::Context& ctx, const Request& req) {
  return Do(ctx, req, options_.clientKeyPair);
}

// Blocks until the request ends. The key pair given here replaces the one in the options for this
// call, and an empty one means none.
base::Result<Response> CurlTransport::Do(const base::Context& ctx, const Request& req,
                                         const std::optional<KeyPair>& clientKeyPair) {
  if (auto err = ctx.Err()) return *err;
  Transfer t;
  t.options = &options_;
  t.request = &req;
  t.easy.reset(curl_easy_init());
  t.multi.reset(curl_multi_init());
  if (!t.easy || !t.multi) return base::Error("cannot create HTTP request");

  SetupBasics(t, pool_->share.get());
  SetupRouting(t);
  if (auto st = SetupProxy(t); !st.ok()) return st.error();
  SetupTls(t, clientKeyPair);
  SetupMethodAndHeaders(t);

  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  // A timeout of zero adds no bound, and a positive one can shorten the context's deadline but not
  // extend it.
  if (req.timeout.count() > 0) {
    auto bound = base::Clock::now() + req.timeout;
    if (!deadline || bound < *deadline) deadline = bound;
  }
  LoopEnd end = RunLoop(ctx, t, deadline);
  long connects = 0;  // NOLINT(runtime/int)
  // Read before the result is mapped, so connections opened by failed requests count too. A reused
  // connection adds zero.
  curl_easy_getinfo(t.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  connections_ += connects;
  auto result = MapResult(ctx, t, end, deadline);
  // The loop has ended, so libcurl no longer needs these lines for sending.
  WipeHeaders(t.headers.get());
  return result;
}

}  // namespace zorn::http
