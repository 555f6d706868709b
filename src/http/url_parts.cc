#include "http/url_parts.h"

namespace zorn::http {

UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  std::string s = url;
  if (auto sep = s.find("://"); sep != std::string::npos) {
    p.scheme = s.substr(0, sep);
    s = s.substr(sep + 3);
  }
  // The rest is cut off before the port is looked for, so a colon in the path or query is not
  // taken for one.
  if (auto end = s.find_first_of("/?#"); end != std::string::npos) {
    p.rest = s.substr(end);
    s = s.substr(0, end);
  }
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    p.host = s.substr(0, close == std::string::npos ? s.size() : close + 1);
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') p.port = s.substr(close + 2);
  } else {
    auto colon = s.find(':');
    p.host = s.substr(0, colon);
    if (colon != std::string::npos) p.port = s.substr(colon + 1);
  }
  if (p.port.empty()) p.port = p.scheme == "http" ? "80" : "443";
  return p;
}

}  // namespace zorn::http
