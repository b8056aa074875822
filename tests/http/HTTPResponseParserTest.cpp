#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/HTTPResponseParser.hpp"

namespace tarnwick {
namespace {

// What the parser made of `bytes` fed in chunks of `step` bytes, then the end of the connection
// when `closed`: the answer, "more" while it still waits, "cut" when the end came too early, or
// "not http".
std::string outcome(const std::string& bytes, size_t step, bool closed, HTTPResponse* answer = nullptr) {
  HTTPResponseParser parser;
  try {
    for (size_t at = 0; at < bytes.size(); at += step) {
      auto got = parser.feed(std::string_view(bytes).substr(at, step));
      if (!got) continue;
      if (answer) *answer = *got;
      return std::to_string(got->status) + " [" + got->body + "]";
    }
    if (!closed) return "more";
    auto got = parser.end();
    if (!got) return "cut";
    if (answer) *answer = *got;
    return std::to_string(got->status) + " [" + got->body + "]";
  } catch (const HTTPResponseParser::NotHTTP&) {
    return "not http";
  }
}

TEST(HTTPResponseParser, AnswersWholeAndInAnySplit) {
  struct Case {
    std::string bytes;
    bool closed;
    std::string expected;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, "200 [hi]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi and more", false, "200 [hi]"},
      {"HTTP/1.0 404 Not Found\r\ncontent-length: 0\r\n\r\n", false, "404 []"},
      {"HTTP/1.1 201\r\nContent-Length: 3\r\n\r\nabc", false, "201 [abc]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 005\r\n\r\nhello", false, "200 [hello]"},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, "204 []"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, "304 []"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, "200 [x]"},
      // Without a length the body runs to the end of the connection.
      {"HTTP/1.1 200 OK\r\n\r\nto the end", false, "more"},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", true, "200 [to the end]"},
      // Cut short.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, "more"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, "cut"},
      {"HTTP/1.1 200 OK\r\nContent-Le", true, "cut"},
      {"HTT", true, "cut"},
      {"", true, "cut"},
      // Not an answer.
      {"SSH-2.0-OpenSSH\r\n\r\n", false, "not http"},
      {"hello", false, "not http"},
      {"\x16\x03\x01\x02\x00", false, "not http"},
      {"HTTP/2 200\r\n\r\n", false, "not http"},
      {"HTTP/1.1 20 OK\r\n\r\n", false, "not http"},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, "not http"},
      {"HTTP/1.1 abc OK\r\n\r\n", false, "not http"},
      {"HTTP/1.1 099 OK\r\n\r\n", false, "not http"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", false, "not http"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false, "not http"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false, "not http"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "not http"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", false, "not http"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, "not http"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", false, "not http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    for (size_t step : {c.bytes.size() + 1, size_t{1}, size_t{3}, size_t{7}})
      EXPECT_EQ(outcome(c.bytes, step, c.closed), c.expected) << "in chunks of " << step;
  }
}

TEST(HTTPResponseParser, HeadersAreReadLikeARequestsAndTheTypeIsKept) {
  HTTPResponse answer;
  std::string bytes =
      "HTTP/1.1 302 Found\r\nLocation:  /v1/stats \t\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(outcome(bytes, 4, false, &answer), "302 []");
  EXPECT_EQ(answer.headers, (std::map<std::string, std::string>{
                                {"content-length", "0"}, {"content-type", "text/plain"}, {"location", "/v1/stats"}}));
  EXPECT_EQ(answer.contentType, "text/plain");
}

TEST(HTTPResponseParser, GarbageIsRefusedFromItsFirstBytes) {
  HTTPResponseParser parser;
  EXPECT_FALSE(parser.feed("HT").has_value());
  EXPECT_THROW(parser.feed("XP"), HTTPResponseParser::NotHTTP);
}

TEST(HTTPResponseParser, AHeaderBlockPastItsLimitIsRefused) {
  HTTPResponseParser parser;
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(HTTPResponseParser::maxHeaderBlock, 'a');
  EXPECT_THROW(parser.feed(head), HTTPResponseParser::NotHTTP);
}

TEST(HTTPResponseParser, ALargeBodyArrivesWhole) {
  std::string body(3'000'000, 'b');
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  HTTPResponse answer;
  outcome(bytes, 65536, false, &answer);
  EXPECT_EQ(answer.body, body);
}

}  // namespace
}  // namespace tarnwick
