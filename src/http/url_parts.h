// A URL split into the parts a connection needs, without any validation: for request targets
// and URLs built from configured addresses.
#pragma once

#include <string>

namespace zorn::http {

// "scheme://authority/rest" in parts. The port defaults from the scheme ("80" for http, "443"
// otherwise); an IPv6 host keeps its brackets; `rest` is the path, query and fragment as written.
struct UrlParts {
  std::string scheme, host, port, rest;
};

UrlParts SplitUrl(const std::string& url);

}  // namespace zorn::http
