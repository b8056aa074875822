// The everyday commands through the real executable against a loopback stand-in that records every
// request and answers as the service's routes do: the argument tables of `session`, `respond` and
// `start`, what `answer` and `stop` send and print for each refusal, the glance's rows and counts,
// `usage`, and `stats` over files in the home under a frozen clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "cli/Harness.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::runTarnwick;
using test::Seen;

const std::string kAppNotRunning = "Tarnwick isn't running on this Mac. Open the Tarnwick app, then try again.\n";
const std::string kChat = "5a1f0c2e-0000-4000-8000-000000000001";
const std::string kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The environment that freezes the executable's clock at `at` (libfaketime; the monotonic clock
// stays real so time-outs still run).
std::map<std::string, std::string> frozenAt(Date at) {
  EXPECT_TRUE(fs::exists(kFakeTime)) << "faketime is missing (" << kFakeTime << "); scripts/setup installs it";
  std::string stamp = at.iso();
  stamp[10] = ' ';
  stamp.pop_back();
  return {{"LD_PRELOAD", kFakeTime}, {"FAKETIME", stamp}, {"TZ", "UTC"}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

json::Value chat(const std::string& id, const std::string& agent, bool working, Date updated,
                 const std::string& project = "app", const std::string& title = "fix the cart") {
  return {{"agent", agent},     {"id", id},     {"project", project},        {"title", title},
          {"working", working}, {"path", "/w"}, {"updatedAt", updated.iso()}};
}

const std::string kPrompt =
    R"({"prompt":{"question":"Allow the edit?","context":"src/cart.ts","options":[{"n":1,"label":"Yes"},)"
    R"({"n":2,"label":"Yes, and don't ask again"},{"n":3,"label":"No"}],"selected":1}})";

class EverydayTest : public ::testing::Test {
 protected:
  using Route = std::function<std::optional<std::string>(const Seen&)>;
  std::map<std::string, Route> routes;
  std::unique_ptr<FakeService> service;

  void start() {
    service = std::make_unique<FakeService>([this](const Seen& s) -> std::optional<std::string> {
      auto it = routes.find(s.method + " " + s.target);
      if (it == routes.end()) return FakeService::answer(404, R"({"error":"not_found"})");
      return it->second(s);
    });
    test::writeConfig(home, service->port());
  }
  static Route reply(int status, std::string body) {
    return [status, body](const Seen&) { return FakeService::answer(status, body); };
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& s : service->seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  void chats(const std::vector<json::Value>& list) { routes["GET /v1/sessions"] = reply(200, json::encode(list)); }

  Date now = Clock::system()->now().floored();
  test::TempHome home;
};

// --- session -----------------------------------------------------------------------------------------

TEST_F(EverydayTest, SessionChecksItsArgumentsBeforeAnyRequest) {
  routes["GET /v1/sessions/codex/12345678"] = reply(200, R"({"page":1})");
  routes["GET /v1/sessions/codex/12345678?before=40"] = reply(200, R"({"page":40})");
  routes["GET /v1/sessions/codex/12345678?before=5"] = reply(200, R"({"page":5})");
  routes["GET /v1/sessions/codex/12345678?before=0"] = reply(200, R"({"page":0})");
  routes["GET /v1/sessions/claude/" + std::string(80, 'a')] = reply(200, R"({"page":80})");
  routes["GET /v1/sessions/cursor/abc-DEF-9"] = reply(200, "{\"bad\":\"\xff\"}");
  start();
  const std::string usage = "Usage: tarnwick session <claude|codex|cursor> <id> [--before <offset>] [--json]\n";
  const std::string option = "Expected --json or --before <offset>.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"codex", "12345678"}, "{\"page\":1}\n", ""},
      {{"codex", "12345678", "--json", "--json"}, "{\"page\":1}\n", ""},
      {{"codex", "12345678", "--before", "40", "--json"}, "{\"page\":40}\n", ""},
      {{"codex", "12345678", "--before", "+5"}, "{\"page\":5}\n", ""},
      {{"codex", "12345678", "--before", "005"}, "{\"page\":5}\n", ""},
      {{"codex", "12345678", "--before", "-0"}, "{\"page\":0}\n", ""},
      {{"claude", std::string(80, 'a')}, "{\"page\":80}\n", ""},
      // An answer that is no valid UTF-8 is printed with the replacement character.
      {{"cursor", "abc-DEF-9"}, "{\"bad\":\"\xEF\xBF\xBD\"}\n", ""},
      {{"claude", "1234567"}, "", usage},
      {{"claude", std::string(81, 'a')}, "", usage},
      {{"claude", "1234_5678"}, "", usage},
      {{"claude", "1234.5678"}, "", usage},
      {{"claude", "1234/5678"}, "", usage},
      {{"gemini", "12345678"}, "", usage},
      {{"Claude", "12345678"}, "", usage},
      {{"claude"}, "", usage},
      {{"codex", "12345678", "--before", "-1"}, "", option},
      {{"codex", "12345678", "--before", "abc"}, "", option},
      {{"codex", "12345678", "--before", ""}, "", option},
      {{"codex", "12345678", "--before"}, "", option},
      {{"codex", "12345678", "--before", "1", "--before", "2"}, "", option},
      {{"codex", "12345678", "--before", "9223372036854775808"}, "", option},
      {{"codex", "12345678", "-j"}, "", option},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"session"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runTarnwick(args);
    std::string shown = text::join(c.args, " ");
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << shown;
    if (c.err.empty()) ++requests;
    EXPECT_EQ(service->seen().size(), requests) << shown << ": a refused shape made a request";
  }
}

// A refusal says what was refused; only an unreachable service reads as "not running".
TEST_F(EverydayTest, ARefusalIsNotReportedAsAServiceThatIsDown) {
  start();
  auto r = runTarnwick({"session", "claude", "12345678", "--before", "7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The Tarnwick service could not complete the request (HTTP 404).\n");
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/sessions/claude/12345678?before=7"});

  service.reset();
  r = runTarnwick({"session", "claude", "12345678"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kAppNotRunning);
}

// --- respond -----------------------------------------------------------------------------------------

TEST_F(EverydayTest, RespondSendsTheTrimmedAnswerUnderTheLowerCaseId) {
  const std::string upper = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
  const std::string lower = text::asciiLower(upper);
  routes["POST /v1/items/" + lower + "/answer"] = reply(200, R"({"id":")" + lower + R"(","status":"answered"})");
  const std::string answered = uuid::make();
  routes["POST /v1/items/" + answered + "/answer"] = reply(409, R"({"error":"not_waiting"})");
  start();
  auto r = runTarnwick({"respond", upper, "  yes,", "ship  it \n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"id":")" + lower +
                       R"(","status":"answered"})"
                       "\n");
  ASSERT_EQ(service->seen().size(), 1u);
  EXPECT_EQ(service->seen()[0].target, "/v1/items/" + lower + "/answer");
  EXPECT_EQ(json::parse(service->seen()[0].body), json::parse(R"({"answer":"yes, ship  it"})"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"respond", "1234", "yes"}, "Usage: tarnwick respond <request-id> <answer>\n"},
      {{"respond", lower}, "Usage: tarnwick respond <request-id> <answer>\n"},
      {{"respond"}, "Usage: tarnwick respond <request-id> <answer>\n"},
      {{"respond", lower, "  ", " \n"}, "Answer cannot be empty.\n"},
  };
  for (const auto& c : cases) {
    auto refused = runTarnwick(c.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.err) << text::join(c.args, " ");
  }
  EXPECT_EQ(service->seen().size(), 1u) << "a refused shape made a request";

  // An item that no longer waits is the service's refusal, not a service that is down.
  r = runTarnwick({"respond", answered, "yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The Tarnwick service could not complete the request (HTTP 409).\n");
}

// --- start -------------------------------------------------------------------------------------------

TEST_F(EverydayTest, StartSendsTheFolderTheWordsAndTheModel) {
  routes["POST /v1/sessions"] = [](const Seen& s) {
    auto body = json::parse(s.body);
    return FakeService::answer(
        201, body.value("text", "") == "no id" ? R"({"ok":"true"})" : R"({"ok":"true","sessionID":")" + kChat + "\"}");
  };
  start();
  const std::string h = home.path().string();
  fs::create_directories(home.path() / "work" / "app");
  test::RunOptions in;
  in.cwd = (home.path() / "work").string();
  struct Case {
    std::vector<std::string> args;
    json::Value body;  // without requestID
    std::string out;
  } cases[] = {
      {{"codex", "fix", "the", "tests", "--in", "~/work/app", "--model", "gpt"},
       {{"agent", "codex"}, {"folder", h + "/work/app"}, {"text", "fix the tests"}, {"model", "gpt"}},
       "Started Codex in ~/work/app. It's on your phone too.\nchat " + kChat + "\n"},
      {{"codex", "fix", "--in"},
       {{"agent", "codex"}, {"folder", h + "/work"}, {"text", "fix --in"}},
       "Started Codex in ~/work. It's on your phone too.\nchat " + kChat + "\n"},
      // A relative folder is this command's, whatever folder the service runs in.
      {{"claude", "  go ", "--in", "./app/../app/", "--in", "app"},
       {{"agent", "claude"}, {"folder", h + "/work/app"}, {"text", "go"}},
       "Started Claude in ~/work/app. It's on your phone too.\nchat " + kChat + "\n"},
      {{"cursor", "go", "--in", "/elsewhere/./x"},
       {{"agent", "cursor"}, {"folder", "/elsewhere/./x"}, {"text", "go"}},
       "Started Cursor in /elsewhere/./x. It's on your phone too.\nchat " + kChat + "\n"},
      {{"cursor", "go", "--in", "~root/x"},
       {{"agent", "cursor"}, {"folder", "/root/x"}, {"text", "go"}},
       "Started Cursor in /root/x. It's on your phone too.\nchat " + kChat + "\n"},
      {{"claude", "no", "id"},
       {{"agent", "claude"}, {"folder", h + "/work"}, {"text", "no id"}},
       "Started Claude in ~/work. It's on your phone too.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    size_t before = service->seen().size();
    auto r = runTarnwick(args, in);
    std::string shown = text::join(c.args, " ");
    EXPECT_EQ(r.status, 0) << shown << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    ASSERT_EQ(service->seen().size(), before + 1) << shown;
    auto sent = json::parse(service->seen().back().body);
    std::string request = sent.value("requestID", "");
    EXPECT_TRUE(uuid::isValid(request) && request == text::upper(request)) << request;
    sent.erase("requestID");
    EXPECT_EQ(sent, c.body) << shown;
  }

  const std::string usage =
      "Usage: tarnwick start <claude|codex|cursor> \"what to do\" [--in <folder>] [--model <id>]\n";
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"start"}, usage},
      {{"start", "gemini", "fix", "it"}, usage},
      {{"start", "claude"}, "Say what Claude should do: tarnwick start claude \"fix the login screen\"\n"},
      {{"start", "codex", " ", "--model", "x"},
       "Say what Codex should do: tarnwick start codex \"fix the login screen\"\n"},
  };
  size_t before = service->seen().size();
  for (const auto& c : refusals) {
    auto r = runTarnwick(c.args, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << text::join(c.args, " ");
  }
  EXPECT_EQ(service->seen().size(), before);
}

// --- answer and stop ---------------------------------------------------------------------------------

TEST_F(EverydayTest, AnswerShowsTheFirstChatWithAQuestionAndChoosesAnOption) {
  const std::string quiet = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
  chats({chat(quiet, "claude", true, now), chat("idle-chat", "claude", false, now),
         chat(kChat, "claude", true, now, "shop")});
  routes["GET /v1/sessions/claude/" + quiet] = reply(200, R"({"entries":[]})");
  routes["GET /v1/sessions/claude/" + kChat] = reply(200, kPrompt);
  int chooseStatus = 200;
  routes["POST /v1/sessions/claude/" + kChat + "/choose"] = [&](const Seen&) {
    return FakeService::answer(chooseStatus, chooseStatus == 200 ? R"({"ok":true})" : R"({"error":"x"})");
  };
  start();

  auto r = runTarnwick({"answer", "claude", "two"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Claude \u00B7 shop asks: Allow the edit?\n"
            "  src/cart.ts\n"
            "  1. Yes\n"
            "  2. Yes, and don't ask again\n"
            "  3. No\n"
            "answer with: tarnwick answer claude <n>\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/sessions", "GET /v1/sessions/claude/" + quiet,
                                                 "GET /v1/sessions/claude/" + kChat}));

  r = runTarnwick({"answer", "claude", "+2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Answered Claude: 2. Yes, and don't ask again\n");
  EXPECT_EQ(json::parse(service->seen().back().body),
            json::parse(R"({"option":2,"label":"Yes, and don't ask again"})"));

  struct Case {
    std::vector<std::string> args;
    int chooseStatus;
    std::string err;
  } cases[] = {
      {{"answer", "claude", "7"}, 200, "There's no option 7. Choose 1 to 3.\n"},
      {{"answer", "claude", "1"},
       409,
       "That question changed on screen. Run tarnwick answer claude to see it again.\n"},
      {{"answer", "claude", "1"}, 403, "The Mac's owner didn't confirm that, so nothing was sent.\n"},
      {{"answer", "codex"}, 200, "Codex isn't asking anything right now.\n"},
      {{"answer"}, 200, "Usage: tarnwick answer <agent> [<n>]\n"},
  };
  for (const auto& c : cases) {
    chooseStatus = c.chooseStatus;
    r = runTarnwick(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << text::join(c.args, " ") << " with " << c.chooseStatus;
  }
}

TEST_F(EverydayTest, StopActsOnTheFirstWorkingChatAndNamesEachRefusal) {
  chats({chat("idle-chat", "codex", false, now), chat(kChat, "codex", true, now, "api")});
  routes["GET /v1/sessions/codex/" + kChat] = reply(500, "{}");
  int stopStatus = 200;
  routes["POST /v1/sessions/codex/" + kChat + "/stop"] = [&](const Seen&) {
    return FakeService::answer(stopStatus, stopStatus == 200 ? R"({"ok":true})" : R"({"error":"x"})");
  };
  start();
  auto r = runTarnwick({"stop", "codex"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped Codex in api.\n");
  EXPECT_EQ(service->seen().back().body, "");

  struct Case {
    std::vector<std::string> args;
    int stopStatus;
    std::string err;
  } cases[] = {
      {{"stop", "codex"}, 409, "Codex is running in a window Tarnwick doesn't hold. Stop it there (Esc).\n"},
      {{"stop", "codex"}, 403, "The Mac's owner didn't confirm that, so nothing was sent.\n"},
      {{"stop", "cursor"}, 200, "Cursor isn't working on anything right now.\n"},
      {{"stop", "my agent"}, 200, "My Agent isn't working on anything right now.\n"},
      {{"stop"}, 200, "Usage: tarnwick stop <agent>\n"},
  };
  for (const auto& c : cases) {
    stopStatus = c.stopStatus;
    r = runTarnwick(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << text::join(c.args, " ");
  }
}

// --- the glance --------------------------------------------------------------------------------------

TEST_F(EverydayTest, GlanceShowsTwelveOfTheDaysChatsAndWhoNeedsYou) {
  std::vector<json::Value> list;
  list.push_back(chat(kChat, "claude", true, now.addingSeconds(-30), "shop", "line one\nline two"));
  list.push_back(chat("working-1", "codex", true, now.addingSeconds(-120), "an-eighteen-chars!", std::string(40, 't')));
  for (int i = 2; i < 20; ++i)
    list.push_back(chat("chat-" + std::to_string(i), "script", false, now.addingSeconds(-3600.0 * i / 2)));
  list.push_back(chat("yesterday", "claude", false, now.addingSeconds(-90000)));
  json::Value unreadable = chat("no-time", "claude", true, now);
  unreadable["updatedAt"] = "yesterday";
  list.push_back(unreadable);
  chats(list);
  routes["GET /v1/phones"] = reply(500, "{}");
  routes["GET /v1/sessions/claude/" + kChat] = reply(200, R"({"prompt":{"options":[]}})");
  routes["GET /v1/sessions/codex/working-1"] = reply(200, R"({"prompt":null})");
  start();

  auto r = runTarnwick({"glance", "anything", "else"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u + 12u + 2u) << r.out;
  EXPECT_TRUE(
      lines[0].ends_with(" \u00B7 no phone paired yet \u00B7 20 chats today \u00B7 1 working \u00B7 1 need you"))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "  \u25CF Claude   shop               needs you \u00B7 \"\"  line one line two" +
                          std::string(23, ' ') + "  now");
  EXPECT_EQ(lines[3], "  \u25CF Codex    an-eighteen-chars\u2026 working     " + std::string(39, 't') + "\u2026  2m");
  EXPECT_EQ(lines[4], "  \u25CB Script   app                idle        fix the cart" + std::string(28, ' ') + "  1h");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "  answer: tarnwick answer <agent> <n>   \u00B7   see the choices: tarnwick answer <agent>");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colour when piped";
  // Two rows are working: two feeds, besides the phones and the list; nothing for the idle ones.
  EXPECT_EQ(service->seen().size(), 4u);
}

TEST_F(EverydayTest, GlanceWithoutChatsOrService) {
  chats({});
  routes["GET /v1/phones"] = reply(200, R"([{"id":"p1","name":"Pixel"}])");
  start();
  auto r = runTarnwick({"glance"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.find(" \u00B7 iPhone paired \u00B7 0 chats today \u00B7 0 working \u00B7 0 need you\n\n"
                 "  No agent chats in the last day. Start one: tarnwick start claude \"\u2026\" --in <folder>\n") !=
      std::string::npos)
      << r.out;

  // A list that is no JSON fails the glance before anything is printed.
  routes["GET /v1/sessions"] = reply(200, "not json");
  r = runTarnwick({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kAppNotRunning);

  service.reset();
  r = runTarnwick({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kAppNotRunning);
}

// Wide characters take two columns: every row's title starts in the same column.
TEST_F(EverydayTest, GlanceRowsWithWideCharactersLineUp) {
  chats({chat("a1", "claude", false, now, "\u30B7\u30E7\u30C3\u30D7\u306E\u30AB\u30FC\u30C8\u3092\u76F4\u3059",
              "\U0001F680 launch"),
         chat("a2", "claude", false, now, "caf\u00E9", "e\u0301t\u00E9"),
         chat("a3", "claude", false, now, "plain", "x"),
         chat("a4", "claude", false, now, "\U0001F1EF\U0001F1F5\u2764\uFE0F", "\u4F60\u597D\u4E16\u754C")});
  start();
  auto r = runTarnwick({"glance"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<size_t> idleColumns, widths;
  size_t at = r.out.find("\n\n") + 2;
  for (int i = 0; i < 4; ++i) {
    size_t end = r.out.find('\n', at);
    std::string row = r.out.substr(at, end - at);
    at = end + 1;
    size_t idle = row.find("idle");
    ASSERT_NE(idle, std::string::npos) << row;
    idleColumns.push_back(text::columns(row.substr(0, idle)));
    widths.push_back(text::columns(row));
  }
  EXPECT_EQ(idleColumns, std::vector<size_t>(4, idleColumns[0])) << r.out;
  EXPECT_EQ(widths, std::vector<size_t>(4, widths[0])) << r.out;
}

// --- usage -------------------------------------------------------------------------------------------

TEST_F(EverydayTest, UsagePrintsTheMetersOrSaysTheServiceIsNotRunning) {
  routes["GET /v1/usage"] = reply(200, R"({"claude":{"percent":12}})");
  start();
  auto r = runTarnwick({"usage", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"claude\":{\"percent\":12}}\n");
  routes["GET /v1/usage"] = reply(500, "{}");
  r = runTarnwick({"usage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Tarnwick isn't running. Open the Tarnwick app first.\n");
  fs::remove(home.state() / "config.json");
  r = runTarnwick({"usage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Tarnwick isn't running. Open the Tarnwick app first.\n");
}

// --- stats -------------------------------------------------------------------------------------------

TEST_F(EverydayTest, StatsCountsFromTheWindowsEdgeToTheSecond) {
  start();
  const Date at = *Date::parseIso("2026-12-16T12:00:00Z");
  const Date dayEdge = at.addingSeconds(-86400), weekEdge = at.addingSeconds(-7 * 86400);
  auto stamp = [](Date d) { return d.iso(); };
  // Typed into terminals: the edge itself never counts, a second later does.
  home.writeFile(".tarnwick/live-sent.log", stamp(dayEdge) + "\n" + stamp(dayEdge.addingSeconds(1)) +
                                                "\n\nnot a time\n" + "2026-12-16T11:00:00.250Z\n" + stamp(weekEdge) +
                                                "\n" + stamp(weekEdge.addingSeconds(1)) + "\n" +
                                                "2026-12-16T12:30:00+01:00");
  for (auto [name, when] : {std::pair{"a", dayEdge},
                            {"b", dayEdge.addingSeconds(1)},
                            {".hidden", at},
                            {"c", weekEdge},
                            {"d", weekEdge.addingSeconds(1)}}) {
    home.writeFile(std::string(".tarnwick/chat-receipts/") + name, "");
    test::touchAt(home.state() / "chat-receipts" / name, when);
  }
  fs::create_directories(home.state() / "chat-receipts" / "sub");
  test::touchAt(home.state() / "chat-receipts" / "sub", at);
  json::Value items = json::Value::array({
      {{"createdAt", stamp(at)}, {"kind", "ask"}, {"answer", "Yes"}},
      {{"createdAt", stamp(at)}, {"kind", "ask"}, {"answer", nullptr}},
      {{"createdAt", stamp(at)}, {"kind", "ask"}, {"build", {{"version", "1"}}}},
      {{"createdAt", stamp(at)}, {"kind", "notify"}, {"answer", "seen"}},
      {{"createdAt", stamp(at)}, {"kind", "notify"}, {"build", nullptr}},
      {{"createdAt", stamp(dayEdge)}, {"kind", "ask"}},
      {{"createdAt", stamp(weekEdge.addingSeconds(1))}, {"kind", "notify"}},
      {{"createdAt", 5}, {"kind", "ask"}},
  });
  home.writeFile(".tarnwick/items.json", json::encode(items));
  // The log's older part, moved aside when it grew large, counts too.
  home.writeFile(".tarnwick/connect.log.1", stamp(at) + " relayed build 7 for install\n");
  home.writeFile(".tarnwick/connect.log",
                 stamp(at) + " relayed build 8\n" + "2026-12-16T11:59:00.5Z relayed x for install\n" + stamp(dayEdge) +
                     " relayed edge for install\n" + stamp(weekEdge.addingSeconds(1)) + " relayed old for install\n");
  test::RunOptions o;
  o.env = frozenAt(at);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"stats", "--today", "--week"},
       "today\n"
       "  from your phone   3 messages to agents \u00B7 3 typed into running terminals\n"
       "  questions         2 asked \u00B7 1 answered\n"
       "  notifications     2\n"
       "  builds            1 published \u00B7 1 installed away from home\n"
       "  counted on this Mac from Tarnwick's own records; nothing leaves it\n"},
      {{"stats", "--month"},
       "last 7 days\n"
       "  from your phone   5 messages to agents \u00B7 5 typed into running terminals\n"
       "  questions         3 asked \u00B7 1 answered\n"
       "  notifications     3\n"
       "  builds            1 published \u00B7 3 installed away from home\n"
       "  counted on this Mac from Tarnwick's own records; nothing leaves it\n"},
  };
  for (const auto& c : cases) {
    auto r = runTarnwick(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << text::join(c.args, " ");
  }
  EXPECT_EQ(service->seen().size(), 0u) << "stats reads files only";

  // Malformed or missing sources count zero; the others still count.
  home.writeFile(".tarnwick/items.json", R"({"items":[]})");
  fs::remove(home.state() / "connect.log");
  fs::remove(home.state() / "connect.log.1");
  fs::remove_all(home.state() / "chat-receipts");
  auto r = runTarnwick({"stats", "--today"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "today\n"
            "  from your phone   0 messages to agents \u00B7 3 typed into running terminals\n"
            "  questions         0 asked \u00B7 0 answered\n"
            "  notifications     0\n"
            "  builds            0 published \u00B7 0 installed away from home\n"
            "  counted on this Mac from Tarnwick's own records; nothing leaves it\n");
}

}  // namespace
}  // namespace tarnwick
