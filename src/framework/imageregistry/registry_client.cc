/*
 * Fetches image manifests from a registry and checks that an image has a usable linux/amd64
 * manifest. CheckImageDigest drives the work: it calls GetManifest for the reference and, for an
 * index, a second time for the chosen child. GetManifest sends the request, lets Authorize answer
 * a 401, and remembers the resulting header in auth_, so the child request and later calls for the
 * same repository start with it. Each request, the one to the token service included, goes through
 * Send, which leaves the HTTP status to its caller. Unwanted answers become errors through
 * StatusError.
 */
#include "framework/imageregistry/registry_client.h"

#include <openssl/evp.h>

#include <cctype>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/status_macros.h"
#include "base/strings.h"
#include "base/url.h"

namespace zorn::framework::imageregistry {

namespace {

using nlohmann::json;

// Writes the high half of each byte first, so a byte of value 10 becomes "0a". The digits are
// lower case because GetManifest compares this text directly with the requested "sha256:"
// identifier.
std::string Sha256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr const char* kHex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// Encodes one query value, never a whole URL, since ":", "/" and "&" are escaped too:
// "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull". A space becomes "+", which is right
// in a query but not in a path. The loop variable is unsigned because isalnum and the shift below
// need a non-negative value for bytes above 127.
std::string QueryEscape(std::string_view s) {
  static constexpr const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// One authentication challenge: the scheme and its parameters.
struct Challenge {
  std::string scheme;  // lower case
  std::map<std::string, std::string> params;
};

// Scans one header value from left to right, with `i` as the shared position. For example, Bearer
// service="reg",scope="a,b" gives the scheme "bearer" and the parameters service = reg and scope =
// a,b; the comma inside the quotes does not split the value. Scheme and keys are lower-cased so
// that Authorize can look them up by fixed names, while values keep their case.
Challenge ParseChallenge(std::string_view h) {
  Challenge c;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
  };
  skip_space();
  const size_t start = i;
  while (i < h.size() && h[i] != ' ' && h[i] != '\t') ++i;
  c.scheme = base::ToLowerASCII(h.substr(start, i - start));
  while (i < h.size()) {
    skip_space();
    const size_t ks = i;
    while (i < h.size() && h[i] != '=' && h[i] != ',') ++i;
    std::string key = base::ToLowerASCII(h.substr(ks, i - ks));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value;
    if (i < h.size() && h[i] == '=') {
      ++i;
      skip_space();
      if (i < h.size() && h[i] == '"') {
        ++i;
        while (i < h.size() && h[i] != '"') {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value. A backslash at the very end of the header is kept as it is.
          if (h[i] == '\\' && i + 1 < h.size()) ++i;
          value += h[i++];
        }
        // Without a closing quote this moves `i` one past the end. The checks that follow test `i
        // < h.size()`, so the loop then simply ends.
        ++i;  // closing quote
      } else {
        const size_t vs = i;
        while (i < h.size() && h[i] != ',') ++i;
        value = std::string(h.substr(vs, i - vs));
        while (!value.empty() && value.back() == ' ') value.pop_back();
      }
    }
    // An empty name, as from two commas in a row, is dropped. When a name repeats, the last value
    // wins.
    if (!key.empty()) c.params[key] = value;
    while (i < h.size() && h[i] != ',') ++i;
    if (i < h.size()) ++i;  // ','
  }
  return c;
}

// The registry's error document, or the status line; see AnswerError.
base::Error StatusError(const std::string& method, const std::string& url, const http::Response& resp) {
  std::string detail;
  base::ErrorCode code = base::ErrorCode::kUnknown;
  try {
    json doc = json::parse(resp.body);
    if (doc.is_object() && doc.contains("errors") && doc["errors"].is_array()) {
      // Collects text from every entry but takes the code from the first one that maps to a
      // condition. Entries "UNKNOWN" and then "DENIED" with the message "no" give the detail
      // "UNKNOWN; DENIED: no" and the code kPermissionDenied.
      for (const auto& e : doc["errors"]) {
        if (!e.is_object()) continue;
        std::string one = e.value("code", std::string());
        if (code == base::ErrorCode::kUnknown) code = CodeOfRegistryError(one);
        const std::string msg = e.value("message", std::string());
        if (!msg.empty()) one += (one.empty() ? "" : ": ") + msg;
        if (!one.empty()) detail += (detail.empty() ? "" : "; ") + one;
      }
    }
  } catch (const std::exception&) {
  }
  // Reached with an empty detail for an HTML or empty body, for instance. Entries collected before
  // a parse exception are kept, so the status text is used only when there is nothing better.
  if (detail.empty()) {
    detail = "unexpected status code " + std::to_string(resp.status) +
             (resp.status_text.empty() ? "" : " " + resp.status_text);
  }
  if (code == base::ErrorCode::kUnknown) code = base::CodeOfHTTPStatus(resp.status);
  if (code == base::ErrorCode::kUnknown && resp.status >= 500 && resp.status <= 599)
    code = base::ErrorCode::kUnavailable;
  return base::Error(method + " " + url + ": " + detail).WithCode(code);
}

std::string SchemeFor(std::string_view host) { return UsesPlainHTTP(host) ? "http" : "https"; }

// Both predicates expect a bare media type; GetManifest strips parameters such as a charset before
// it asks them.
bool IsIndex(const std::string& mt) { return mt == kMediaTypeDockerManifestList || mt == kMediaTypeOCIIndex; }
bool IsSchema1(const std::string& mt) { return mt == kMediaTypeDockerSchema1 || mt == kMediaTypeDockerSchema1Signed; }

}  // namespace

std::string ManifestAcceptHeader() {
  return std::string(kMediaTypeDockerSchema1) + ", " + kMediaTypeDockerSchema1Signed + ", " + kMediaTypeDockerSchema2 +
         ", " + kMediaTypeOCIManifest + ", " + kMediaTypeDockerManifestList + ", " + kMediaTypeOCIIndex;
}

base::ErrorCode CodeOfRegistryError(std::string_view registry_code) {
  static constexpr std::pair<std::string_view, base::ErrorCode> kCodes[] = {
      {"BLOB_UNKNOWN", base::ErrorCode::kNotFound},
      {"BLOB_UPLOAD_UNKNOWN", base::ErrorCode::kNotFound},
      {"MANIFEST_BLOB_UNKNOWN", base::ErrorCode::kNotFound},
      {"MANIFEST_UNKNOWN", base::ErrorCode::kNotFound},
      {"NAME_UNKNOWN", base::ErrorCode::kNotFound},
      {"UNAUTHORIZED", base::ErrorCode::kUnauthenticated},
      {"DENIED", base::ErrorCode::kPermissionDenied},
      {"UNSUPPORTED", base::ErrorCode::kUnimplemented},
      {"TOOMANYREQUESTS", base::ErrorCode::kResourceExhausted},
      {"UNAVAILABLE", base::ErrorCode::kUnavailable},
      {"BLOB_UPLOAD_INVALID", base::ErrorCode::kInvalidArgument},
      {"DIGEST_INVALID", base::ErrorCode::kInvalidArgument},
      {"MANIFEST_INVALID", base::ErrorCode::kInvalidArgument},
      {"NAME_INVALID", base::ErrorCode::kInvalidArgument},
      {"SIZE_INVALID", base::ErrorCode::kInvalidArgument},
      {"TAG_INVALID", base::ErrorCode::kInvalidArgument},
  };
  // The match is exact and case-sensitive, so "denied" yields kUnknown and StatusError falls back
  // on the HTTP status.
  for (const auto& [name, code] : kCodes) {
    if (registry_code == name) return code;
  }
  return base::ErrorCode::kUnknown;
}

base::Error AnswerError(const std::string& method, const std::string& url, const http::Response& resp) {
  return StatusError(method, url, resp);
}

RegistryClient::RegistryClient(std::shared_ptr<http::Transport> transport, Credentials creds)
    : transport_(std::move(transport)), creds_(std::move(creds)) {}

base::Result<http::Response> RegistryClient::Send(const base::Context& ctx, const http::Request& req) {
  // NewRegistryTransport may return null, and this check turns that into an error on first use
  // instead of a null dereference.
  if (!transport_) return base::Error("failed to initialise the HTTP client");
  // A context that has already ended stops the exchange before anything is sent.
  if (auto err = ctx.Err()) return *err;
  auto resp = transport_->Do(ctx, req);
  if (!resp.ok()) return resp.error().Wrapped(req.method + " " + req.url);
  return resp;
}

// Turns a 401 answer into the value of an Authorization header. Basic needs no further request;
// Bearer costs one exchange with the token service. The caller stores the result and repeats its
// request with it.
base::Result<std::string> RegistryClient::Authorize(const base::Context& ctx, const Reference& ref,
                                                    const http::Response& challenged, const std::string& url) {
  // The first Basic or Bearer challenge in header order wins; other schemes are passed over. With
  // Negotiate followed by Bearer, Bearer is chosen.
  std::optional<Challenge> chosen;
  for (const auto& [name, value] : challenged.headers) {
    if (!base::EqualFold(name, "WWW-Authenticate")) continue;
    Challenge c = ParseChallenge(value);
    if (c.scheme == "basic" || c.scheme == "bearer") {
      chosen = std::move(c);
      break;
    }
  }
  if (!chosen) return StatusError("GET", url, challenged);
  if (chosen->scheme == "basic") {
    // Without credentials there is nothing to answer Basic with, so the registry's own 401 is
    // reported. Bearer goes on, because a token can be requested anonymously.
    if (creds_.Empty()) return StatusError("GET", url, challenged);
    return "Basic " + base::Base64Encode(creds_.username + ":" + creds_.password);
  }

  // Bearer: ask the token service named by the challenge for pull access.
  const std::string realm = chosen->params["realm"];
  const std::string shown_realm = base::RedactURL(realm);  // error texts never show a password
  const auto realm_url = base::ParseURL(realm);
  const std::string realm_scheme = realm_url.ok() ? realm_url->scheme : "";
  const std::string realm_host = realm_url.ok() ? realm_url->host : "";
  if (realm_host.empty() || (realm_scheme != "https" && realm_scheme != "http")) {
    return base::Error("GET " + url + ": invalid token realm \"" + shown_realm + "\"");
  }
  // The realm is chosen by the registry's answer, so credentials go over plain HTTP only to hosts
  // for which UsesPlainHTTP holds. An anonymous token request carries no credentials and is let
  // through.
  if (realm_scheme == "http" && !creds_.Empty() && !UsesPlainHTTP(realm_host)) {
    return base::Error("GET " + url + ": refusing to send credentials to token realm over plain HTTP: " + shown_realm);
  }
  // The realm may already have a query of its own: one ending in "/token?a=1" is continued with
  // "&", otherwise the query is opened with "?".
  std::string token_url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
  std::vector<std::string> query;
  if (auto it = chosen->params.find("service"); it != chosen->params.end()) {
    query.push_back("service=" + QueryEscape(it->second));
  }
  const std::string scope = "repository:" + ref.repository + ":pull";
  query.push_back("scope=" + QueryEscape(scope));
  // A scope named by the challenge is added as a second parameter only when it differs. For
  // repository a/b, "repository:a/b:pull" is sent once, while "repository:a/b:pull,push" is sent
  // beside it.
  if (auto it = chosen->params.find("scope"); it != chosen->params.end() && it->second != scope) {
    query.push_back("scope=" + QueryEscape(it->second));
  }
  for (size_t i = 0; i < query.size(); ++i) token_url += (i ? "&" : "") + query[i];

  http::Request req;
  req.url = token_url;
  if (!creds_.Empty())
    req.headers.emplace_back("Authorization", "Basic " + base::Base64Encode(creds_.username + ":" + creds_.password));
  ZORN_ASSIGN_OR_RETURN(auto resp, Send(ctx, req));
  if (resp.status != 200) return StatusError("GET", shown_realm, resp);
  try {
    json doc = json::parse(resp.body);
    std::string token;
    if (doc.is_object()) {
      if (doc.contains("token") && doc["token"].is_string()) token = doc["token"].get<std::string>();
      // "access_token" is the fallback when "token" is absent, empty or not a string.
      if (token.empty() && doc.contains("access_token") && doc["access_token"].is_string()) {
        token = doc["access_token"].get<std::string>();
      }
    }
    if (token.empty()) return base::Error("GET " + shown_realm + ": no token in the token service's answer");
    return "Bearer " + token;
  } catch (const std::exception&) {
    return base::Error("GET " + shown_realm + ": malformed token service answer");
  }
}

base::Result<Manifest> RegistryClient::GetManifest(const base::Context& ctx, const Reference& ref,
                                                   const std::string& identifier) {
  const std::string url =
      SchemeFor(ref.registry) + "://" + ref.registry + "/v2/" + ref.repository + "/manifests/" + identifier;
  // The key includes the repository because the token scope requested in Authorize covers a single
  // repository.
  const std::string auth_key = ref.registry + "/" + ref.repository;
  http::Request req;
  req.url = url;
  req.headers.emplace_back("Accept", ManifestAcceptHeader());
  // Works on a copy, so `req` itself never holds an Authorization header and the retry cannot
  // carry both the old and the new one.
  auto with_auth = [&](const std::string& header) {
    http::Request r = req;
    if (!header.empty()) r.headers.emplace_back("Authorization", header);
    return r;
  };

  const auto cached = auth_.find(auth_key);
  ZORN_ASSIGN_OR_RETURN(auto resp, Send(ctx, with_auth(cached == auth_.end() ? "" : cached->second)));
  // A 401 can also mean that the remembered token has expired, so it is answered the same way with
  // or without a cached header. There is one retry only: a second 401 falls through to the status
  // check below.
  if (resp.status == 401) {
    ZORN_ASSIGN_OR_RETURN(auto header, Authorize(ctx, ref, resp, url));
    auth_[auth_key] = header;
    ZORN_ASSIGN_OR_RETURN(resp, Send(ctx, with_auth(header)));
  }
  if (resp.status != 200) return StatusError("GET", url, resp);

  Manifest m;
  m.body = std::move(resp.body);
  // Hashes the bytes exactly as received. Parsing and writing the JSON again could change
  // whitespace or key order, and with them the digest.
  m.digest = Sha256Digest(m.body);
  std::string ct = resp.Header("Content-Type");
  if (const size_t semi = ct.find(';'); semi != std::string::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  m.media_type = ct;
  if (std::string given = resp.Header("Docker-Content-Digest"); IsSha256Digest(given)) m.registry_digest = given;
  // A type such as "text/plain" leads here. The document's own "mediaType" comes first, then
  // schemaVersion 1, then the presence of "manifests"; whatever is left counts as an OCI manifest.
  if (!IsIndex(m.media_type) && !IsSchema1(m.media_type) && m.media_type != kMediaTypeDockerSchema2 &&
      m.media_type != kMediaTypeOCIManifest) {
    // No usable content type: look at the document itself.
    try {
      json doc = json::parse(m.body);
      if (doc.is_object() && doc.contains("mediaType") && doc["mediaType"].is_string()) {
        m.media_type = doc["mediaType"].get<std::string>();
      } else if (doc.is_object() && doc.value("schemaVersion", 0) == 1) {
        m.media_type = kMediaTypeDockerSchema1;
      } else if (doc.is_object() && doc.contains("manifests")) {
        m.media_type = kMediaTypeOCIIndex;
      } else {
        m.media_type = kMediaTypeOCIManifest;
      }
    } catch (const std::exception&) {
      return base::Error("GET " + url + ": manifest is not valid JSON");
    }
  }
  // When content is requested by sha256 digest, the hash computed here must equal it; the
  // registry's header plays no part. A tag cannot contain ":", so it never enters this check.
  if (identifier.rfind("sha256:", 0) == 0 && m.digest != identifier) {
    return base::Error("GET " + url + ": manifest digest " + m.digest + " does not match " + identifier);
  }
  return m;
}

base::Status RegistryClient::CheckImage(const base::Context& ctx, const Reference& ref) {
  ZORN_RETURN_IF_ERROR(CheckImageDigest(ctx, ref));
  return base::Ok();
}

base::Result<std::string> RegistryClient::CheckImageDigest(const base::Context& ctx, const Reference& ref) {
  ZORN_ASSIGN_OR_RETURN(auto top, GetManifest(ctx, ref, ref.Identifier()));
  if (IsSchema1(top.media_type)) {
    return base::Error("unsupported manifest media type " + top.media_type + " of " + ref.String() +
                       ": Docker schema 1 images are not supported");
  }
  // A single manifest is accepted without looking at its platform; only an index states platforms
  // here.
  if (!IsIndex(top.media_type)) return top.registry_digest;

  std::string child;
  try {
    // GetManifest parses the body only when the content type is of no use, so an index may still
    // turn out to be malformed at this point.
    json doc = json::parse(top.body);
    if (doc.is_object() && doc.contains("manifests") && doc["manifests"].is_array()) {
      for (const auto& d : doc["manifests"]) {
        if (!d.is_object() || !d.contains("platform") || !d["platform"].is_object()) continue;
        const auto& p = d["platform"];
        // The first linux/amd64 entry with a string digest is taken. A matching entry without one
        // is skipped and the search goes on.
        if (p.value("os", std::string()) == "linux" && p.value("architecture", std::string()) == "amd64" &&
            d.contains("digest") && d["digest"].is_string()) {
          child = d["digest"].get<std::string>();
          break;
        }
      }
    }
  } catch (const std::exception&) {
    return base::Error("index " + ref.String() + " is not valid JSON");
  }
  if (child.empty()) return base::Error("no child with platform linux/amd64 in index " + ref.String());
  // The child digest is text from the index body, so it has to parse as part of a reference before
  // it is put into a URL.
  ZORN_RETURN_IF_ERROR(ParseReference(ref.registry + "/" + ref.repository + "@" + child), "index " + ref.String());
  ZORN_ASSIGN_OR_RETURN(auto m, GetManifest(ctx, ref, child));
  // Only one level is followed: an index inside an index is refused, not descended into.
  if (IsSchema1(m.media_type) || IsIndex(m.media_type)) {
    return base::Error("unsupported manifest media type " + m.media_type + " for the linux/amd64 image of " +
                       ref.String());
  }
  return top.registry_digest;
}

}  // namespace zorn::framework::imageregistry
