// The service composed in-process as `serve` composes it, with the stop watcher passing every fifth
// of a second: a usage limit in an agent's log is recorded in accounts.json only for a chat that
// runs in a live terminal, under its own id or an id it continued as, and the stop is stored as a
// notification either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "core/Store.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChat = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kCopy = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string limitLine(const std::string& text) {
  json::Value entry = {{"type", "assistant"}, {"isApiErrorMessage", true}, {"error", "rate_limit"}, {"cwd", "/w/shop"}};
  entry["message"] = {{"content", json::Value::array({{{"type", "text"}, {"text", text}}})}};
  return json::encode(entry) + "\n";
}

TEST(StopLimit, ALimitIsRecordedOnlyForAChatInALiveTerminal) {
  struct Case {
    const char* name;
    std::optional<std::string> liveChat;  // the chat the live terminal runs; none: no terminal
    std::optional<std::string> moved;     // moved-chats.json
    bool recorded;
  } cases[] = {
      {"the chat itself runs live", kChat, std::nullopt, true},
      {"no live terminal", std::nullopt, std::nullopt, false},
      {"another chat runs live", kCopy, std::nullopt, false},
      {"the chat continued as the live one", kCopy, R"({"claude|)" + std::string(kChat) + R"(":")" + kCopy + R"("})",
       true},
      {"a broken moved-chats file", kCopy, "{not json", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    fs::create_directories(home.state() / "live");
    if (c.liveChat) {
      json::Value record = {{"pid", static_cast<int64_t>(::getpid())},
                            {"agent", "claude"},
                            {"cwd", "/w/shop"},
                            {"startedAt", "2026-12-16T10:00:00Z"},
                            {"sessionID", *c.liveChat},
                            {"socket", (home.state() / "live" / (std::to_string(::getpid()) + ".sock")).string()},
                            {"account", "main"}};
      files::atomicWrite(home.state() / "live" / (std::to_string(::getpid()) + ".json"), json::encode(record), 0600);
    }
    if (c.moved) files::atomicWrite(home.state() / "moved-chats.json", *c.moved, 0600);

    Composition::Options options;
    options.port = 0;
    options.threads = 4;
    options.push = false;
    options.stopWatchPeriod = 0.2;
    Composition service(home.path(), Config::load(home.path()), options);
    service.start();
    // A chat started after the service, whose first turn hits the limit.
    const fs::path log = home.path() / ".claude/projects/-w-shop" / (std::string(kChat) + ".jsonl");
    fs::create_directories(log.parent_path());
    std::ofstream(log) << limitLine("You've hit your limit · resets in 2 hours");

    // The stop's own notification. A recorded limit may also bring the auto-continue notice of the
    // live terminal's chat, at its own pace, so only the stops are counted.
    std::vector<Item> stops;
    test::eventually(
        [&] {
          auto listed = await(service.executor(), service.store()->items());
          stops.clear();
          for (auto& item : listed)
            if (item.title == "Claude hit its usage limit") stops.push_back(item);
          return !stops.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    ASSERT_EQ(stops.size(), 1u) << c.name;
    EXPECT_EQ(stops[0].kind, Item::Kind::notify) << c.name;

    const fs::path accounts = home.state() / "accounts.json";
    std::string saved = files::read(accounts).value_or("");
    EXPECT_EQ(saved.find(std::string("\"chat\":\"") + kChat + "\"") != std::string::npos, c.recorded)
        << c.name << ": " << saved;
    service.stop();
  }
}

}  // namespace
}  // namespace tarnwick::test
