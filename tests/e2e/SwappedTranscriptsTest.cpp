// A chat's transcript swapped under the real `tarnwick serve` after it was found: for a link to a file
// outside the home folder, or for a named pipe. The chat is then missing (404) and nothing of the other
// file is served; a pipe never holds a reader, so the other chats keep answering and a SIGTERM still
// ends the service promptly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSwappedChat = "5a1f0c2e-0000-4000-8000-0000000005a1";
const std::string kBeside = "5a1f0c2e-0000-4000-8000-0000000005a2";

class SwappedTranscriptsE2E : public ::testing::Test {
 protected:
  std::string chatLine(const std::string& id, const std::string& text) const {
    json::Value record = {{"type", "user"},
                          {"cwd", "/w/app"},
                          {"sessionId", id},
                          {"timestamp", start.addingSeconds(-3600).iso()},
                          {"message", {{"role", "user"}, {"content", text}}}};
    return json::encode(record) + "\n";
  }
  fs::path transcript(const std::string& id) const { return home.path() / ".claude/projects/-w-app" / (id + ".jsonl"); }
  void SetUp() override {
    for (const auto& [id, text] : {std::pair{kSwappedChat, "fix the cart"}, std::pair{kBeside, "rename the module"}}) {
      home.writeFile(".claude/projects/-w-app/" + id + ".jsonl", chatLine(id, text));
      touchAt(transcript(id), start.addingSeconds(-60));
    }
    outside.writeFile("elsewhere.jsonl", chatLine(kSwappedChat, "a secret from outside the home"));
    service.start();
  }
  std::string feed(const std::string& id) const { return "/v1/sessions/claude/" + id; }
  // Every route that reads the chat's transcript.
  std::vector<std::string> readingRoutes(const std::string& id) const {
    return {feed(id), feed(id) + "/steps/0/0", feed(id) + "/images/0/0"};
  }

  Date start = Clock::system()->now().floored();
  // Made first, so the home's HOME is the one in force.
  TempHome outside;
  TempHome home;
  Service service{home};
};

TEST_F(SwappedTranscriptsE2E, ALinkToAFileOutsideTheHomeIsAMissingChat) {
  auto before = service.get(feed(kSwappedChat));
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_NE(before.body.find("fix the cart"), std::string::npos);

  fs::remove(transcript(kSwappedChat));
  fs::create_symlink(outside.path() / "elsewhere.jsonl", transcript(kSwappedChat));
  for (const auto& route : readingRoutes(kSwappedChat)) {
    auto r = service.get(route);
    EXPECT_EQ(r.status, 404) << route << ": " << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << route;
  }
  auto list = service.get("/v1/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  EXPECT_EQ(service.get(feed(kBeside)).status, 200);
}

TEST_F(SwappedTranscriptsE2E, ANamedPipeIsAMissingChatAndHoldsNothing) {
  ASSERT_EQ(service.get(feed(kSwappedChat)).status, 200);
  ASSERT_EQ(service.get(feed(kBeside)).status, 200);

  fs::remove(transcript(kSwappedChat));
  ASSERT_EQ(::mkfifo(transcript(kSwappedChat).c_str(), 0600), 0);
  for (const auto& route : readingRoutes(kSwappedChat)) {
    // A reader that waited on the pipe would hold the chat service until the client gave up.
    auto r = service.client().request("GET", route, std::nullopt, service.masterKey(), 5);
    EXPECT_EQ(r.status, 404) << route << ": " << r.body;
  }
  auto other = service.client().request("GET", feed(kBeside), std::nullopt, service.masterKey(), 5);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body.find("rename the module"), std::string::npos);
  auto list = service.client().request("GET", "/v1/sessions", std::nullopt, service.masterKey(), 5);
  EXPECT_EQ(list.status, 200);

  ::kill(service.pid(), SIGTERM);
  auto status = service.waitExit(10s);
  ASSERT_TRUE(status) << "the service did not end within 10 seconds of SIGTERM";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace tarnwick::test
