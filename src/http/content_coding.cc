/*
 * Inflates a compressed body held in memory with zlib. DecodeBody picks the framings its coding
 * may use and tries them in turn, restarting at the first input byte each time. The first framing
 * to reach its end marker gives the result, and a size or context error returns at once without
 * another try.
 */
#include "http/content_coding.h"

#include <zlib.h>

#include <span>

#include "base/strings.h"

namespace zorn::http {

bool IsDecodable(std::string_view content_encoding) {
  return base::EqualFold(content_encoding, "gzip") || base::EqualFold(content_encoding, "x-gzip") ||
         base::EqualFold(content_encoding, "deflate");
}

base::Result<std::string> DecodeBody(std::string_view content_encoding, std::string_view encoded, size_t max_bytes,
                                     const base::Context& ctx) {
  if (!IsDecodable(content_encoding)) {
    return base::Errorf("unsupported Content-Encoding %s", base::Quote(content_encoding).c_str());
  }
  // gzip framing for gzip; for deflate, zlib framing (what servers send) with raw deflate as
  // the fallback some servers still use.
  const bool gzip = !base::EqualFold(content_encoding, "deflate");
  // In zlib's terms 16 added to the window bits expects a gzip header, the plain value a zlib
  // header, and a negative one raw data.
  static constexpr int kGzip[] = {16 + MAX_WBITS};
  static constexpr int kDeflate[] = {MAX_WBITS, -MAX_WBITS};
  const std::span<const int> framings = gzip ? std::span<const int>(kGzip) : std::span<const int>(kDeflate);
  std::string out;
  for (int window_bits : framings) {
    out.clear();
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return base::Error("cannot start decoding the response body");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    zs.avail_in = static_cast<uInt>(encoded.size());
    int rc = Z_OK;
    char chunk[16384];
    for (unsigned rounds = 1; rc == Z_OK; ++rounds) {
      // A large body takes a while: the caller's context is looked at every megabyte.
      if (rounds % 64 == 0) {
        if (auto err = ctx.Err()) {
          inflateEnd(&zs);
          return *err;
        }
      }
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      // Input that stops early cannot loop for ever: inflate reports Z_BUF_ERROR once it can make
      // no progress.
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t produced = sizeof chunk - zs.avail_out;
      // Checked before appending, so out stays within the cap: with 20000, a first chunk of 16384
      // fits and 4000 more fail.
      if (max_bytes > 0 && out.size() + produced > max_bytes) {
        inflateEnd(&zs);
        return base::Errorf("response body exceeds %zu bytes", max_bytes);
      }
      out.append(chunk, produced);
    }
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) return out;
    if (window_bits != MAX_WBITS) break;  // no other framing to try
  }
  return base::Errorf("decoding the %s response body: the data is corrupt or cut short",
                      base::ToLowerASCII(content_encoding).c_str());
}

}  // namespace zorn::http
