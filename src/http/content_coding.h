// Decoding of a response body the server compressed ("Content-Encoding: gzip" or "deflate").
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zorn::http {

// Whether a body with this Content-Encoding value is decoded by DecodeBody ("gzip", "x-gzip",
// "deflate", in any case); "identity" and "" need no decoding.
bool IsDecodable(std::string_view content_encoding);

// The body `encoded` decoded; at most `max_bytes` of it (zero: no limit), else the error
// "response body exceeds N bytes". The end of `ctx` stops the decoding with the context's error.
base::Result<std::string> DecodeBody(std::string_view content_encoding, std::string_view encoded, size_t max_bytes,
                                     const base::Context& ctx = base::Context::Background());

}  // namespace zorn::http
