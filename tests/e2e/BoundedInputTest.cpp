// Every text limit counted in characters is also bounded in bytes, through the real `tarnwick serve`:
// one letter with 200,000 combining accents is one character and 400 KB, and every route that keeps
// a text refuses it (and changes nothing); long but ordinary texts still pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Json.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// "e" and 200,000 combining acute accents (U+0301): a single grapheme cluster.
std::string accentedLetter() {
  std::string s = "e";
  s.reserve(1 + 200'000 * 2);
  for (int i = 0; i < 200'000; ++i) s += "\xCC\x81";
  return s;
}

class BoundedInputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    service.start();
  }
  TempHome home;
  fs::path work = home.path() / "work";
  Service service{home};
};

TEST_F(BoundedInputE2E, OneHugeCharacterIsRefusedEverywhere) {
  const std::string letter = accentedLetter();
  const std::string longPath = "/srv/" + std::string(4'100, 'p');
  const std::string tasksBefore = service.get("/v1/tasks").body;
  const std::string accountsBefore = service.get("/v1/accounts").body;
  struct Case {
    const char* name;
    const char* path;
    json::Value body;
  };
  const Case cases[] = {
      {"a task's text", "/v1/tasks", {{"project", "/srv/app"}, {"text", letter}}},
      {"a task's project", "/v1/tasks", {{"project", longPath}, {"text", "x"}}},
      {"automatic mode's project", "/v1/tasks/auto", {{"project", longPath}, {"on", true}}},
      {"an up-next message", "/v1/sessions/next", {{"agent", "claude"}, {"id", "c"}, {"text", letter}}},
      {"an up-next chat", "/v1/sessions/next", {{"agent", "claude"}, {"id", longPath}, {"text", "x"}}},
      {"a hidden chat's id", "/v1/sessions/hide", {{"agent", "claude"}, {"id", letter}}},
      {"a new account's name", "/v1/accounts/add", {{"agent", "codex"}, {"name", letter}}},
      {"a new account's 61 characters", "/v1/accounts/add", {{"agent", "codex"}, {"name", std::string(61, 'n')}}},
      {"a renamed account", "/v1/accounts/rename", {{"agent", "codex"}, {"id", "main"}, {"name", letter}}},
      {"a fan-out's prompt",
       "/v1/fanout",
       {{"prompt", letter}, {"project", "~/work"}, {"agents", {"gemini", "cursor"}}}},
      {"a fan-out's project", "/v1/fanout", {{"prompt", "x"}, {"project", longPath}, {"agents", {"gemini", "cursor"}}}},
      {"a new chat's message", "/v1/sessions", {{"agent", "codex"}, {"folder", "~/work"}, {"text", letter}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service.post(c.path, json::encode(c.body));
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  EXPECT_EQ(service.get("/v1/tasks").body, tasksBefore);
  EXPECT_EQ(service.get("/v1/accounts").body, accountsBefore);
}

TEST_F(BoundedInputE2E, LongOrdinaryTextsStillPass) {
  // 4,000 Cyrillic letters: 8,000 bytes, within a task's 4,000 characters.
  std::string cyrillic;
  for (int i = 0; i < 4'000; ++i) cyrillic += "\xD0\x96";
  auto task = service.post("/v1/tasks", json::encode(json::Value{{"project", "/srv/app"}, {"text", cyrillic}}));
  EXPECT_EQ(task.status, 201) << task.body.substr(0, 200);
  // A name of 60 flags (8 bytes each) is 60 characters.
  std::string flags;
  for (int i = 0; i < 60; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  auto added = service.post("/v1/accounts/add", json::encode(json::Value{{"agent", "codex"}, {"name", flags}}));
  ASSERT_EQ(added.status, 201) << added.body;
  bool named = false;
  const json::Value view = added.json();
  for (const auto& a : view["accounts"]) named = named || a.value("name", "") == flags;
  EXPECT_TRUE(named) << added.body;
  auto hidden =
      service.post("/v1/sessions/hide", json::encode(json::Value{{"agent", "claude"}, {"id", std::string(200, 'h')}}));
  EXPECT_EQ(hidden.status, 200) << hidden.body;
}

}  // namespace
}  // namespace tarnwick::test
