// One chat's page through the real `tarnwick serve` over HTTP: the page of a Claude chat, its
// cursors as the query gives them, and the paths and methods that are not the feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

const std::string kFeedChat = "5a1f0c2e-0000-4000-8000-0000000000f1";

class FeedE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes;
    for (const auto& [you, text] : std::vector<std::pair<bool, std::string>>{
             {true, "fix the cart"}, {false, "Looking at the cart."}, {false, "Fixed it."}, {true, "thanks"}}) {
      offsets.push_back(static_cast<int64_t>(bytes.size()));
      json::Value message = you ? json::Value{{"role", "user"}, {"content", text}}
                                : json::Value{{"role", "assistant"},
                                              {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}};
      bytes += json::encode(json::Value{{"type", you ? "user" : "assistant"},
                                        {"cwd", "/w/app"},
                                        {"sessionId", kFeedChat},
                                        {"timestamp", start.addingSeconds(-3600).iso()},
                                        {"message", message}}) +
               "\n";
    }
    size = static_cast<int64_t>(bytes.size());
    const std::string file = ".claude/projects/-w-app/" + kFeedChat + ".jsonl";
    home.writeFile(file, bytes);
    touchAt(home.path() / file, start.addingSeconds(-60));
    service.start();
  }

  std::string path(const std::string& query = "") const { return "/v1/sessions/claude/" + kFeedChat + query; }
  static std::vector<std::string> texts(const json::Value& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"]) out.push_back(e["text"].get<std::string>());
    return out;
  }

  Date start = Clock::system()->now().floored();
  TempHome home;
  Service service{home};
  std::vector<int64_t> offsets;
  int64_t size = 0;
};

TEST_F(FeedE2E, APageAndItsCursors) {
  auto r = service.get(path());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto page = r.json();
  EXPECT_EQ(texts(page), (std::vector<std::string>{"fix the cart", "Looking at the cart.", "Fixed it.", "thanks"}));
  EXPECT_EQ(page["session"]["id"], kFeedChat);
  EXPECT_EQ(page["session"]["startedByMirrow"], false);
  EXPECT_EQ(page["sending"], false);
  EXPECT_EQ(page["streaming"], json::Value::array());
  EXPECT_FALSE(page.contains("earlierCursor")) << "the page starts at offset 0";
  EXPECT_EQ(page["nextCursor"], offsets[3]);

  struct Case {
    std::string query;
    int status;
    std::vector<std::string> texts;  // for 200
  };
  const std::vector<Case> cases = {
      {"?after=+12", 200, {"Looking at the cart.", "Fixed it.", "thanks"}},
      {"?after=" + std::to_string(offsets[2]), 200, {"thanks"}},
      {"?after=-0", 200, {"Looking at the cart.", "Fixed it.", "thanks"}},
      {"?after=0", 200, {"Looking at the cart.", "Fixed it.", "thanks"}},
      {"?before=" + std::to_string(offsets[2]), 200, {"fix the cart", "Looking at the cart."}},
      {"?after=" + std::to_string(size), 200, {}},
      {"?before=0", 200, {}},
      {"?after=-5", 400, {}},
      {"?after=12.5", 400, {}},
      {"?after=", 400, {}},
      {"?after=twelve", 400, {}},
      {"?after=%2012", 400, {}},
      {"?after=99999999999999999999", 400, {}},
      {"?before=-1", 400, {}},
      {"?after=1&before=2", 400, {}},
      {"?after=" + std::to_string(size + 1), 400, {}},
  };
  for (const auto& c : cases) {
    auto reply = service.get(path(c.query));
    EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    if (c.status == 200)
      EXPECT_EQ(texts(reply.json()), c.texts) << c.query;
    else
      EXPECT_EQ(reply.json(), json::parse(R"({"error":"bad_request"})")) << c.query;
  }
  auto atEnd = service.get(path("?after=" + std::to_string(size))).json();
  EXPECT_EQ(atEnd["nextCursor"], size);
  EXPECT_FALSE(atEnd.contains("earlierCursor"));
  auto none = service.get(path("?before=0")).json();
  EXPECT_FALSE(none.contains("nextCursor"));
  EXPECT_FALSE(none.contains("earlierCursor"));
  auto earlier = service.get(path("?before=" + std::to_string(offsets[2]))).json();
  EXPECT_EQ(earlier["nextCursor"], offsets[1]);
}

TEST_F(FeedE2E, OtherPathsAndMethodsAreNotTheFeed) {
  struct Case {
    std::string method, target;
  };
  const std::vector<Case> cases = {
      {"GET", path() + "/"},
      {"GET", "/v1/sessions/Claude/" + kFeedChat},
      {"GET", "/v1/sessions/bard/" + kFeedChat},
      {"POST", path()},
      {"GET", "/v1/sessions/claude/5a1f0c2e-0000-4000-8000-0000000000f2"},
      {"GET", "/v1/sessions/claude/not%20a%20chat"},
      {"GET", "/v1/sessions/cursor/5a1f0c2e-0000-4000-8000-0000000000f1"},
      {"GET", "/v1/sessions/script/5a1f0c2e-0000-4000-8000-0000000000f1"},
  };
  for (const auto& c : cases) {
    auto reply = service.client().request(
        c.method, c.target, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt, service.masterKey());
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.target << ": " << reply.body;
    EXPECT_EQ(reply.json(), json::parse(R"({"error":"not_found"})")) << c.target;
  }
  // Without a key nothing of the chat is told.
  EXPECT_EQ(service.client().get(path(), std::nullopt).status, 401);
}

}  // namespace
}  // namespace tarnwick::test
