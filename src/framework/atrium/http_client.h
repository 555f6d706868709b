// A small HTTP/1.1 client that trusts what the management-service connection trusts.
//
// Certificates are checked only by the connection's verification callback (see tls.h), after
// every handshake, for the host of the request URL. Proxy variables of the environment are
// never consulted. With a reverse proxy every connection goes to the proxy's host and port
// while TLS still runs for (and verifies) the requested host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/atrium/tls.h"
#include "http/client.h"
#include "logconfig/logger.h"

namespace zorn::framework::atrium {

class HTTPClient : public http::Transport {
 public:
  struct Options {
    std::shared_ptr<const TLSConfig> tls;
    // The host component ("host" or "host:port") every connection goes to instead of the
    // requested address; empty: connect to the requested address.
    std::string connect_host;
    logconfig::Logger log;
  };

  explicit HTTPClient(Options options);

  // Sends the request and reads the whole response. No timeout of its own: the context's
  // deadline and cancellation bound the exchange. Any status code is a response, not an error.
  // Connections are kept and reused; every new one runs a full handshake and is verified.
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& request) override;

 private:
  Options options_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace zorn::framework::atrium
