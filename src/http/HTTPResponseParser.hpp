#pragma once
// Turns the bytes a client receives on one connection into one HTTPResponse: the other direction of
// HTTPParser, for the command line's calls to the service. Incremental: feed every chunk as it
// arrives, then end() once the peer has closed. Accepts what the service sends and little more: a
// status line "HTTP/1.0" or "HTTP/1.1", three digits and a reason, the same strict header fields as
// a request, and a body framed by "content-length" or by the end of the connection (no transfer
// codings). Interim 1xx answers are skipped; 204 and 304 have no body. Bytes past the body are
// ignored.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/HTTPResponse.hpp"

namespace tarnwick {

class HTTPResponseParser {
 public:
  // What arrived is not an HTTP answer this parser reads.
  struct NotHTTP : std::runtime_error {
    NotHTTP() : std::runtime_error("the answer is not an HTTP response") {}
  };

  // The bytes before the first CR LF CR LF of one answer.
  static constexpr size_t maxHeaderBlock = 65'536;
  // The largest body, framed or not.
  static constexpr size_t maxBody = size_t{1} << 30;

  // Appends bytes (possibly none). Returns the answer once its body is complete by its length,
  // nothing while more bytes are needed. Throws NotHTTP as soon as the bytes cannot be an answer
  // (the first five are not "HTTP/", say), and feeds after that are not expected.
  std::optional<HTTPResponse> feed(std::string_view bytes);

  // The connection ended: the answer when its body runs to the end of the connection, nothing when
  // it was cut short (no complete header block, or fewer bytes than its length). Throws NotHTTP as
  // feed() does.
  std::optional<HTTPResponse> end();

  // Bytes received so far, of the answer being read (interim answers already dropped).
  size_t received() const { return buffer_.size(); }

 private:
  std::optional<HTTPResponse> body(bool ended);

  std::string buffer_;
  size_t searchFrom_ = 0;
  std::optional<HTTPResponse> head_;
  size_t bodyStart_ = 0;
  // The length the head announced; none when the body runs to the end of the connection.
  std::optional<size_t> bodyLength_;
};

}  // namespace tarnwick
