#include "http/HTTPParser.hpp"

#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "http/HeaderFields.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

[[noreturn]] void refuse() { throw ServiceError::badRequest(); }

// Reads the bytes before the terminator; returns the request without its body and the body length.
std::pair<HTTPRequest, size_t> parseHead(std::string_view block) {
  if (block.size() > HTTPParser::maxHeaderBlock) refuse();
  if (!text::isValidUtf8(block)) refuse();

  auto lines = headerFields::split(block, "\r\n");
  auto parts = headerFields::split(lines[0], " ");
  if (parts.size() != 3) refuse();
  std::string_view method = parts[0], target = parts[1], version = parts[2];

  if (version != "HTTP/1.1" && version != "HTTP/1.0") refuse();
  if (method.empty()) refuse();
  for (char c : method)
    if (c < 'A' || c > 'Z') refuse();
  if (target.empty() || target[0] != '/') refuse();
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b == '#' || b < 0x21 || b > 0x7E) refuse();
  }

  auto fields = headerFields::read({lines.begin() + 1, lines.end()});
  if (!fields) refuse();
  HTTPRequest request;
  request.method = std::string(method);
  request.target = std::string(target);
  request.headers = std::move(*fields);

  if (request.headers.contains("transfer-encoding")) refuse();
  if (version == "HTTP/1.1") {
    auto host = request.headers.find("host");
    if (host == request.headers.end() || host->second.empty()) refuse();
  }
  size_t bodyLength = 0;
  if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
    auto n = headerFields::contentLength(length->second, HTTPParser::maxBody);
    if (!n) refuse();
    bodyLength = *n;
  }
  return {std::move(request), bodyLength};
}

}  // namespace

std::optional<HTTPRequest> HTTPParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() > maxBuffer) refuse();

  if (!head_) {
    size_t at = std::string_view(buffer_).find(kTerminator, searchFrom_);
    if (at == std::string_view::npos) {
      // A terminator may still complete across the last three bytes.
      searchFrom_ = buffer_.size() >= kTerminator.size() ? buffer_.size() - (kTerminator.size() - 1) : 0;
      if (buffer_.size() > maxHeaderBlock) refuse();
      return std::nullopt;
    }
    auto [request, bodyLength] = parseHead(std::string_view(buffer_).substr(0, at));
    head_ = std::move(request);
    bodyStart_ = at + kTerminator.size();
    bodyLength_ = bodyLength;
    // The whole message in one block from here on, rather than a chain of growing copies that each
    // leave a freed block behind in the heap.
    buffer_.reserve(bodyStart_ + bodyLength_);
  }

  if (buffer_.size() - bodyStart_ < bodyLength_) return std::nullopt;
  HTTPRequest request = *head_;
  request.body = buffer_.substr(bodyStart_, bodyLength_);
  return request;
}

}  // namespace tarnwick
