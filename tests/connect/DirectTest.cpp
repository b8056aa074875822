// The tunnel manager's settings file, event log with its tail, links and the status it serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "client/Outbound.hpp"
#include "connect/ConnectDefaults.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
namespace fs = std::filesystem;

namespace {

struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no file at all
  bool tunnel;
  std::string signaling = "";
  std::vector<std::string> ice = {};
};

TEST(DirectSettings, TheFileDecidesWhetherAndWhereTheTunnelRuns) {
  const std::string big =
      R"({"signaling": "http://127.0.0.1:9", "ice": [], "pad": ")" + std::string(70'000, 'x') + "\"}";
  const std::vector<SettingsCase> cases = {
      {"no file: the standard settings",
       std::nullopt,
       true,
       std::string(kDefaultServiceBase),
       {std::string(kDefaultStunServers[0]), std::string(kDefaultStunServers[1])}},
      {"no ICE servers", R"({"signaling": "http://127.0.0.1:9", "ice": []})", true, "http://127.0.0.1:9", {}},
      {"enabled true, unknown keys",
       R"({"signaling": "https://s.example/x", "ice": ["stun:a:1"], "enabled": true,
        "more": {}})",
       true,
       "https://s.example/x",
       {"stun:a:1"}},
      {"enabled null counts as absent", R"({"signaling": "http://h", "ice": [], "enabled": null})", true, "http://h"},
      {"switched off", R"({"signaling": "http://127.0.0.1:9", "ice": [], "enabled": false})", false},
      {"ice missing", R"({"signaling": "http://127.0.0.1:9"})", false},
      {"signaling missing", R"({"ice": []})", false},
      {"ice of numbers", R"({"signaling": "http://h", "ice": [1]})", false},
      {"signaling a number", R"({"signaling": 7, "ice": []})", false},
      {"enabled as text", R"({"signaling": "http://h", "ice": [], "enabled": "no"})", false},
      {"not JSON", "signaling=http://h", false},
      {"an array", R"([{"signaling": "http://h", "ice": []}])", false},
      {"empty", "", false},
      {"signaling no URL", R"({"signaling": "not a url", "ice": []})", false},
      {"signaling empty", R"({"signaling": "", "ice": []})", false},
      {"over 64 KiB", big, false},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    if (c.file) home.writeFile(".tarnwick/connect.json", *c.file);
    auto s = Direct::settings(home.path());
    ASSERT_EQ(s.has_value(), c.tunnel) << c.name;
    if (!s) continue;
    EXPECT_EQ(s->signaling, c.signaling) << c.name;
    EXPECT_EQ(s->ice, c.ice) << c.name;
  }
}

TEST(DirectSettings, AFolderInTheFilesPlaceCountsAsNoFile) {
  test::TempHome home;
  fs::create_directories(home.state() / "connect.json");
  auto s = Direct::settings(home.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Direct::Settings::standard());
}

TEST(DirectSettings, URLsAreReadByLibcurl) {
  for (const char* good : {"http://127.0.0.1:9", "https://connect.tarnwick.dev", "wss://h:1/p?q", "x-y://h"})
    EXPECT_TRUE(outbound::parsesAsURL(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", "h", "/path", "http://", "://h", "http://h:99999", std::string("http://h\0x", 10)})
    EXPECT_FALSE(outbound::parsesAsURL(bad)) << bad;
}

class DirectTest : public ::testing::Test {
 protected:
  std::unique_ptr<Direct> make(uint64_t logLimit = Direct::kLogLimit) {
    Direct::Options o;
    o.clock = clock_;
    o.logLimit = logLimit;
    return std::make_unique<Direct>(home_.path(), Direct::Settings::standard(), identity_, peers_, o);
  }
  std::vector<std::string> logLines(const std::string& name = "connect.log") {
    std::vector<std::string> out;
    std::string all = home_.readFile(".tarnwick/" + name);
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  test::TempHome home_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date::fromSeconds(1'772'356'502));
  std::shared_ptr<const DeviceIdentity> identity_ =
      std::make_shared<DeviceIdentity>(DeviceIdentity::load(home_.state() / "connect-identity"));
  std::shared_ptr<PeerStore> peers_ = std::make_shared<PeerStore>(home_.state() / "connect-peers.json");
};

TEST_F(DirectTest, FiftyOneRecordsKeepTheNewestFiftyAndLogAll) {
  auto d = make();
  for (int i = 0; i < 51; ++i) d->record("line " + std::to_string(i));
  auto recent = d->status().recent;
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front(), "2026-03-01T09:15:02Z line 1");
  EXPECT_EQ(recent.back(), "2026-03-01T09:15:02Z line 50");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.front(), "2026-03-01T09:15:02Z line 0");
  EXPECT_EQ(test::modeOf(d->logFile()), 0600u);
}

TEST_F(DirectTest, LinksMoveOnlyForTheCurrentPeer) {
  auto d = make();
  using K = EndpointEvent::Kind;
  d->handle({K::closed, "phone-a-0123456789", "", true});
  EXPECT_FALSE(d->status().lastLink) << "a phone that was never linked";
  clock_->advance(5);
  d->handle({K::connected, "phone-a-0123456789", "direct", true});
  auto s = d->status();
  EXPECT_EQ(s.live, 1);
  EXPECT_EQ(s.lastLink, clock_->now().seconds());
  const double linkedAt = clock_->now().seconds();
  clock_->advance(30);
  // A replaced peer's late failure is logged but leaves the link of its successor alone.
  d->handle({K::failed, "phone-a-0123456789", "", false});
  s = d->status();
  EXPECT_EQ(s.live, 1);
  EXPECT_EQ(s.lastLink, linkedAt);
  d->handle({K::rejected, "phone-b-0123456789", "stale", true});
  d->handle({K::closed, "phone-a-0123456789", "", true});
  s = d->status();
  EXPECT_EQ(s.live, 0);
  EXPECT_EQ(s.lastLink, clock_->now().seconds());
  auto recent = s.recent;
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0], "2026-03-01T09:15:02Z closed phone-a- ");
  EXPECT_EQ(recent[1], "2026-03-01T09:15:07Z connected phone-a- direct");
  EXPECT_EQ(recent[2], "2026-03-01T09:15:37Z failed phone-a- ");
  EXPECT_EQ(recent[3], "2026-03-01T09:15:37Z rejected phone-b- stale");
}

TEST_F(DirectTest, AnEmptyStatusAndTheDetails) {
  auto d = make();
  auto j = d->status().toJson();
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["macID"], identity_->id());
  EXPECT_EQ(j["macKey"], base64::encode(identity_->publicKey()));
  EXPECT_EQ(j["hardwareKey"], false);
  EXPECT_EQ(j["signaling"], std::string(kDefaultServiceBase));
  EXPECT_EQ(j["phones"], json::Value::array());
  EXPECT_EQ(j["recent"], json::Value::array());
  EXPECT_EQ(j["live"], 0);
  EXPECT_FALSE(j.contains("lastLink"));
  auto details = d->details().toJson();
  EXPECT_EQ(json::encode(details), json::encode(json::Value{{"ice", Direct::Settings::standard().ice},
                                                            {"macID", identity_->id()},
                                                            {"macKey", base64::encode(identity_->publicKey())},
                                                            {"signaling", std::string(kDefaultServiceBase)}}));
}

// The served status is built from encodings kept between changes: after every kind of change it
// must still be what encoding the status whole gives, byte for byte.
TEST_F(DirectTest, TheServedStatusIsTheStatusEncodedAfterEveryChange) {
  auto d = make();
  peers_->pin(DeviceIdentity::software(std::string(31, '\0') + '\x07').publicKey(), "Ada's phone", std::nullopt);
  auto phone = [](int i) { return DeviceIdentity::software(std::string(30, '\0') + char(1 + i) + '\x01'); };
  using K = EndpointEvent::Kind;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a key pinned before the first read", [] {}},
      {"nothing changed: the kept encodings", [] {}},
      {"a name with a slash, quotes and bad UTF-8",
       [&] { peers_->pin(phone(0).publicKey(), "a/b \"c\" \xff\xfe é", std::string("phone/1")); }},
      {"a key pinned earlier sorts first",
       [&] {
         clock_->advance(-3600);
         peers_->pin(phone(1).publicKey(), "Older", std::nullopt);
         clock_->advance(3600);
       }},
      {"the same key again: a new name", [&] { peers_->pin(phone(0).publicKey(), "Renamed", std::nullopt); }},
      {"an event line with a slash and a control byte", [&] { d->record("pinned a/b for \x01 \"x\""); }},
      {"a phone linked at a fractional second",
       [&] {
         clock_->advance(0.25);
         d->handle({K::connected, "phone-a-0123456789", "direct", true});
       }},
      {"fifty-one more lines: the tail moves",
       [&] {
         for (int i = 0; i < 51; ++i) d->record("line " + std::to_string(i));
       }},
      {"a key revoked", [&] { EXPECT_TRUE(peers_->revoke(phone(1).id())); }},
      {"the phone unlinked",
       [&] {
         d->handle({K::closed, "phone-a-0123456789", "", true});
       }},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(d->statusJson(), json::encode(d->status().toJson())) << step.name;
  }
  EXPECT_EQ(json::parse(d->statusJson())["phones"].size(), 2u);
}

TEST_F(DirectTest, ALineThatWouldPassTheLimitMovesTheLogAside) {
  // Each line is 20 + 1 + 9 + 1 = 31 bytes; three fit under 100, the fourth starts a new file.
  auto d = make(100);
  for (int i = 0; i < 7; ++i) d->record("event " + std::string(1, char('a' + i)) + "xx");
  EXPECT_EQ(logLines("connect.log.1").size(), 3u);
  auto now = logLines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0], "2026-03-01T09:15:02Z event gxx");
  EXPECT_EQ(test::modeOf(home_.state() / "connect.log"), 0600u);
  EXPECT_EQ(d->status().recent.size(), 7u);
}

TEST_F(DirectTest, AnUnwritableLogStillKeepsTheTail) {
  fs::create_directories(home_.state() / "connect.log");
  auto d = make();
  d->record("kept");
  EXPECT_EQ(d->status().recent.size(), 1u);
}

TEST(EndpointEventKind, OnlyTheFiveNamesConvert) {
  EXPECT_EQ(EndpointEvent::kindNamed("paired"), EndpointEvent::Kind::paired);
  EXPECT_EQ(EndpointEvent::kindNamed("failed"), EndpointEvent::Kind::failed);
  EXPECT_EQ(EndpointEvent::kindNamed("Paired"), std::nullopt);
  EXPECT_EQ(EndpointEvent::kindNamed(""), std::nullopt);
  for (auto k : {EndpointEvent::Kind::connected, EndpointEvent::Kind::rejected, EndpointEvent::Kind::closed})
    EXPECT_EQ(EndpointEvent::kindNamed(EndpointEvent::text(k)), k);
}

}  // namespace
