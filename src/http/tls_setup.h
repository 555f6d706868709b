// The OpenSSL side of a client connection: the context a new connection's handshake runs under,
// the peer checks of one connection, and the words for a refused handshake.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/client.h"

namespace zorn::http {

// A context with the options' trust (or none checked when they skip verification), the client
// pair if any (both loaded by Asio's loaders), HTTP/1.1 offered by ALPN, and the options' hook run
// for `request` last.
base::Result<std::unique_ptr<boost::asio::ssl::context>> NewClientContext(const Options& options,
                                                                          const std::optional<KeyPair>& client_key_pair,
                                                                          const Request& request);

// Names the server on `ssl` (SNI, for names but not addresses) and, unless verification is
// skipped, has the handshake check the certificate against `name`.
base::Status SetPeerName(SSL* ssl, const std::string& name, bool verify);

// Why the handshake on `ssl` failed: the certificate check's verdict when it refused the chain,
// else `cause` (the library's words).
std::string HandshakeFailure(SSL* ssl, const std::string& name, const std::string& cause);

}  // namespace zorn::http
