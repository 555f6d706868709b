#include "base/url.h"

#include <cstdint>
#include <vector>

#include "base/status_macros.h"
#include "base/strings.h"

namespace zorn::base {
namespace {

enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The sub-delimiters of a URL and ":".
bool IsSubDelimOrColon(unsigned char c) {
  return std::string_view("!$&'()*+,;=:").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    if (IsSubDelimOrColon(c)) return false;
    switch (c) {
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Error("invalid URL escape " + Quote(bad));
      }
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      if (mode == Encoding::kZone) {
        int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Encoding::kHost)) {
          return Error("invalid URL escape " + Quote(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether `s` is a valid encoding of `decoded` under `mode`, so it can be kept as written.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    if (IsSubDelimOrColon(c)) continue;
    switch (c) {
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
    // An IPv6 zone ("%25eth0") is unescaped with its own rules.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      ZORN_ASSIGN_OR_RETURN(auto h1, Unescape(host.substr(0, zone), Encoding::kHost));
      ZORN_ASSIGN_OR_RETURN(auto h2, Unescape(host.substr(zone, i - zone), Encoding::kZone));
      ZORN_ASSIGN_OR_RETURN(auto h3, Unescape(host.substr(i), Encoding::kHost));
      return h1 + h2 + h3;
    }
  } else {
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colon_port = host.substr(i);
      if (!ValidOptionalPort(colon_port)) {
        return Error("invalid port " + Quote(colon_port) + " after host");
      }
    }
  }
  return Unescape(host, Encoding::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  ZORN_ASSIGN_OR_RETURN(auto host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  u.host = host;
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    ZORN_ASSIGN_OR_RETURN(auto name, Unescape(userinfo, Encoding::kUserPassword));
    u.user = Userinfo(name);
  } else {
    ZORN_ASSIGN_OR_RETURN(auto name, Unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
    ZORN_ASSIGN_OR_RETURN(auto pass, Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
    u.user = Userinfo(name, pass);
  }
  return Ok();
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Status SetPath(std::string_view p, URL& u) {
  ZORN_ASSIGN_OR_RETURN(auto path, Unescape(p, Encoding::kPath));
  u.path = path;
  std::string escaped = Escape(u.path, Encoding::kPath);
  u.raw_path = (p == escaped) ? "" : std::string(p);
  return Ok();
}

Status SetFragment(std::string_view f, URL& u) {
  ZORN_ASSIGN_OR_RETURN(auto frag, Unescape(f, Encoding::kFragment));
  u.fragment = frag;
  std::string escaped = Escape(u.fragment, Encoding::kFragment);
  u.raw_fragment = (f == escaped) ? "" : std::string(f);
  return Ok();
}

Result<URL> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  ZORN_ASSIGN_OR_RETURN(auto scheme, GetScheme(raw));
  u.scheme = ToLowerASCII(scheme.first);
  std::string_view rest = scheme.second;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  bool has_authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  if (has_authority && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ZORN_RETURN_IF_ERROR(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  ZORN_RETURN_IF_ERROR(SetPath(rest, u));
  return u;
}

// `text` without the blank-led quoted fragments (` "..."`) that reasons quote input with.
std::string WithoutQuotedFragments(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == '"') {
      size_t j = i + 2;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j < text.size()) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The error of a failed parse of `input`, a part of the text `raw`. Whether a password is shown
// is decided on the whole text as given: a "#" in a password cuts the authority short, and the
// part before it would not look like one.
Error ParseError(std::string_view input, std::string_view raw, const Error& cause) {
  std::string shown = RedactURL(raw);
  if (shown != raw) return Error("parse " + Quote(shown) + ": " + WithoutQuotedFragments(cause.Text()));
  return Error("parse " + Quote(input) + ": " + cause.Text());
}

std::pair<std::string, std::string> SplitHostPortLoose(const std::string& hostport) {
  std::string host = hostport;
  std::string port;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

// The path `ref` (escaped) resolved against the base path `base`, its dot segments removed: an
// empty reference keeps the base, a rootless one replaces the base's last segment.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref.front() != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  // Segment by segment: "." goes, ".." takes the segment before it along.
  std::vector<std::string_view> kept;
  std::string_view rest = full;
  std::string_view segment;
  bool more = true;
  while (more) {
    const size_t slash = rest.find('/');
    more = slash != std::string_view::npos;
    segment = rest.substr(0, slash);
    rest = more ? rest.substr(slash + 1) : std::string_view();
    if (segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 || !kept[i].empty()) out += "/";
    out += kept[i];
  }
  // A path that ended in "." or ".." names a folder.
  if (segment == "." || segment == "..") out += "/";
  if (out.empty() || out.front() != '/') out = "/" + out;
  return out;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username_, Encoding::kUserPassword);
  if (password_set_) s += ":" + Escape(password_, Encoding::kUserPassword);
  return s;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::kPath)) {
    auto p = Unescape(raw_path, Encoding::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::kFragment)) {
    auto f = Unescape(raw_fragment, Encoding::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::kFragment);
}

std::string URL::RequestURI() const {
  std::string uri = opaque;
  if (uri.empty()) {
    uri = EscapedPath();
    if (uri.empty()) uri = "/";
  } else if (uri.rfind("//", 0) == 0) {
    uri = scheme + ":" + uri;
  }
  if (force_query || !raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

URL URL::ResolveReference(const URL& ref) const {
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  auto set_path = [&out](const std::string& escaped) {
    if (!SetPath(escaped, out).ok()) out.path = escaped;
  };
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user.has_value()) {
    // An absolute or network-path reference: only its own dot segments go.
    set_path(ResolvePath(ref.EscapedPath(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = raw_query;
    out.force_query = force_query;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    out.opaque = opaque;
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  out.host = host;
  out.user = user;
  out.omit_host = omit_host;
  set_path(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return out;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user.has_value()) {
      if (!(omit_host && host.empty() && !user.has_value())) {
        if (!host.empty() || !path.empty() || user.has_value()) buf += "//";
        if (user.has_value()) buf += user->String() + "@";
        if (!host.empty()) buf += Escape(host, Encoding::kHost);
      }
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !host.empty()) buf += "/";
    if (buf.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (force_query || !raw_query.empty()) buf += "?" + raw_query;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Redacted() const {
  if (!user.has_value() || !user->Password().second) return String();
  URL copy = *this;
  copy.user = Userinfo(user->Username(), "xxxxx");
  return copy.String();
}

std::string URL::Hostname() const { return SplitHostPortLoose(host).first; }

std::string URL::Port() const { return SplitHostPortLoose(host).second; }

Result<URL> ParseURL(std::string_view raw) {
  std::string_view without_fragment = raw;
  std::string_view fragment;
  bool has_fragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    without_fragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    has_fragment = true;
  }
  auto u = ParseNoFragment(without_fragment);
  if (!u.ok()) return ParseError(without_fragment, raw, u.error());
  if (!has_fragment || fragment.empty()) return u;
  if (Status s = SetFragment(fragment, *u); !s.ok()) return ParseError(raw, raw, s.error());
  return u;
}

std::string RedactURL(std::string_view raw) {
  // The authority starts after "//" when the text opens with "//" or "scheme://".
  size_t start = 0;
  if (size_t slashes = raw.find("//"); slashes != std::string_view::npos) {
    std::string_view before = raw.substr(0, slashes);
    bool scheme_only = before.empty() || (before.back() == ':' && before.size() > 1);
    for (size_t i = 0; scheme_only && i + 1 < before.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(before[i]);
      scheme_only = IsAlnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme_only) start = slashes + 2;
  }
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  size_t colon = raw.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(at);
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) { return Error("address " + std::string(hostport) + ": " + why); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string host;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{host, std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace zorn::base
