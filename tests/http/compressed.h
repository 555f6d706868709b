// Test bodies compressed as servers send them.
#pragma once

#include <zlib.h>

#include <string>

namespace zorn::http {

// `text` compressed with the given window bits: 16 + 15 for gzip, 15 for zlib, -15 for raw deflate.
inline std::string Compressed(const std::string& text, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zorn::http
