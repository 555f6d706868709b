// Reading an HTTP/1.x response to a CONNECT request from a connection, and rendering it back as
// text the way an HTTP stack writes a response.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/proxy/conn.h"

namespace zorn::framework::proxy {

// A read buffer of fixed size over a connection.
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;
  BufferedReader(Conn& conn, const base::Context& ctx) : conn_(conn), ctx_(ctx) {}

  // One line without its "\n" (and a "\r" before it). Every line of a response is required, so
  // the stream ending before the "\n" is "unexpected EOF", whether or not part of a line came.
  base::Result<std::string> ReadLine();
  // Exactly `n` bytes ("unexpected EOF" when the stream ends first).
  base::Result<std::string> ReadFull(size_t n);
  // Everything up to the end of the stream, at most `limit` bytes.
  base::Result<std::string> ReadAll(size_t limit);

 private:
  base::Status Fill();
  Conn& conn_;
  const base::Context& ctx_;
  char buf_[kSize] = {};
  size_t r_ = 0, w_ = 0;
  bool eof_ = false;
};

struct HTTPResponse {
  int proto_major = 1;
  int proto_minor = 1;
  int status_code = 0;
  std::string status;  // "407 Proxy Authentication Required"
  // Canonical header names ("Content-Length") to values, in order received.
  std::map<std::string, std::vector<std::string>> header;
  int64_t content_length = -1;  // -1: unknown
  bool chunked = false;
  bool close = false;
  bool no_body = false;  // the status or length rules out a body
};

// Reads the status line and header of a response to a CONNECT request.
base::Result<HTTPResponse> ReadResponseHead(BufferedReader& reader);

// Reads the body that follows the head, at most `limit` bytes.
base::Result<std::string> ReadResponseBody(BufferedReader& reader, const HTTPResponse& resp, size_t limit);

// The response as text: status line, header lines and body.
std::string DumpResponse(const HTTPResponse& resp, const std::string& body);

// "Content-Type" for "content-type".
std::string CanonicalHeaderKey(const std::string& key);

}  // namespace zorn::framework::proxy
