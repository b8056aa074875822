#pragma once
// The one way this program makes an HTTP request to another host (libcurl underneath): the push
// transports, and later the accounts, usage, tunnel and CI calls. The command line's calls to the
// service on 127.0.0.1 go through loopback::exchange instead.
// Every exchange uses a fresh handle (nothing pooled or kept afterwards, no cookies), never takes a
// proxy from the environment, never follows a redirect (the redirect's own status is the answer) and
// never asks for "100 Continue". It blocks: service code runs it through offload().
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/CancelToken.hpp"

namespace tarnwick::outbound {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  std::string method = "GET";
  Headers headers;
  // Sent as the body when present, also when empty; a POST, PUT or PATCH without one sends an empty
  // body.
  std::optional<std::string> body;
  // The schemes the URL may use, in libcurl's comma-separated form ("https", "http").
  std::string protocols = "https";
  // Zero means no limit for the whole exchange, and libcurl's own for the connection.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Negotiates HTTP/2 over TLS (ALPN), falling back to HTTP/1.1 where the server has no HTTP/2.
  bool http2 = false;
  // A PEM file of the authorities to trust instead of the system's own.
  std::optional<std::string> caBundle;
  // Sends the path exactly as given, without folding "/./" and "/../".
  bool pathAsIs = false;
  // Checked while the exchange runs; when it is set the exchange stops within about a second.
  std::optional<CancelToken> cancel;
  // Ends the exchange when nothing is sent or received for this long (zero: no such limit). Unlike
  // `timeout` it never cuts off a long stream or a large upload that is still moving.
  std::chrono::milliseconds idleTimeout{0};
  // The body read from this open descriptor (from its current offset, `bodySize` bytes) instead of
  // `body`, so a large file is never held in memory. The caller keeps it open and closes it.
  std::optional<int> bodyFd;
  int64_t bodySize = 0;
  // When set, an answer that `lines.accept` takes is delivered line by line instead of into `body`.
  struct Lines {
    // Called once the answer's status and headers are in; false keeps the body in Response::body.
    std::function<bool(int status)> accept;
    // Each line without its end (LF, CR or CRLF); blank lines are skipped, and a last line without
    // an end still counts. A throw ends the exchange and is passed on to the caller.
    std::function<void(std::string_view line)> onLine;
    // A longer line is dropped whole, unread, so a peer cannot grow our memory without limit.
    size_t maxLine = 1 << 20;
  };
  std::optional<Lines> lines;
};

struct Response {
  int status = 0;
  Headers headers;  // as the final answer sent them, names in its case
  std::string body;
  bool http2 = false;  // the answer came over HTTP/2

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// No usable answer. what() is libcurl's description of the failure, or one of the texts below.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    setup,        // the handle or the request could not be made
    unreachable,  // no answer: no connection, time-out, TLS failure, a reset
    notHTTP,      // what came back is not an HTTP answer, or the URL's scheme is not allowed
    idle,         // nothing moved for the request's idleTimeout
  };
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One exchange. Throws Error, Cancelled when the request's token is set by the time it ends, or what
// a line handler threw.
Response perform(const Request& request);

// Whether the text reads as an absolute URL (a scheme and what follows it), by libcurl's parser.
bool parsesAsURL(std::string_view text);

}  // namespace tarnwick::outbound
