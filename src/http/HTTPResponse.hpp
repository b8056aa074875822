#pragma once
// One complete HTTP answer and its exact bytes on the wire. Every answer of the API is a whole
// message with a known length followed by the end of the connection; only a file body (a build
// download) is sent from its descriptor as the peer takes it rather than from memory.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

struct HTTPResponse {
  int status = 200;
  // Written unchanged after the header block.
  std::string body;
  // Bytes many answers share (a listing, an item woken for thousands of waiters): written instead of
  // `body` when set, never copied.
  std::shared_ptr<const std::string> shared;
  // A file sent from its open descriptor, its first `length` bytes (the length when it was opened):
  // written instead of `body` when set. A file that shrinks meanwhile ends the connection early.
  struct File {
    UniqueFd fd;
    uint64_t length = 0;
  };
  std::shared_ptr<File> file;
  // The value of the "Content-Type" line, which is always written.
  std::string contentType = "application/json";
  // Extra header lines, written in ascending byte order of their names (so "X-Seq" sorts before
  // "x-seq"). Empty unless a builder adds some.
  std::map<std::string, std::string> headers;

  HTTPResponse() = default;
  // Raw bytes (images, screen frames, build files and pages) with their own content type.
  HTTPResponse(std::string body, std::string contentType, int status, std::map<std::string, std::string> headers = {});
  // Shared JSON bytes, already encoded.
  static HTTPResponse sharedJson(int status, std::shared_ptr<const std::string> bytes);

  // The body as written: `shared` when set, otherwise `body` (empty for a file body).
  std::string_view content() const { return shared ? std::string_view(*shared) : std::string_view(body); }

  // The house JSON encoding of any encodable value (a record, a json::Value, a map of text to
  // text, ...) as "application/json". Throws the encoder's EncodeError (a non-finite number) and
  // builds nothing then.
  template <class T>
  static HTTPResponse json(int status, const T& value) {
    return HTTPResponse(::tarnwick::json::encode(value), "application/json", status);
  }

  // {"error": code} with the error's status; startFailed (and a badRequest that gives its reason)
  // adds "message". Never fails.
  static HTTPResponse error(const ServiceError& e);

  // The reason phrase of the status line; "Error" for a status outside the known table.
  static std::string_view reason(int status);

  // The Content-Length: the file's length for a file body, else the content's size.
  uint64_t length() const { return file ? file->length : content().size(); }

  // The complete serialised response (a file body is not included):
  //   "HTTP/1.1 <status> <reason>\r\nContent-Type: <type>\r\n" + extra headers sorted by name +
  //   "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: <n>\r\n"
  //   "Connection: close\r\n\r\n" + body.
  // CR and LF are removed from the content type and from extra header names and values, so no
  // value built from data can end a line early and inject headers or a body of its own.
  std::string wire() const;
  // The header block of wire() alone; the body follows it unchanged.
  std::string head() const;

  friend bool operator==(const HTTPResponse& a, const HTTPResponse& b) {
    return a.status == b.status && a.content() == b.content() && a.contentType == b.contentType &&
           a.headers == b.headers;
  }
};

}  // namespace tarnwick
