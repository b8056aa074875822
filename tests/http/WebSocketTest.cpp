#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/ServiceError.hpp"
#include "http/Target.hpp"
#include "http/WebSocket.hpp"

namespace tarnwick {
namespace {

TEST(WebSocket, AcceptValueAndSwitchingProtocolsBytes) {
  // The worked example of RFC 6455.
  EXPECT_EQ(websocket::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(websocket::switchingProtocols("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
  // The key is used as received, not decoded: any text gives a value.
  EXPECT_EQ(websocket::acceptValue("not base64").size(), 28u);
}

struct Router {};
struct Refused {};
using Expected = std::variant<Router, Refused, websocket::Upgrade>;

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // 16 bytes
const std::string kKey15 = "AAAAAAAAAAAAAAAAAAAA";    // 15 bytes

HTTPRequest get(std::string target, std::map<std::string, std::string> headers) {
  headers.emplace("host", "127.0.0.1:7317");
  return HTTPRequest{"GET", std::move(target), std::move(headers), ""};
}

std::map<std::string, std::string> terminalHeaders(std::string key = kKey, std::string version = "13") {
  std::map<std::string, std::string> h{{"upgrade", "websocket"}, {"connection", "Upgrade"}};
  if (!key.empty()) h["sec-websocket-key"] = key;
  if (!version.empty()) h["sec-websocket-version"] = version;
  return h;
}

websocket::Upgrade terminal(std::string id, int64_t after, std::string key = kKey) {
  return {websocket::Upgrade::Kind::terminal, std::move(key), std::move(id), after};
}
websocket::Upgrade screen(std::string key) { return {websocket::Upgrade::Kind::screen, std::move(key), "", 0}; }

TEST(WebSocket, UpgradeChecks) {
  struct Row {
    const char* name;
    HTTPRequest request;
    Expected expected;
  };
  auto post = get("/v1/screen/live", {{"upgrade", "websocket"}, {"sec-websocket-key", kKey}});
  post.method = "POST";
  std::vector<Row> rows = {
      // Screen viewer.
      {"screen", get("/v1/screen/live", {{"upgrade", "websocket"}, {"sec-websocket-key", kKey}}), screen(kKey)},
      {"screen, upgrade in any case", get("/v1/screen/live", {{"upgrade", "WebSocket"}, {"sec-websocket-key", "k"}}),
       screen("k")},
      {"screen key not decoded, no version needed", get("/v1/screen/live", {{"upgrade", "websocket"}, {"sec-websocket-key", "??"}}),
       screen("??")},
      {"screen target compared by its beginning only",
       get("/v1/screen/livestream?q=1", {{"upgrade", "websocket"}, {"sec-websocket-key", "k"}}), screen("k")},
      {"screen without a key goes to the router", get("/v1/screen/live", {{"upgrade", "websocket"}}), Router{}},
      {"screen without upgrade goes to the router", get("/v1/screen/live", {{"sec-websocket-key", kKey}}), Router{}},
      {"screen with another upgrade goes to the router",
       get("/v1/screen/live", {{"upgrade", "h2c"}, {"sec-websocket-key", kKey}}), Router{}},
      {"POST is never an upgrade", post, Router{}},
      {"other path", get("/v1/stats", {{"upgrade", "websocket"}, {"sec-websocket-key", kKey}}), Router{}},

      // Terminal stream.
      {"terminal, offset 0 without after", get("/v1/terminals/t-1/live", terminalHeaders()), terminal("t-1", 0)},
      {"terminal, after=42", get("/v1/terminals/t-1/live?after=42", terminalHeaders()), terminal("t-1", 42)},
      {"terminal, after=00 is 0", get("/v1/terminals/t-1/live?after=00", terminalHeaders()), terminal("t-1", 0)},
      {"terminal, after without a value is 0", get("/v1/terminals/t-1/live?after", terminalHeaders()),
       terminal("t-1", 0)},
      {"terminal, first after wins", get("/v1/terminals/t-1/live?x=1&after=3&after=no", terminalHeaders()),
       terminal("t-1", 3)},
      {"terminal, signed after reads as a number", get("/v1/terminals/t-1/live?after=+7", terminalHeaders()),
       terminal("t-1", 7)},
      {"terminal, largest after", get("/v1/terminals/t-1/live?after=9223372036854775807", terminalHeaders()),
       terminal("t-1", 9223372036854775807)},
      {"terminal, percent-encoded after", get("/v1/terminals/t-1/live?after=%31%32", terminalHeaders()),
       terminal("t-1", 12)},
      {"terminal id percent-decoded", get("/v1/terminals/a%20b/live", terminalHeaders()), terminal("a b", 0)},
      {"terminal with an empty id", get("/v1/terminals//live", terminalHeaders()), terminal("", 0)},
      {"terminal upgrade in upper case", get("/v1/terminals/t/live", [] {
         auto h = terminalHeaders();
         h["upgrade"] = "WEBSOCKET";
         return h;
       }()),
       terminal("t", 0)},
      {"terminal after an authority", get("//localhost/v1/terminals/t/live", terminalHeaders()), terminal("t", 0)},
      {"terminal, empty after", get("/v1/terminals/t-1/live?after=", terminalHeaders()), Refused{}},
      {"terminal, negative after", get("/v1/terminals/t-1/live?after=-1", terminalHeaders()), Refused{}},
      {"terminal, after not a number", get("/v1/terminals/t-1/live?after=abc", terminalHeaders()), Refused{}},
      {"terminal, after of 2^63", get("/v1/terminals/t-1/live?after=9223372036854775808", terminalHeaders()),
       Refused{}},
      {"terminal, after with a fraction", get("/v1/terminals/t-1/live?after=1.0", terminalHeaders()), Refused{}},
      {"terminal, key of 15 bytes", get("/v1/terminals/t-1/live", terminalHeaders(kKey15)), Refused{}},
      {"terminal, key not base64", get("/v1/terminals/t-1/live", terminalHeaders("not a key at all!!!!!!!")),
       Refused{}},
      {"terminal, key missing", get("/v1/terminals/t-1/live", terminalHeaders("")), Refused{}},
      {"terminal, version 8", get("/v1/terminals/t-1/live", terminalHeaders(kKey, "8")), Refused{}},
      {"terminal, version missing", get("/v1/terminals/t-1/live", terminalHeaders(kKey, "")), Refused{}},
      {"terminal path without upgrade goes to the router",
       get("/v1/terminals/t-1/live", {{"sec-websocket-key", kKey}, {"sec-websocket-version", "13"}}), Router{}},
      {"encoded slash makes six parts", get("/v1/terminals/a%2Fb/live", terminalHeaders()), Router{}},
      {"extra trailing part", get("/v1/terminals/t/live/x", terminalHeaders()), Router{}},
      {"trailing slash", get("/v1/terminals/t/live/", terminalHeaders()), Router{}},
      {"target that is not URL components", get("/v1/terminals/{t}/live", terminalHeaders()), Router{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      auto upgrade = websocket::upgradeFor(row.request);
      if (auto* u = std::get_if<websocket::Upgrade>(&row.expected)) {
        ASSERT_TRUE(upgrade);
        EXPECT_EQ(*upgrade, *u) << upgrade->terminalId << " " << upgrade->after;
      } else {
        EXPECT_TRUE(std::holds_alternative<Router>(row.expected)) << "not refused";
        EXPECT_FALSE(upgrade);
      }
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
      EXPECT_TRUE(std::holds_alternative<Refused>(row.expected)) << "refused";
    }
  }
}

TEST(Target, ComponentsTable) {
  using Item = TargetComponents::QueryItem;
  struct Row {
    std::string target;
    bool parses;
    std::string path;
    std::vector<Item> items;
  };
  std::vector<Row> rows = {
      {"/", true, "/", {}},
      {"/v1/stats", true, "/v1/stats", {}},
      {"/a?", true, "/a", {}},
      {"/a?x=1&&y", true, "/a", {{"x", "1"}, {"", std::nullopt}, {"y", std::nullopt}}},
      {"/a?x=&y=a=b", true, "/a", {{"x", ""}, {"y", "a=b"}}},
      {"/a?q=a+b%20c&n%61me=%2F", true, "/a", {{"q", "a+b c"}, {"name", "/"}}},
      {"/a?p=/x?y", true, "/a", {{"p", "/x?y"}}},
      {"/a%2Fb/%C3%A9", true, "/a/b/\xC3\xA9", {}},
      {"/a:b@c!$&'()*+,;=-._~", true, "/a:b@c!$&'()*+,;=-._~", {}},
      {"//host:80/x", true, "/x", {}},
      {"//host", true, "", {}},
      {"/%00", true, std::string("/\0", 2), {}},
      {"a/b", false, "", {}},
      {"/a b", false, "", {}},
      {"/a%2", false, "", {}},
      {"/a%zz", false, "", {}},
      {"/a%FF", false, "", {}},
      {"/a?x=%FF", false, "", {}},
      {"/a?x=%", false, "", {}},
      {"/a[0]", false, "", {}},
      {"/a?x=[0]", false, "", {}},
      {"/a|b", false, "", {}},
      {"/a{b}", false, "", {}},
      {"/a\\b", false, "", {}},
      {"/a^b", false, "", {}},
      {"/a`b", false, "", {}},
      {"/a\"b", false, "", {}},
      {"/a<b>", false, "", {}},
      {"/a#b", false, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto t = parseTarget(row.target);
    ASSERT_EQ(t.has_value(), row.parses);
    if (!t) continue;
    EXPECT_EQ(t->path, row.path);
    EXPECT_EQ(t->queryItems, row.items);
  }
}

}  // namespace
}  // namespace tarnwick
