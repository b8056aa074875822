#pragma once
// Turns the bytes one connection receives into one HTTPRequest. Incremental: the connection feeds
// every chunk as it arrives and learns whether more bytes are needed, a request is complete, or
// the bytes are refused. Only a strict subset of HTTP/1.x is accepted: a request line of exactly
// three parts, plain "name: value" header lines, a body framed by "content-length" alone, and
// bounded sizes. One parser serves exactly one request (the server answers one per connection).
//
// Feeding the same bytes in any split (whole, chunk by chunk, byte by byte) gives the same answers
// for the same total of bytes received.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/HTTPRequest.hpp"

namespace tarnwick {

class HTTPParser {
 public:
  // All bytes received, header block, blank line, body and anything after it.
  static constexpr size_t maxBuffer = 1'048'576 + 16'384;
  // The bytes before the first CR LF CR LF (the terminator itself is not counted).
  static constexpr size_t maxHeaderBlock = 16'384;
  // The largest "content-length".
  static constexpr size_t maxBody = 1'048'576;

  HTTPParser() = default;

  // Appends bytes (possibly none). Returns the request once it is complete, nothing while more
  // bytes are needed. Throws ServiceError::badRequest on every refusal; the server answers it with
  // 400 and closes, and feeds this parser no more. The buffer is checked before anything is parsed,
  // so the caller never has to hold more than maxBuffer bytes for one connection. Bytes past the
  // body are ignored.
  std::optional<HTTPRequest> feed(std::string_view bytes);

  // Every byte received so far, in order; never shortened.
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  // Where the search for the terminator resumes: no terminator starts before this offset.
  size_t searchFrom_ = 0;
  // Set once the header block has been read and accepted; the buffer only grows, so its outcome
  // cannot change and later feeds only wait for the body.
  std::optional<HTTPRequest> head_;
  size_t bodyStart_ = 0;
  size_t bodyLength_ = 0;
};

}  // namespace tarnwick
