#include "http/content_coding.h"

#include <zlib.h>

#include <span>

#include "base/strings.h"

namespace zorn::http {

bool IsDecodable(std::string_view contentEncoding) {
  return base::EqualFold(contentEncoding, "gzip") || base::EqualFold(contentEncoding, "x-gzip") ||
         base::EqualFold(contentEncoding, "deflate");
}

base::Result<std::string> DecodeBody(std::string_view contentEncoding, std::string_view encoded, size_t maxBytes) {
  if (!IsDecodable(contentEncoding)) {
    return base::Errorf("unsupported Content-Encoding %s", base::Quote(contentEncoding).c_str());
  }
  // gzip framing for gzip; for deflate, zlib framing (what servers send) with raw deflate as
  // the fallback some servers still use.
  const bool gzip = !base::EqualFold(contentEncoding, "deflate");
  static constexpr int kGzip[] = {16 + MAX_WBITS};
  static constexpr int kDeflate[] = {MAX_WBITS, -MAX_WBITS};
  const std::span<const int> framings = gzip ? std::span<const int>(kGzip) : std::span<const int>(kDeflate);
  std::string out;
  for (int windowBits : framings) {
    out.clear();
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return base::Error("cannot start decoding the response body");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    zs.avail_in = static_cast<uInt>(encoded.size());
    int rc = Z_OK;
    char chunk[16384];
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t produced = sizeof chunk - zs.avail_out;
      if (maxBytes > 0 && out.size() + produced > maxBytes) {
        inflateEnd(&zs);
        return base::Errorf("response body exceeds %zu bytes", maxBytes);
      }
      out.append(chunk, produced);
    }
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) return out;
    if (windowBits != MAX_WBITS) break;  // no other framing to try
  }
  return base::Errorf("decoding the %s response body: the data is corrupt or cut short",
                      base::ToLowerASCII(contentEncoding).c_str());
}

}  // namespace zorn::http
