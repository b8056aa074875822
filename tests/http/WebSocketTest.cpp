#include <gtest/gtest.h>

#include <map>
#include <string>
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
