// Which requests the router turns into WebSocket streams, and the checks made before anyone is
// authenticated.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "api/Upgrades.hpp"
#include "core/ServiceError.hpp"
#include "http/Target.hpp"

namespace tarnwick {
namespace {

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

TEST(Upgrades, WhichRequestsBecomeStreams) {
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
      {"screen key not decoded, no version needed",
       get("/v1/screen/live", {{"upgrade", "websocket"}, {"sec-websocket-key", "??"}}), screen("??")},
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
      {"terminal upgrade in upper case",
       get("/v1/terminals/t/live",
           [] {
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
      auto upgrade = upgradeFor(row.request, parseTarget(row.request.target));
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

}  // namespace
}  // namespace tarnwick
