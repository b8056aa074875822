#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/ServiceError.hpp"
#include "http/HTTPParser.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

struct NeedsMore {};
struct Refused {};
using Outcome = std::variant<HTTPRequest, NeedsMore, Refused>;

std::string describe(const Outcome& o) {
  if (std::holds_alternative<NeedsMore>(o)) return "needs more";
  if (std::holds_alternative<Refused>(o)) return "refused";
  const auto& r = std::get<HTTPRequest>(o);
  std::string s = "request " + r.method + " " + r.target + " {";
  for (const auto& [k, v] : r.headers) s += k + "=[" + v + "] ";
  return s + "} body[" + r.body + "]";
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.index() != b.index()) return false;
  if (auto* r = std::get_if<HTTPRequest>(&a)) return *r == std::get<HTTPRequest>(b);
  return true;
}

// Feeds the chunks in order and reports what the parser said after the last one. A refusal or a
// finished request before the last chunk ends the feeding (the server feeds no more after either);
// a request before the last chunk is reported as such and caught by the callers' expectations.
Outcome feedChunks(const std::vector<std::string>& chunks, size_t* answeredAt = nullptr) {
  HTTPParser parser;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (answeredAt) *answeredAt = i;
    try {
      if (auto request = parser.feed(chunks[i])) return *request;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
      return Refused{};
    }
  }
  return NeedsMore{};
}

std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

HTTPRequest req(std::string method, std::string target, std::map<std::string, std::string> headers,
                std::string body = "") {
  return HTTPRequest{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

struct Case {
  const char* name;
  std::string bytes;
  Outcome expected;
};

const std::string kHost = "Host: 127.0.0.1:7317\r\n";
const std::map<std::string, std::string> kHostOnly{{"host", "127.0.0.1:7317"}};

std::vector<Case> cases() {
  std::string big(1'048'576, 'x');
  return {
      // Accepted shapes.
      {"plain GET", "GET /v1/stats?x=1 HTTP/1.1\r\n" + kHost + "\r\n", req("GET", "/v1/stats?x=1", kHostOnly)},
      {"HTTP/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", req("GET", "/", {})},
      {"target kept undecoded", "GET /a%2Fb?q=%20 HTTP/1.0\r\n\r\n", req("GET", "/a%2Fb?q=%20", {})},
      {"name lower-cased, value trimmed, inner tab kept",
       "GET / HTTP/1.1\r\n" + kHost + "X-Mixed-Case: \t a\tb  \t\r\n\r\n",
       req("GET", "/", {{"host", "127.0.0.1:7317"}, {"x-mixed-case", "a\tb"}})},
      {"Unicode space separators trimmed, inner ones kept",
       "GET / HTTP/1.0\r\nX-A:\xC2\xA0\xE3\x80\x80 \xC3\xA9\xC2\xA0z\xE2\x80\x83\r\n\r\n",
       req("GET", "/", {{"x-a", "\xC3\xA9\xC2\xA0z"}})},
      {"empty value", "GET / HTTP/1.0\r\nX-Empty:\r\n\r\n", req("GET", "/", {{"x-empty", ""}})},
      {"every token character in a name", "GET / HTTP/1.0\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n",
       req("GET", "/", {{"!#$%&'*+-.^_`|~09az", "v"}})},
      {"value may hold a colon", "GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", req("GET", "/", {{"host", "a:1:2"}})},
      {"POST without content-length completes at the empty line, trailing bytes ignored",
       "POST /v1/x HTTP/1.1\r\n" + kHost + "\r\nignored", req("POST", "/v1/x", kHostOnly)},
      {"body of exactly content-length", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello",
       req("POST", "/", {{"host", "127.0.0.1:7317"}, {"content-length", "5"}}, "hello")},
      {"bytes past the body ignored", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789abcde",
       req("POST", "/", {{"content-length", "10"}}, "0123456789")},
      {"leading zeros count as their number",
       "POST / HTTP/1.0\r\nContent-Length: 0000000000000000000000000003\r\n\r\nabc",
       req("POST", "/", {{"content-length", "0000000000000000000000000003"}}, "abc")},
      {"content-length zero", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       req("POST", "/", {{"content-length", "0"}})},
      {"largest body", "PUT / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + big,
       req("PUT", "/", {{"content-length", "1048576"}}, big)},
      {"UTF-8 value", "GET / HTTP/1.0\r\nX-Name: J\xC3\xBCrgen\r\n\r\n",
       req("GET", "/", {{"x-name", "J\xC3\xBCrgen"}})},

      // Waiting for more.
      {"nothing yet", "", NeedsMore{}},
      {"header block unfinished", "GET / HTTP/1.1\r\n" + kHost + "\r", NeedsMore{}},
      {"body unfinished", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n01234", NeedsMore{}},

      // Request line.
      {"only the terminator", "\r\n\r\n", Refused{}},
      {"two blanks after the method", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"trailing blank", "GET / HTTP/1.1 \r\n" + kHost + "\r\n", Refused{}},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"empty method", " / HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"two parts", "GET /\r\n\r\n", Refused{}},
      {"lower-case method", "get / HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"method with a hyphen", "M-SEARCH / HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"target with a fragment", "GET /a#b HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"target above 0x7E", "GET /\xC3\xA9 HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"target with DEL", "GET /\x7F HTTP/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"version 2.0", "GET / HTTP/2.0\r\n" + kHost + "\r\n", Refused{}},
      {"lower-case version 1.1", "GET / http/1.1\r\n" + kHost + "\r\n", Refused{}},
      {"lower-case version 1.0", "GET / http/1.0\r\n\r\n", Refused{}},
      {"bare LF ends no line", "GET / HTTP/1.0\nX: y\r\n\r\n", Refused{}},

      // Header lines.
      {"HTTP/1.1 without host", "GET / HTTP/1.1\r\n\r\n", Refused{}},
      {"host of blanks only", "GET / HTTP/1.1\r\nHost:  \t \r\n\r\n", Refused{}},
      {"host twice in different case", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", Refused{}},
      {"any header twice", "GET / HTTP/1.0\r\nX-A: 1\r\nx-a: 2\r\n\r\n", Refused{}},
      {"line without a colon", "GET / HTTP/1.1\r\n" + kHost + "NoColon\r\n\r\n", Refused{}},
      {"folded continuation", "GET / HTTP/1.1\r\n" + kHost + " continued: x\r\n\r\n", Refused{}},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Refused{}},
      {"empty name", "GET / HTTP/1.1\r\n" + kHost + ": x\r\n\r\n", Refused{}},
      {"name with a slash", "GET / HTTP/1.1\r\n" + kHost + "a/b: x\r\n\r\n", Refused{}},
      {"name outside ASCII", "GET / HTTP/1.1\r\n" + kHost + "\xC3\xA9: x\r\n\r\n", Refused{}},
      {"value with NUL", "GET / HTTP/1.0\r\nX: a\0b\r\n\r\n"s, Refused{}},
      {"value with a bare LF", "GET / HTTP/1.0\r\nX: a\nb\r\n\r\n", Refused{}},
      {"value with a bare CR", "GET / HTTP/1.0\r\nX: a\rb\r\n\r\n", Refused{}},
      {"value with DEL", "GET / HTTP/1.0\r\nX: a\x7F\r\n\r\n", Refused{}},
      {"value with ESC", "GET / HTTP/1.0\r\nX: a\x1B\r\n\r\n", Refused{}},
      {"header block not UTF-8", "GET / HTTP/1.0\r\nX: \xFF\r\n\r\n", Refused{}},
      {"UTF-8 surrogate in a value", "GET / HTTP/1.0\r\nX: \xED\xA0\x80\r\n\r\n", Refused{}},
      {"transfer-encoding identity", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: identity\r\n\r\n", Refused{}},
      {"refused headers refuse before the body arrives", "POST / HTTP/1.0\r\nX: a\x01\r\nContent-Length: 5\r\n\r\n",
       Refused{}},

      // content-length.
      {"content-length over the limit", "POST / HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n", Refused{}},
      {"content-length with plus", "POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\nhello", Refused{}},
      {"content-length with minus", "POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", Refused{}},
      {"content-length with a letter", "POST / HTTP/1.0\r\nContent-Length: 5a\r\n\r\nhello", Refused{}},
      {"content-length in hex", "POST / HTTP/1.0\r\nContent-Length: 0x5\r\n\r\nhello", Refused{}},
      {"content-length empty", "POST / HTTP/1.0\r\nContent-Length:  \r\n\r\n", Refused{}},
      {"content-length beyond 64 bits", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       Refused{}},
      {"content-length with inner blank", "POST / HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", Refused{}},
  };
}

TEST(HTTPParser, EdgeCasesGiveTheSameAnswerWholeByteByByteAndSplitAnywhere) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = feedChunks({c.bytes});
    EXPECT_TRUE(same(whole, c.expected)) << "whole: " << describe(whole);

    size_t answeredAt = 0;
    auto bytes = bytewise(c.bytes);
    Outcome single = feedChunks(bytes, &answeredAt);
    EXPECT_TRUE(same(single, c.expected)) << "byte by byte: " << describe(single);
    // A request is only ever returned for the byte that completes it; trailing bytes are not needed.
    if (std::holds_alternative<HTTPRequest>(c.expected)) {
      const auto& r = std::get<HTTPRequest>(c.expected);
      size_t headerEnd = c.bytes.find("\r\n\r\n") + 4;
      EXPECT_EQ(answeredAt + 1, headerEnd + r.body.size());
    }

    if (c.bytes.size() < 4096) {
      for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        Outcome split = feedChunks({c.bytes.substr(0, cut), c.bytes.substr(cut)});
        EXPECT_TRUE(same(split, c.expected)) << "split at " << cut << ": " << describe(split);
      }
    }
  }
}

TEST(HTTPParser, FeedingAfterARequestKeepsTheBufferAndGivesItAgain) {
  HTTPParser parser;
  std::string bytes = "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nok";
  auto first = parser.feed(bytes);
  ASSERT_TRUE(first);
  auto again = parser.feed("more");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(parser.buffer(), bytes + "more");
  EXPECT_EQ(parser.feed(""), first);
}

// A request line padded out to a header block of exactly n bytes.
std::string headerBlockOf(size_t n) {
  std::string head = "GET /";
  std::string tail = " HTTP/1.0";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(HTTPParser, HeaderBlockLimits) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    bool accepted;
  };
  const std::string t = "\r\n\r\n";
  std::vector<Row> rows = {
      {"16,384 bytes then the terminator in one chunk", {headerBlockOf(16'384) + t}, true},
      {"16,384 bytes, terminator in the next chunk", {headerBlockOf(16'384), t}, true},
      {"16,384 bytes with one terminator byte, rest in the next", {headerBlockOf(16'384), "\r", "\n\r\n"}, false},
      {"16,385 bytes then the terminator in one chunk", {headerBlockOf(16'385) + t}, false},
      {"16,381 bytes then the terminator byte by byte", {headerBlockOf(16'381), "\r", "\n", "\r", "\n"}, true},
      {"16,382 bytes then the terminator byte by byte", {headerBlockOf(16'382), "\r", "\n", "\r", "\n"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = feedChunks(row.chunks);
    EXPECT_EQ(std::holds_alternative<HTTPRequest>(o), row.accepted) << describe(o);
    if (!row.accepted) {
      EXPECT_TRUE(std::holds_alternative<Refused>(o));
    }
  }

  auto whole = bytewise(headerBlockOf(16'381) + t);
  EXPECT_TRUE(std::holds_alternative<HTTPRequest>(feedChunks(whole)));
  EXPECT_TRUE(std::holds_alternative<Refused>(feedChunks(bytewise(headerBlockOf(16'382) + t))));
}

TEST(HTTPParser, WithoutTerminatorWaitsUpTo16384BytesAndRefusesOneMore) {
  HTTPParser parser;
  EXPECT_FALSE(parser.feed(std::string(16'383, 'a')));
  EXPECT_FALSE(parser.feed("a"));
  EXPECT_THROW(parser.feed("a"), ServiceError);
}

TEST(HTTPParser, BufferLimitCountsEverythingReceived) {
  // Largest header block plus largest body does not fit: the buffer would hold 1,064,964 bytes.
  {
    std::string head = "POST / HTTP/1.0\r\nContent-Length: 1048576\r\nX-Pad: ";
    std::string block = head + std::string(16'384 - head.size(), 'p');
    ASSERT_EQ(block.size(), 16'384u);
    HTTPParser parser;
    EXPECT_FALSE(parser.feed(block + "\r\n\r\n"));
    std::string body(1'048'576, 'b');
    bool refused = false;
    for (size_t at = 0; at < body.size() && !refused; at += 65'536) {
      try {
        EXPECT_FALSE(parser.feed(std::string_view(body).substr(at, 65'536)));
      } catch (const ServiceError&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(parser.buffer().size(), HTTPParser::maxBuffer + 65'536);
  }
  // A complete request is still refused when the chunk that completes it takes the buffer past
  // 1,064,960 bytes; exactly 1,064,960 is fine.
  for (size_t total : {size_t{1'064'960}, size_t{1'064'961}}) {
    std::string bytes = "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n";
    bytes += std::string(total - bytes.size(), 'b');
    Outcome o = feedChunks({bytes});
    if (total == HTTPParser::maxBuffer) {
      EXPECT_TRUE(std::holds_alternative<HTTPRequest>(o)) << total;
    } else {
      EXPECT_TRUE(std::holds_alternative<Refused>(o)) << total;
    }
  }
}

}  // namespace
}  // namespace tarnwick
