#include "framework/proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/status_macros.h"
#include "base/url.h"
#include "http/name_lookup.h"

namespace zorn::framework::proxy {
namespace {

using base::Error;
using base::Result;
using base::Status;

// The system's text for an errno value, in lower case as network errors are usually written.
std::string ErrnoText(int err) {
  // A second capital letter marks an acronym, which is left alone: "Connection refused" becomes
  // "connection refused", but a text starting with "RFS" stays.
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Waits until `fd` is ready for `events` or the context ends (its deadline included).
Status WaitFd(const base::Context& ctx, int fd, short events) {
  if (auto err = ctx.Err()) return *err;
  // Poll watches descriptors and knows nothing of contexts, so the end of the context is turned
  // into a readable eventfd that wakes the poll below.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return Error("eventfd: " + ErrnoText(errno));
  base::DoneRegistration reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    ssize_t n = ::write(wake, &one, sizeof one);
    (void)n;
  });
  Status result;
  while (true) {
    int timeout_ms = -1;
    if (auto deadline = ctx.Deadline()) {
      // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout before the deadline,
      // so zero here means the deadline has been reached. The cap of 1 << 30 ms keeps the value
      // within int; a longer wait just goes round the loop again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
      timeout_ms = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error("poll: " + ErrnoText(errno));
      break;
    }
    // The context is tested before the socket, so a context that has ended wins even when the
    // socket became ready as well.
    if (auto err = ctx.Err()) {
      result = *err;
      break;
    }
    // Error and hang-up events count as ready too: the caller's next socket call then reports what
    // happened.
    if (fds[0].revents != 0) break;
    if (n == 0 && timeout_ms == 0) {
      result = Error::DeadlineExceeded();
      break;
    }
  }
  // The registration goes before the descriptor is closed. The other way round, a late
  // cancellation could write to a number the system has since given to another file.
  reg.Reset();
  ::close(wake);
  return result;
}

// Keeps a write on a socket whose peer has gone from raising SIGPIPE on this thread.
class SigpipeGuard {
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 public:
  // Notes whether a SIGPIPE was already pending before blocking the signal, so that the destructor
  // can tell a signal raised under the guard from an earlier one.
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    // Takes up the SIGPIPE raised meanwhile while it is still blocked; restoring the mask first
    // would deliver it. One that was pending earlier is left for its own receiver.
    if (!was_pending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Runs an OpenSSL I/O step until it completes, waiting on the socket as it asks.
template <typename Step>
Result<int> DriveSSL(const base::Context& ctx, SSL* ssl, int fd, Step step) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    int rc = 0;
    {
      SigpipeGuard guard;
      rc = step();
    }
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ZORN_RETURN_IF_ERROR(WaitFd(ctx, fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
      continue;
    }
    return -err;
  }
}

}  // namespace

// Takes ownership of the descriptor, which must be non-blocking: on a blocking one, recv or send
// would wait inside the system call, out of the context's reach.
Conn::Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}

Conn::~Conn() { Close(); }

// May be called repeatedly, as the destructor does after an explicit Close. SSL_free leaves the
// descriptor open, because SSL_set_fd does not hand it over, so it is closed separately.
void Conn::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns -1 for a closed or TLS connection; the latter's session state cannot go along with a
// bare descriptor. The caller gets a blocking socket and must close it.
int Conn::ReleaseFd() {
  if (ssl_ != nullptr || fd_ < 0) return -1;
  int fd = fd_;
  fd_ = -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<size_t> Conn::Read(const base::Context& ctx, char* buf, size_t n) {
  if (fd_ < 0) return Error("read tcp " + remote_ + ": use of closed network connection");
  if (ssl_ != nullptr) {
    ZORN_ASSIGN_OR_RETURN(auto rc, DriveSSL(ctx, ssl_, fd_, [&] { return SSL_read(ssl_, buf, static_cast<int>(n)); }));
    if (rc > 0) return static_cast<size_t>(rc);
    int err = -rc;
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
    std::string why = err == SSL_ERROR_SYSCALL ? ErrnoText(errno) : OpenSSLErrorText("tls: read failed");
    ERR_clear_error();
    return Error("read tcp " + remote_ + ": " + why);
  }
  while (true) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZORN_RETURN_IF_ERROR(WaitFd(ctx, fd_, POLLIN));
      continue;
    }
    return Error("read tcp " + remote_ + ": " + ErrnoText(errno));
  }
}

// A call may take just part of the data: if 4 of 10 bytes go out, the view shrinks to the other 6
// and the loop goes on. After an error, some bytes may already have been sent.
Status Conn::Write(const base::Context& ctx, std::string_view data) {
  if (fd_ < 0) return Error("write tcp " + remote_ + ": use of closed network connection");
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ZORN_ASSIGN_OR_RETURN(auto rc, DriveSSL(ctx, ssl_, fd_, [&] {
                              return SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                            }));
      if (rc <= 0) {
        int err = -rc;
        std::string why =
            err == SSL_ERROR_SYSCALL && errno != 0 ? ErrnoText(errno) : OpenSSLErrorText("tls: write failed");
        return Error("write tcp " + remote_ + ": " + why);
      }
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZORN_RETURN_IF_ERROR(WaitFd(ctx, fd_, POLLOUT));
      continue;
    }
    return Error("write tcp " + remote_ + ": " + ErrnoText(errno));
  }
  return base::Ok();
}

// Needs an open connection without TLS. The session is stored only after a successful handshake;
// on failure it is freed while the socket stays open for the caller to close.
Status Conn::StartTLS(const base::Context& ctx, const TLSClientConfig* config, const std::string& host_for_name) {
  if (fd_ < 0 || ssl_ != nullptr) return Error("tls: connection not usable for a handshake");
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr) return Error(OpenSSLErrorText("tls: cannot create context"));
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  if (config != nullptr && config->root_c_as) {
    // The context takes over one reference to the store and drops it when freed; the extra
    // reference keeps the configured pool alive for later handshakes.
    X509_STORE_up_ref(config->root_c_as.get());
    SSL_CTX_set_cert_store(sctx, config->root_c_as.get());
  } else {
    SSL_CTX_set_default_verify_paths(sctx);
  }
  if (config != nullptr && config->certificate.has_value() && !config->certificate->chain.empty()) {
    const ClientCertificate& cc = *config->certificate;
    // The chain's first certificate must be the client's own, the rest its issuers. The key comes
    // after it, so that OpenSSL can check that the two match.
    bool ok = SSL_CTX_use_certificate(sctx, cc.chain.front().get()) == 1;
    for (size_t i = 1; ok && i < cc.chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(sctx, cc.chain[i].get()) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(sctx, cc.private_key.get()) == 1;
    if (!ok) {
      SSL_CTX_free(sctx);
      return Error(OpenSSLErrorText("tls: cannot use client certificate"));
    }
  }
  SSL* ssl = SSL_new(sctx);
  // The session holds its own reference to the context, so ours can go already.
  SSL_CTX_free(sctx);
  if (ssl == nullptr) return Error(OpenSSLErrorText("tls: cannot create session"));

  std::string name = (config != nullptr && !config->server_name.empty()) ? config->server_name : host_for_name;
  // The name must be one of the certificate's DNS or IP subject-alternative names; the
  // subject's common name never stands in for them.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // An address is checked against the certificate's IP entries and is not announced, since the
  // server name extension carries only DNS names.
  if (IsIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  SSL_set_fd(ssl, fd_);

  auto rc = DriveSSL(ctx, ssl, fd_, [&] { return SSL_connect(ssl); });
  if (!rc.ok()) {
    SSL_free(ssl);
    return rc.error();
  }
  if (*rc <= 0) {
    int err = -*rc;
    // A failed verification is reported by its own reason, ahead of the general handshake error.
    // It must be read before the session is freed.
    long verify = SSL_get_verify_result(ssl);
    std::string why;
    if (verify != X509_V_OK) {
      why = std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(verify);
    } else if (err == SSL_ERROR_SYSCALL) {
      why = errno != 0 ? "tls: handshake: " + ErrnoText(errno) : std::string("EOF");
    } else {
      why = "tls: handshake failure: " + OpenSSLErrorText("unknown error");
    }
    ERR_clear_error();
    SSL_free(ssl);
    return Error(why);
  }
  ssl_ = ssl;
  return base::Ok();
}

Result<std::unique_ptr<Conn>> NetDialer::DialContext(const base::Context& ctx, const std::string& network,
                                                     const std::string& address) {
  std::string net = network.empty() ? "tcp" : network;
  if (address.empty()) return Error("dial " + net + ": missing address");
  ZORN_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address), "dial " + net);
  if (auto err = ctx.Err()) return err->Wrapped("dial " + net + " " + address);

  // The name is looked up under the context, which can cut a slow resolver short; the empty host
  // is the local system.
  const std::string& host = hp.first;
  auto found = http::LookUpHost(ctx, host.empty() ? "localhost" : host, std::nullopt, resolve_);
  if (!found.ok()) {
    if (found.error().IsContextError()) return found.error().Wrapped("dial " + net + " " + address);
    return found.error().Wrapped("dial " + net);
  }
  // Holds the failure of the latest address tried, which is what the caller sees if none connects.
  std::optional<Error> last;
  for (const std::string& ip : found->addresses) {
    const bool v6 = ip.find(':') != std::string::npos;
    if ((net == "tcp4" && v6) || (net == "tcp6" && !v6)) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* ai = nullptr;
    // The address is already numeric, so no lookup happens here. The port may be a service name,
    // which is why its number is read back below: "https" gives 443.
    if (int gai = getaddrinfo(ip.c_str(), hp.second.c_str(), &hints, &ai); gai != 0) {
      last = Error("dial " + net + " " + address + ": " + gai_strerror(gai));
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(ai, freeaddrinfo);
    uint16_t port = ai->ai_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port);
    std::string remote = base::JoinHostPort(ip, std::to_string(port));
    std::string prefix = "dial " + net + " " + remote;
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error(prefix + ": socket: " + ErrnoText(errno));
      continue;
    }
    // From here the Conn owns the socket, so each later way out of this round closes it.
    auto conn = std::make_unique<Conn>(fd, remote);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
      last = Error(prefix + ": connect: " + ErrnoText(errno));
      continue;
    }
    if (rc < 0) {
      if (Status s = WaitFd(ctx, fd, POLLOUT); !s.ok()) {
        last = s.error().Wrapped(prefix);
        // Once the context has ended, the remaining addresses could not be tried either.
        if (s.error().IsContextError()) break;
        continue;
      }
      // Writable means just that the connection attempt is over; SO_ERROR tells whether it
      // succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error(prefix + ": connect: " + ErrnoText(soerr));
        continue;
      }
    }
    return conn;
  }
  if (last) return *last;
  return Error("dial " + net + " " + address + ": no suitable address found");
}

std::shared_ptr<Dialer> DefaultDialer() {
  static const std::shared_ptr<Dialer> kDialer = std::make_shared<NetDialer>();
  return kDialer;
}

}  // namespace zorn::framework::proxy
