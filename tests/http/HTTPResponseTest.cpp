#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "http/HTTPResponse.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

std::string fixedTail(size_t length) {
  return "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

struct Record {
  std::string path;
  int count = 0;
  static Record fromJson(const json::Reader& r) { return {r.req<std::string>("path"), r.req<int>("count")}; }
  void toJson(json::Writer& w) const { w.set("path", path).set("count", count); }
};

TEST(HTTPResponse, JsonAnswerWireBytes) {
  auto r = HTTPResponse::json(200, Record{"/tmp/a", 2});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.wire(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Length: 29\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"count\":2,\"path\":\"\\/tmp\\/a\"}");
}

TEST(HTTPResponse, ErrorsCarryTheirStatusReasonAndBody) {
  struct Row {
    ServiceError error;
    int status;
    std::string reason;
    std::string body;
  };
  std::vector<Row> rows = {
      {ServiceError::badRequest(), 400, "Bad Request", R"({"error":"bad_request"})"},
      {ServiceError::unauthorized(), 401, "Unauthorized", R"({"error":"unauthorized"})"},
      {ServiceError::notFound(), 404, "Not Found", R"({"error":"not_found"})"},
      {ServiceError::notWaiting(), 409, "Conflict", R"({"error":"not_waiting"})"},
      {ServiceError::badCode(), 401, "Unauthorized", R"({"error":"bad_code"})"},
      {ServiceError::tooMany(), 429, "Too Many Requests", R"({"error":"too_many"})"},
      {ServiceError::busy(), 409, "Conflict", R"({"error":"busy"})"},
      {ServiceError::needsPermission(), 403, "Forbidden", R"({"error":"needs_permission"})"},
      {ServiceError::backgroundSession(), 409, "Conflict", R"({"error":"background_session"})"},
      {ServiceError::permissionPrompt(), 409, "Conflict", R"({"error":"permission_prompt"})"},
      {ServiceError::notConfirmed(), 403, "Forbidden", R"({"error":"not_confirmed"})"},
      {ServiceError::startFailed("claude: not found / \"x\""), 422, "Error",
       R"({"error":"start_failed","message":"claude: not found \/ \"x\""})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = HTTPResponse::error(row.error);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.wire(), "HTTP/1.1 " + std::to_string(row.status) + " " + row.reason +
                            "\r\nContent-Type: application/json\r\n" + fixedTail(row.body.size()) + row.body);
  }
}

TEST(HTTPResponse, ReasonPhrases) {
  std::vector<std::pair<int, std::string>> rows = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {422, "Error"},
      {101, "Error"},
      {302, "Error"},
      {503, "Error"},
  };
  for (const auto& [status, reason] : rows) {
    EXPECT_EQ(HTTPResponse::reason(status), reason) << status;
    EXPECT_TRUE(HTTPResponse("", "text/plain", status)
                    .wire()
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"));
  }
}

TEST(HTTPResponse, RawBodiesAndExtraHeaders) {
  struct Row {
    const char* name;
    HTTPResponse response;
    std::string wire;
  };
  std::string png = "\x89PNG\r\n\x1a\n\0\0"s;
  std::vector<Row> rows = {
      {"empty body keeps its content type and ends at the empty line", HTTPResponse("", "application/json", 204),
       "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n" + fixedTail(0)},
      {"binary body unchanged", HTTPResponse(png, "image/png", 200),
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n" + fixedTail(png.size()) + png},
      {"length counts bytes, not characters",
       HTTPResponse("\xC3\xA9"
                    "a",
                    "text/plain; charset=utf-8", 200),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + fixedTail(3) +
           "\xC3\xA9"
           "a"},
      {"extra headers sorted by code point, before the fixed lines",
       HTTPResponse("jpg", "image/jpeg", 200, {{"X-Seq", "7"}, {"x-lower", "l"}, {"X-Display", "1"}}),
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nX-Display: 1\r\nX-Seq: 7\r\nx-lower: l\r\n" + fixedTail(3) +
           "jpg"},
      {"header text written verbatim otherwise",
       HTTPResponse("", "text/html", 200, {{"Content-Disposition", "attachment; filename=\"b\xC3\xA9ta.ipa\""}}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Disposition: attachment; "
       "filename=\"b\xC3\xA9ta.ipa\"\r\n" +
           fixedTail(0)},
      // Line ends in header text would let data (a file name, say) add headers or a body of its own.
      {"line ends removed from content type, names and values",
       HTTPResponse("x", "text/plain\r\nSet-Cookie: a=b", 200,
                    {{"X-File", "evil.txt\r\n\r\n<script>"}, {"X-B\nad", "v\r"}}),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plainSet-Cookie: a=b\r\nX-Bad: v\r\nX-File: evil.txt<script>\r\n" +
           fixedTail(1) + "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.response.wire(), row.wire);
  }
}

TEST(HTTPResponse, JsonOfMapsValuesAndRefusedNumbers) {
  auto map = HTTPResponse::json(201, std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(map.body, R"({"a":"1","b":"2"})");
  EXPECT_TRUE(map.wire().starts_with("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"));

  json::Value v = json::Value::object();
  v["n"] = 15.0;
  v["list"] = json::Value::array({1, "x"});
  EXPECT_EQ(HTTPResponse::json(200, v).body, R"({"list":[1,"x"],"n":15})");

  json::Value bad = json::Value::object();
  bad["n"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(HTTPResponse::json(200, bad), EncodeError);
  EXPECT_THROW(HTTPResponse::json(200, std::nan("")), EncodeError);
}

TEST(HTTPResponse, DefaultIsAnEmptyJsonOk) {
  HTTPResponse r;
  EXPECT_EQ(r.wire(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + fixedTail(0));
}

}  // namespace
}  // namespace tarnwick
