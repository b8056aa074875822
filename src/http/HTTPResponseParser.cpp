#include "http/HTTPResponseParser.hpp"

#include <algorithm>

#include "base/Text.hpp"
#include "http/HeaderFields.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kAnswerHeadEnd = "\r\n\r\n";
constexpr std::string_view kAnswerStart = "HTTP/";

struct AnswerHead {
  HTTPResponse response;
  std::optional<size_t> bodyLength;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 200 OK": the version, a space, three digits, then nothing or a space and the reason.
int statusOf(std::string_view line) {
  if (line.size() < 12 || (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")))
    throw HTTPResponseParser::NotHTTP();
  std::string_view digits = line.substr(9, 3);
  if (!std::all_of(digits.begin(), digits.end(), isDigit) || digits[0] == '0') throw HTTPResponseParser::NotHTTP();
  if (line.size() > 12 && line[12] != ' ') throw HTTPResponseParser::NotHTTP();
  for (char c : line.substr(12)) {
    auto b = static_cast<unsigned char>(c);
    if ((b <= 0x1F && b != 0x09) || b == 0x7F) throw HTTPResponseParser::NotHTTP();
  }
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

AnswerHead readAnswerHead(std::string_view block) {
  if (block.size() > HTTPResponseParser::maxHeaderBlock || !text::isValidUtf8(block))
    throw HTTPResponseParser::NotHTTP();
  auto lines = headerFields::split(block, "\r\n");
  AnswerHead head;
  head.response.status = statusOf(lines[0]);
  auto fields = headerFields::read({lines.begin() + 1, lines.end()});
  if (!fields || fields->contains("transfer-encoding")) throw HTTPResponseParser::NotHTTP();
  head.response.headers = std::move(*fields);
  auto type = head.response.headers.find("content-type");
  head.response.contentType = type == head.response.headers.end() ? "" : type->second;
  int status = head.response.status;
  if (status < 200 || status == 204 || status == 304) {
    head.bodyLength = 0;
  } else if (auto length = head.response.headers.find("content-length"); length != head.response.headers.end()) {
    head.bodyLength = headerFields::contentLength(length->second, HTTPResponseParser::maxBody);
    if (!head.bodyLength) throw HTTPResponseParser::NotHTTP();
  }
  return head;
}

}  // namespace

std::optional<HTTPResponse> HTTPResponseParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
  while (!head_) {
    size_t start = std::min(buffer_.size(), kAnswerStart.size());
    if (std::string_view(buffer_).substr(0, start) != kAnswerStart.substr(0, start)) throw NotHTTP();
    size_t at = std::string_view(buffer_).find(kAnswerHeadEnd, searchFrom_);
    if (at == std::string_view::npos) {
      // A terminator may still complete across the last three bytes.
      searchFrom_ = buffer_.size() >= kAnswerHeadEnd.size() ? buffer_.size() - (kAnswerHeadEnd.size() - 1) : 0;
      if (buffer_.size() > maxHeaderBlock + kAnswerHeadEnd.size()) throw NotHTTP();
      return std::nullopt;
    }
    AnswerHead head = readAnswerHead(std::string_view(buffer_).substr(0, at));
    size_t next = at + kAnswerHeadEnd.size();
    if (head.response.status < 200) {
      // An interim answer ("100 Continue"): the real one follows it.
      buffer_.erase(0, next);
      searchFrom_ = 0;
      continue;
    }
    head_ = std::move(head.response);
    bodyStart_ = next;
    bodyLength_ = head.bodyLength;
  }
  return body(false);
}

std::optional<HTTPResponse> HTTPResponseParser::end() {
  if (!head_) return std::nullopt;
  return body(true);
}

std::optional<HTTPResponse> HTTPResponseParser::body(bool ended) {
  size_t have = buffer_.size() - bodyStart_;
  if (!bodyLength_ && have > maxBody) throw NotHTTP();
  if (bodyLength_ ? have < *bodyLength_ : !ended) return std::nullopt;
  HTTPResponse answer = *head_;
  answer.body = buffer_.substr(bodyStart_, bodyLength_.value_or(have));
  return answer;
}

}  // namespace tarnwick
