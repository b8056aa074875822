#include "http/HTTPParser.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "base/Text.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

[[noreturn]] void refuse() { throw ServiceError::badRequest(); }

std::vector<std::string_view> splitKeepingEmpty(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + separator.size();
  }
}

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '|':
    case '~':
    case '`':
      return true;
    default:
      return false;
  }
}

// Blanks are the tab and the Unicode space separators (the space among them).
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// s is valid UTF-8 here (the whole header block was checked).
std::string_view trimBlanks(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    if (!isBlank(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(p, start, previous, c);
    if (!isBlank(c)) break;
    end = previous;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Digits only, any number of leading zeros, at most maxBody.
size_t parseContentLength(std::string_view value) {
  if (value.empty()) refuse();
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') refuse();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > HTTPParser::maxBody) refuse();
  }
  return static_cast<size_t>(n);
}

// Reads the bytes before the terminator; returns the request without its body and the body length.
std::pair<HTTPRequest, size_t> parseHead(std::string_view block) {
  if (block.size() > HTTPParser::maxHeaderBlock) refuse();
  if (!text::isValidUtf8(block)) refuse();

  auto lines = splitKeepingEmpty(block, "\r\n");
  auto parts = splitKeepingEmpty(lines[0], " ");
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

  HTTPRequest request;
  request.method = std::string(method);
  request.target = std::string(target);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) refuse();
    std::string name = asciiLower(line.substr(0, colon));
    if (name.empty()) refuse();
    for (char c : name)
      if (!isTokenByte(static_cast<unsigned char>(c))) refuse();
    if (request.headers.contains(name)) refuse();
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      if ((b <= 0x1F && b != 0x09) || b == 0x7F) refuse();
    }
    request.headers.emplace(std::move(name), std::string(trimBlanks(value)));
  }

  if (request.headers.contains("transfer-encoding")) refuse();
  if (version == "HTTP/1.1") {
    auto host = request.headers.find("host");
    if (host == request.headers.end() || host->second.empty()) refuse();
  }
  size_t bodyLength = 0;
  if (auto length = request.headers.find("content-length"); length != request.headers.end())
    bodyLength = parseContentLength(length->second);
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
  }

  if (buffer_.size() - bodyStart_ < bodyLength_) return std::nullopt;
  HTTPRequest request = *head_;
  request.body = buffer_.substr(bodyStart_, bodyLength_);
  return request;
}

}  // namespace tarnwick
