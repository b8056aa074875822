// The parsed commands that talk to the service, run through the real executable against a loopback
// stand-in that answers as the service's routes do.
#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "core/Models.hpp"

namespace tarnwick {
namespace {

using test::FakeService;
using test::runTarnwick;
using test::Seen;

const std::string kServiceNotRunning = "The Tarnwick service isn't running. Start it with: tarnwick install-service\n";

Item item(const std::string& id, Item::Status status, std::optional<std::string> answer = std::nullopt) {
  Item i;
  i.id = id;
  i.title = "Ship it?";
  i.from = From{Agent::script, "Script", "demo", std::nullopt};
  i.status = status;
  i.answer = std::move(answer);
  i.createdAt = *Date::parseIso("2026-03-01T09:30:00Z");
  return i;
}

class CommandsTest : public ::testing::Test {
 protected:
  // Routes of the stand-in: "METHOD target" to an answer; anything else is 404.
  std::map<std::string, std::function<std::optional<std::string>(const Seen&)>> routes;
  std::unique_ptr<FakeService> service;

  void start() {
    service = std::make_unique<FakeService>([this](const Seen& s) -> std::optional<std::string> {
      auto it = routes.find(s.method + " " + s.target);
      if (it == routes.end()) return FakeService::answer(404, R"({"error":"not_found"})");
      return it->second(s);
    });
    test::writeConfig(home, service->port());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& s : service->seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  static std::function<std::optional<std::string>(const Seen&)> reply(int status, std::string body) {
    return [status, body](const Seen&) { return FakeService::answer(status, body); };
  }

  test::TempHome home;
};

TEST_F(CommandsTest, AskBlocksUntilAnsweredAndPrintsTheAnswer) {
  int polls = 0;
  routes["POST /v1/ask"] = reply(201, json::encode(item("Q1", Item::Status::waiting)));
  routes["GET /v1/items/Q1/wait?timeout=60"] = [&](const Seen&) {
    ++polls;
    return FakeService::answer(
        200, json::encode(polls < 3 ? item("Q1", Item::Status::waiting) : item("Q1", Item::Status::answered, "Yes")));
  };
  start();
  auto r = runTarnwick({"ask", "Ship it?", "--options", "Yes,No", "--project", "demo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Yes\n");
  EXPECT_EQ(r.err, "");
  auto seen = service->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(
      seen[0].body,
      R"({"from":{"agent":"script","name":"Script","project":"demo"},"options":["Yes","No"],"title":"Ship it?"})");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + test::kToken);
}

TEST_F(CommandsTest, AskThatExpiresEndsWithTwo) {
  routes["POST /v1/ask"] = reply(201, json::encode(item("Q2", Item::Status::waiting)));
  routes["GET /v1/items/Q2/wait?timeout=60"] = reply(200, json::encode(item("Q2", Item::Status::expired)));
  start();
  auto r = runTarnwick({"ask", "Ship it?", "--timeout", "1s"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No answer arrived before the question expired.\n");
  EXPECT_EQ(service->seen()[0].body.find("\"timeoutSec\":1") != std::string::npos, true);
}

TEST_F(CommandsTest, AnsweredWithoutTextPrintsAnEmptyLine) {
  routes["POST /v1/ask"] = reply(201, json::encode(item("Q3", Item::Status::answered)));
  start();
  auto r = runTarnwick({"ask", "t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(targets(), std::vector<std::string>{"POST /v1/ask"});  // settled already: no wait
}

TEST_F(CommandsTest, NotifySavesEvenWhenTheServiceAnswersWithAnEarlierItem) {
  routes["POST /v1/notify"] = reply(200, json::encode(item("N0", Item::Status::info)));
  start();
  for (int i = 0; i < 2; ++i) {
    auto r = runTarnwick({"notify", "Build done", "--from", "codex"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Saved to Tarnwick Inbox.\n");
  }
  std::string body = service->seen()[1].body;
  EXPECT_TRUE(body.starts_with(R"({"from":{"agent":"codex","name":"Codex","project":")")) << body;
  EXPECT_TRUE(body.ends_with(R"("},"title":"Build done"})")) << body;
}

TEST_F(CommandsTest, StatusCountsWaitingItemsAndFallsBackForPush) {
  std::vector<Item> items{item("a", Item::Status::waiting), item("b", Item::Status::answered, "ok"),
                          item("c", Item::Status::waiting), item("d", Item::Status::info),
                          item("e", Item::Status::expired)};
  json::Writer listing;
  listing.set("items", items);
  routes["GET /v1/health"] = reply(200, R"({"name":"Desk Mac","ok":true,"version":"1"})");
  routes["GET /v1/items?limit=500"] = reply(200, json::encode(listing.take()));
  routes["GET /v1/push-status"] = reply(200, R"({"devices":2,"mode":"relay"})");
  start();
  std::string head =
      "Tarnwick is running on Desk Mac.\nURL: http://127.0.0.1:" + std::to_string(service->port()) + "\nWaiting: 2\n";
  auto r = runTarnwick({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head + "Phone notifications: relay configured (2 phones)\n");

  // The service cannot tell: the Apple key file decides.
  routes["GET /v1/push-status"] = reply(500, R"({"error":"internal_error"})");
  home.writeFile(".tarnwick/AuthKey.p8", "key");
  r = runTarnwick({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head + "Phone notifications: on\n");
}

TEST_F(CommandsTest, StatusWithoutANameFails) {
  routes["GET /v1/health"] = reply(200, R"({"ok":true})");
  start();
  auto r = runTarnwick({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Tarnwick could not complete the command. Check your configuration and try again.\n");
}

TEST_F(CommandsTest, DevicesListsPhonesThenPushRegistrations) {
  routes["GET /v1/phones"] =
      reply(200, R"([{"createdAt":"2026-03-01T09:30:00Z","id":"P1","lastSeen":"2026-03-02T10:00:00Z","name":"Ana"},)"
                 R"({"createdAt":"2026-03-03T09:30:00Z","id":"P2","lastSeen":"2026-03-04T10:00:00Z","name":"Bo"}])");
  routes["GET /v1/devices"] = reply(200, "[]");
  start();
  auto r = runTarnwick({"devices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Ana \u00b7 P1 \u00b7 paired 2026-03-01T09:30:00Z \u00b7 last seen 2026-03-02T10:00:00Z\n"
            "Bo \u00b7 P2 \u00b7 paired 2026-03-03T09:30:00Z \u00b7 last seen 2026-03-04T10:00:00Z\n");

  routes["GET /v1/phones"] = reply(200, "[]");
  routes["GET /v1/devices"] =
      reply(200, R"([{"lastSeen":"2026-03-02T10:00:00Z","name":"iPhone","sandbox":true,"tokenEnd":"a1b2c3"}])");
  r = runTarnwick({"devices"});
  EXPECT_EQ(r.out,
            "No phones are paired.\nPush registrations:\n"
            "iPhone \u00b7 sandbox \u00b7 last seen 2026-03-02T10:00:00Z \u00b7 \u2026a1b2c3\n");

  size_t before = service->seen().size();
  r = runTarnwick({"devices", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(service->seen().size(), before + 1);  // no registration request
}

TEST_F(CommandsTest, DevicesRemoveAndTestPush) {
  routes["POST /v1/phones/remove"] = reply(200, R"({"ok":true})");
  routes["POST /v1/test-push"] = reply(200, R"({"ok":true})");
  start();
  auto r = runTarnwick({"devices", "remove", "Ana's phone"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "The phone and its push registrations were removed.\n");
  EXPECT_EQ(service->seen().back().body, R"({"nameOrID":"Ana's phone"})");
  r = runTarnwick({"test-push"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Requested a test notification. Run tarnwick status to check notification setup.\n");
  EXPECT_EQ(service->seen().back().body, "");

  routes["POST /v1/phones/remove"] = reply(404, R"({"error":"not_found"})");
  r = runTarnwick({"devices", "remove", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The Tarnwick service could not complete the request (HTTP 404).\n");
}

TEST_F(CommandsTest, PairCodeOnlyPrintsOnlyTheCode) {
  routes["POST /v1/pair/code"] = reply(201, R"({"code":"amber-fox-42","expiresAt":"2026-03-01T09:35:00Z"})");
  start();
  auto r = runTarnwick({"pair", "--code-only"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "amber-fox-42\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandsTest, StoppedServiceGivesTheClientText) {
  test::ClosedPort noService;
  test::writeConfig(home, noService.port());
  for (std::vector<std::string> args : {std::vector<std::string>{"status"},
                                        {"pair", "--code-only"},
                                        {"ask", "t"},
                                        {"notify", "t"},
                                        {"devices"},
                                        {"test-push"}}) {
    SCOPED_TRACE(args[0]);
    auto r = runTarnwick(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kServiceNotRunning);
  }
}

TEST_F(CommandsTest, RejectedCredentialsAndUnreadableConfiguration) {
  routes["GET /v1/health"] = reply(401, R"({"error":"unauthorized"})");
  start();
  auto r = runTarnwick({"status"});
  EXPECT_EQ(r.err, "The Tarnwick service rejected the saved credentials. Check ~/.tarnwick/config.json.\n");
  EXPECT_EQ(r.status, 1);

  home.writeFile(".tarnwick/config.json", "{broken");
  r = runTarnwick({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The Tarnwick configuration could not be read. Check ~/.tarnwick/config.json.\n");
}

TEST_F(CommandsTest, EverydayCommands) {
  routes["GET /v1/sessions"] = reply(200, "[\xff]");
  routes["GET /v1/presence"] = reply(200, R"({"mode":"automatic"})");
  routes["POST /v1/presence"] = [](const Seen& s) { return FakeService::answer(200, s.body); };
  routes["GET /v1/items?limit=100"] = reply(500, R"({"error":"internal_error"})");
  start();
  const std::string notRunning = "Tarnwick isn't running on this Mac. Open the Tarnwick app, then try again.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"sessions", "--json", "--json"}, 0, "[\xef\xbf\xbd]\n", ""},
      {{"sessions", "-j"}, 1, "", "Usage: tarnwick sessions [--json]\n"},
      {{"presence"}, 0, "{\"mode\":\"automatic\"}\n", ""},
      {{"presence", "desk"}, 0, "{\"mode\":\"desk\"}\n", ""},
      {{"presence", "Desk"}, 1, "", "Usage: tarnwick presence [automatic|desk|away|--json]\n"},
      {{"presence", "desk", "--json"}, 1, "", "Usage: tarnwick presence [automatic|desk|away|--json]\n"},
      // A refusal is the service's answer, not a service that is down.
      {{"requests"}, 1, "", "The Tarnwick service could not complete the request (HTTP 500).\n"},
      {{"requests", "x"}, 1, "", "Usage: tarnwick requests [--json]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = runTarnwick(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto t = targets();
  EXPECT_EQ(std::count(t.begin(), t.end(), "GET /v1/sessions"), 1);  // none for the usage failure

  home.writeFile(".tarnwick/config.json", "{broken");
  auto r = runTarnwick({"sessions", "-j"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, notRunning);  // the configuration is loaded before any usage check
}

}  // namespace
}  // namespace tarnwick
