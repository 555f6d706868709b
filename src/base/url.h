// URL references: parsing and rendering.
//
// A URL is parsed the way proxy settings and HTTP clients expect: the scheme is lower-cased, the
// authority ("//" user info "@" host) is split off only after "scheme:" or at the start of a
// scheme-less reference, so a bare "host.example" is a path and "host.example:3128" a scheme with
// an opaque part. The host component is kept as written ("host", "host:port", "[v6]:port").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zorn::base {

// User name and optional password of a URL's authority, unescaped.
class Userinfo {
 public:
  Userinfo() = default;
  explicit Userinfo(std::string username) : username_(std::move(username)) {}
  Userinfo(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)), password_set_(true) {}

  const std::string& Username() const { return username_; }
  // The password and whether one was given.
  std::pair<std::string, bool> Password() const { return {password_, password_set_}; }
  // "user" or "user:password", each part escaped.
  std::string String() const;

  bool operator==(const Userinfo& o) const = default;

 private:
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

struct URL {
  std::string scheme;            // lower case
  std::string opaque;            // the rest of "scheme:opaque" when it does not start with "/"
  std::optional<Userinfo> user;  // absent when the authority has no "@"
  std::string host;              // "host" or "host:port", brackets of IPv6 literals kept
  std::string path;              // unescaped
  std::string raw_path;          // the path as written, when it differs from the default escaping
  bool omit_host = false;        // "scheme:/path" (no "//")
  bool force_query = false;      // a "?" with nothing after it
  std::string raw_query;         // without "?"
  std::string fragment;          // unescaped, without "#"
  std::string raw_fragment;      // as written, when it differs from the default escaping

  // The reference as text (user info included).
  std::string String() const;
  // As String(), with a password replaced by "xxxxx".
  std::string Redacted() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port of Host, without ":"; empty when none.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The request target of an HTTP request for this URL: the escaped path ("/" when empty) and the
  // query, without the fragment; the opaque part instead of the path where there is one.
  std::string RequestURI() const;
  // The reference `ref` resolved against this URL as its base (RFC 3986, section 5.2): an absolute
  // `ref` stands as it is, a relative one takes the base's scheme, authority and, where it names
  // none of its own, the base's path and query; dot segments ("." and "..") are removed from the
  // resulting path.
  URL ResolveReference(const URL& ref) const;

  bool operator==(const URL& o) const = default;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "<input>": <reason>`, e.g. `parse "http://a b": invalid character " " in host name`.
// The input is quoted as RedactURL gives it; when it carries a password, the reason quotes no
// part of the input either (`parse "http://u:xxxxx@p:x": invalid port after host`).
Result<URL> ParseURL(std::string_view raw);

// The URL text `raw` with the password of its user information replaced by "xxxxx", the user
// name kept ("http://user:xxxxx@proxy:3128"), whether or not the text parses. For text that may
// not parse, everything between the first ":" after the start of the authority and the last "@"
// counts as the password, so a password holding "/", "?", "#" or "@" is hidden whole. Text without
// a password is returned unchanged. Meant for error texts and log lines.
std::string RedactURL(std::string_view raw);

// Splits "host:port" / "[v6]:port" into host and port; errors read
// "address <addr>: missing port in address" and similar.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", bracketing hosts that contain ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zorn::base
