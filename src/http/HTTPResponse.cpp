#include "http/HTTPResponse.hpp"

#include <algorithm>

namespace tarnwick {

namespace {

// Header text goes out verbatim except for line ends, which would split the message.
void appendHeaderText(std::string& out, std::string_view text) {
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
}

}  // namespace

HTTPResponse::HTTPResponse(std::string body, std::string contentType, int status,
                           std::map<std::string, std::string> headers)
    : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}

HTTPResponse HTTPResponse::error(const ServiceError& e) {
  std::map<std::string, std::string> fields{{"error", std::string(e.code())}};
  if (e.kind() == ServiceError::Kind::startFailed || !e.message().empty()) fields.emplace("message", e.message());
  return json(e.status(), fields);
}

std::string_view HTTPResponse::reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 507:
      return "Insufficient Storage";
    default:
      return "Error";
  }
}

HTTPResponse HTTPResponse::sharedJson(int status, std::shared_ptr<const std::string> bytes) {
  HTTPResponse r;
  r.status = status;
  r.shared = std::move(bytes);
  return r;
}

std::string HTTPResponse::head() const {
  std::string out;
  out.reserve(160 + contentType.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\nContent-Type: ";
  appendHeaderText(out, contentType);
  out += "\r\n";
  // std::map orders std::string keys byte by byte (as unsigned char), which for UTF-8 is code
  // point order without case folding.
  for (const auto& [name, value] : headers) {
    appendHeaderText(out, name);
    out += ": ";
    appendHeaderText(out, value);
    out += "\r\n";
  }
  out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: ";
  out += std::to_string(length());
  out += "\r\nConnection: close\r\n\r\n";
  return out;
}

std::string HTTPResponse::wire() const {
  std::string out = head();
  out += content();
  return out;
}

}  // namespace tarnwick
