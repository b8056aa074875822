#include <gtest/gtest.h>

#include <string>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "push/PushPayload.hpp"
#include "push/PushService.hpp"

using namespace tarnwick;

namespace {

Item makeItem(Item::Kind kind, std::string title, From from, std::optional<std::string> detail = std::nullopt) {
  Item item;
  item.id = "5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1";
  item.kind = kind;
  item.title = std::move(title);
  item.detail = std::move(detail);
  item.from = std::move(from);
  item.createdAt = Date::fromSeconds(1'800'000'000);
  return item;
}

From claude(std::string name = "Claude", std::string project = "tarnwick") {
  return From{Agent::claude, std::move(name), std::move(project), std::nullopt};
}

std::string bytes(const Item& item, bool quiet) { return PushPayload::encode(PushPayload::standard(item, quiet)); }
std::string relayBytes(const Item& item, bool quiet) {
  return PushPayload::encode(PushPayload::relayForm(PushPayload::standard(item, quiet), item.from.name));
}
json::Value built(const Item& item, bool quiet) { return json::parse(bytes(item, quiet)); }

}  // namespace

TEST(PushPayload, AskLoudAndQuiet) {
  Item ask = makeItem(Item::Kind::ask, "Deploy now?", claude(), "a detail an ask never shows");
  json::Value loud = built(ask, false);
  EXPECT_EQ(loud, json::parse(R"({"aps":{"alert":{"title":"Claude · tarnwick","body":"Deploy now?"},
      "sound":"bloop-needs.caf","thread-id":"claude","category":"MIRROW_ASK","mutable-content":1},
      "itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","agent":"claude","senderName":"Claude"})"));

  json::Value quiet = built(ask, true);
  EXPECT_FALSE(quiet["aps"].contains("sound"));
  EXPECT_EQ(quiet["aps"]["interruption-level"], "passive");
  EXPECT_EQ(quiet["aps"]["category"], "MIRROW_ASK");
  // The bytes are the house encoder's: keys sorted, compact.
  EXPECT_EQ(bytes(ask, true).substr(0, 15), R"({"agent":"claud)");
}

TEST(PushPayload, NotificationSubtitleIsTheFirst120Characters) {
  std::string detail;
  for (int i = 0; i < 200; ++i) detail += "e\xCC\x81";  // "é" as two code points: one character each
  json::Value v = built(makeItem(Item::Kind::notify, "Done", claude(), detail), false);
  std::string subtitle = v["aps"]["alert"]["subtitle"];
  EXPECT_EQ(text::graphemeCount(subtitle), 120u);
  EXPECT_EQ(subtitle.size(), 360u);
  EXPECT_FALSE(v["aps"].contains("category"));
  EXPECT_EQ(v["aps"]["sound"], "bloop-done.caf");
  EXPECT_EQ(v["kind"], "notify");

  json::Value bare = built(makeItem(Item::Kind::notify, "Done", claude()), false);
  EXPECT_FALSE(bare["aps"]["alert"].contains("subtitle"));
}

TEST(PushPayload, AlertTitleJoinsNameAndGroup) {
  struct Case {
    std::string name, project;
    std::string title;
  };
  for (const Case& c :
       {Case{"Claude", "", "Claude"}, Case{"Claude", "Claude", "Claude"}, Case{"Claude", "web", "Claude · web"}}) {
    json::Value v = built(makeItem(Item::Kind::notify, "x", claude(c.name, c.project)), false);
    EXPECT_EQ(v["aps"]["alert"]["title"], c.title) << c.name << "/" << c.project;
  }
}

TEST(PushPayload, BuildItem) {
  Item item = makeItem(Item::Kind::notify, "Build 12 is ready", claude("Claude", "web"));
  item.build = BuildInfo{"Mirrow Phone", "1.2", "https://example.test/i", std::nullopt};
  json::Value v = built(item, false);
  EXPECT_EQ(v["kind"], "build");
  EXPECT_EQ(v["build"], json::parse(R"({"app":"Mirrow Phone","version":"1.2","installUrl":"https://example.test/i"})"));
  EXPECT_EQ(v["aps"]["alert"]["title"], "Claude · Mirrow Phone");
  EXPECT_EQ(v["icon"], "update");
}

TEST(PushPayload, IconRules) {
  struct Case {
    Agent agent;
    std::string name, title;
    std::optional<std::string> icon;
  };
  const Case cases[] = {
      {Agent::script, "Away guard", "Your Mac's lid was opened", "lid"},
      {Agent::script, "Away guard", "Your Mac was unlocked", "unlocked"},
      {Agent::script, "Away guard", "Your Mac was unplugged from its charger", "unplugged"},
      {Agent::script, "Away guard", "Someone is using your Mac's own keyboard or trackpad", "touch"},
      {Agent::script, "Your Mac", "Enter your PASSWORD", "password"},
      {Agent::script, "Your Mac", "Allow screen recording", "permission"},
      {Agent::script, "Tarnwick Actions", "Deploy FAILED", "failed"},
      {Agent::script, "Tarnwick Actions", "Tests didn't pass", "failed"},
      {Agent::script, "Tarnwick Actions", "Deploy finished", "done"},
      {Agent::script, "Tarnwick", "Tarnwick is working hard on your Mac", "busy"},
      {Agent::claude, "Tarnwick", "Tarnwick is working hard on your Mac", std::nullopt},
      {Agent::claude, "Away guard", "Your Mac was unlocked", std::nullopt},
      {Agent::script, "Someone", "Hello", std::nullopt},
  };
  for (const Case& c : cases) {
    Item item = makeItem(Item::Kind::notify, c.title, From{c.agent, c.name, "", std::nullopt});
    EXPECT_EQ(PushPayload::icon(item), c.icon) << c.name << ": " << c.title;
    json::Value v = built(item, false);
    EXPECT_EQ(v.contains("icon"), c.icon.has_value());
  }
}

TEST(PushPayload, RelayFormDropsBuildAndSubtitleAndBoundsTexts) {
  Item item =
      makeItem(Item::Kind::notify, std::string(800, 'b'), From{Agent::codex, std::string(150, 'n'), "p", {}}, "detail");
  item.build = BuildInfo{"App", "1", "https://example.test", std::nullopt};
  std::string standard = bytes(item, false);
  json::Value relay = json::parse(relayBytes(item, false));
  EXPECT_FALSE(relay.contains("build"));
  EXPECT_FALSE(relay["aps"]["alert"].contains("subtitle"));
  EXPECT_EQ(relay["aps"]["alert"]["body"], std::string(700, 'b'));
  EXPECT_EQ(relay["senderName"], std::string(128, 'n'));
  EXPECT_EQ(relay["aps"]["alert"]["title"], std::string(150, 'n') + " · App");  // under 256 bytes: unchanged
  for (const char* key : {"itemId", "kind", "agent", "icon"}) EXPECT_EQ(relay[key], json::parse(standard)[key]) << key;
  EXPECT_EQ(relay["aps"]["thread-id"], "codex");
  EXPECT_EQ(relay["aps"]["mutable-content"], 1);
}

TEST(PushPayload, BoundedNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t bytes;
    std::string expected;
  };
  std::string title300(300, 'a');
  std::string straddling = std::string(255, 'a') + "\xE2\x82\xAC";  // the euro sign covers bytes 256 to 258
  const Case cases[] = {
      {title300, 256, std::string(256, 'a')},
      {straddling, 256, std::string(255, 'a')},
      {straddling, 258, straddling},
      {"short", 256, "short"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PushPayload::bounded(c.text, c.bytes), c.expected) << c.bytes;
}

// The exact bytes that leave for Apple and, before sealing, for the relay: any change to how the
// payload is built or encoded must keep every one of them.
TEST(PushPayload, WireBytes) {
  struct Case {
    const char* name;
    Item item;
    bool quiet;
    std::string standard;
    std::string relay;
  };
  Item ask = makeItem(Item::Kind::ask, "Deploy now?", claude(), "a detail an ask never shows");
  Item notify = makeItem(Item::Kind::notify, "Tests \"passed\"\non main/dev",
                         From{Agent::codex, "Codex", "web/app", {}}, "see https://example.test/run/7 \xE2\x82\xAC");
  Item build = makeItem(Item::Kind::notify, "Build 12 is ready", claude("Claude", "web"));
  build.build = BuildInfo{"Mirrow Phone", "1.2", "https://example.test/i", "https://example.test/icon.png"};
  Item guard = makeItem(Item::Kind::notify, "Your Mac's lid was opened", From{Agent::script, "Away guard", "", {}});
  std::string euros;
  for (int i = 0; i < 300; ++i) euros += "\xE2\x82\xAC";  // 900 bytes: the relay cut falls inside a character
  Item longer = makeItem(Item::Kind::ask, euros, From{Agent::claude, std::string(127, 'n') + "\xC3\xA9", "p", {}});
  // Bytes that are no UTF-8 reach the phone replaced by U+FFFD; the relay form cuts its title and body
  // after that replacement and its sender name before it.
  Item broken =
      makeItem(Item::Kind::notify, std::string(698, 'b') + "\xFF\xFE", From{Agent::claude, "Bad\xFFname", "", {}});
  const std::string n127 = std::string(127, 'n') + "\xC3\xA9";  // the é straddles the relay's 128-byte cut
  const std::string replaced = "\xEF\xBF\xBD";                  // U+FFFD
  Case cases[] =
      {
          {"ask", ask, false,
           R"({"agent":"claude","aps":{"alert":{"body":"Deploy now?","title":"Claude · tarnwick"},"category":"MIRROW_ASK","mutable-content":1,"sound":"bloop-needs.caf","thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","senderName":"Claude"})",
           R"({"agent":"claude","aps":{"alert":{"body":"Deploy now?","title":"Claude · tarnwick"},"category":"MIRROW_ASK","mutable-content":1,"sound":"bloop-needs.caf","thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","senderName":"Claude"})"},
          {"quiet ask", ask, true,
           R"({"agent":"claude","aps":{"alert":{"body":"Deploy now?","title":"Claude · tarnwick"},"category":"MIRROW_ASK","interruption-level":"passive","mutable-content":1,"thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","senderName":"Claude"})",
           R"({"agent":"claude","aps":{"alert":{"body":"Deploy now?","title":"Claude · tarnwick"},"category":"MIRROW_ASK","interruption-level":"passive","mutable-content":1,"thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","senderName":"Claude"})"},
          {"notify", notify, false,
           R"({"agent":"codex","aps":{"alert":{"body":"Tests \"passed\"\non main\/dev","subtitle":"see https:\/\/example.test\/run\/7 €","title":"Codex · web\/app"},"mutable-content":1,"sound":"bloop-done.caf","thread-id":"codex"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"notify","senderName":"Codex"})",
           R"({"agent":"codex","aps":{"alert":{"body":"Tests \"passed\"\non main\/dev","title":"Codex · web\/app"},"mutable-content":1,"sound":"bloop-done.caf","thread-id":"codex"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"notify","senderName":"Codex"})"},
          {"build", build, true,
           R"({"agent":"claude","aps":{"alert":{"body":"Build 12 is ready","title":"Claude · Mirrow Phone"},"interruption-level":"passive","mutable-content":1,"thread-id":"claude"},"build":{"app":"Mirrow Phone","iconUrl":"https:\/\/example.test\/icon.png","installUrl":"https:\/\/example.test\/i","version":"1.2"},"icon":"update","itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"build","senderName":"Claude"})",
           R"({"agent":"claude","aps":{"alert":{"body":"Build 12 is ready","title":"Claude · Mirrow Phone"},"interruption-level":"passive","mutable-content":1,"thread-id":"claude"},"icon":"update","itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"build","senderName":"Claude"})"},
          {"guard",
           guard, false, R"({"agent":"script","aps":{"alert":{"body":"Your Mac's lid was opened","title":"Away guard"},"mutable-content":1,"sound":"bloop-done.caf","thread-id":"script"},"icon":"lid","itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"notify","senderName":"Away guard"})", R"({"agent":"script","aps":{"alert":{"body":"Your Mac's lid was opened","title":"Away guard"},"mutable-content":1,"sound":"bloop-done.caf","thread-id":"script"},"icon":"lid","itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"notify","senderName":"Away guard"})"},
          {"long", longer, false,
           R"({"agent":"claude","aps":{"alert":{"body":")" + euros + R"(","title":")" + n127 +
               R"( · p"},"category":"MIRROW_ASK","mutable-content":1,"sound":"bloop-needs.caf","thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","senderName":")" +
               n127 + R"("})",
           R"({"agent":"claude","aps":{"alert":{"body":")" + euros.substr(0, 699) + R"(","title":")" + n127 +
               R"( · p"},"category":"MIRROW_ASK","mutable-content":1,"sound":"bloop-needs.caf","thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"ask","senderName":")" +
               std::string(127, 'n') + R"("})"},
          {"broken", broken, false,
           R"({"agent":"claude","aps":{"alert":{"body":")" + std::string(698, 'b') + replaced + replaced +
               R"(","title":"Bad)" + replaced +
               R"(name"},"mutable-content":1,"sound":"bloop-done.caf","thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"notify","senderName":"Bad)" +
               replaced + R"(name"})",
           R"({"agent":"claude","aps":{"alert":{"body":")" + std::string(698, 'b') + R"(","title":"Bad)" + replaced +
               R"(name"},"mutable-content":1,"sound":"bloop-done.caf","thread-id":"claude"},"itemId":"5d0e7f35-3a0d-4c39-b5b8-5f2a7fb7b1a1","kind":"notify","senderName":"Bad"})"},
      };
  for (const Case& c : cases) {
    const std::string standard = bytes(c.item, c.quiet);
    const std::string relay = relayBytes(c.item, c.quiet);
    EXPECT_EQ(standard, c.standard) << c.name;
    EXPECT_EQ(relay, c.relay) << c.name;
  }
}
