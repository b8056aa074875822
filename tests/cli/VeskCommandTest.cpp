// `tarnwick vesk` through the real executable against a recording stand-in for the service: the
// request each shape sends (the developer's JSON byte for byte), what it prints, the texts and
// statuses of its refusals, and the shapes it leaves to the argument parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Harness.hpp"
#include "cli/CLIArguments.hpp"
#include "support/VeskCommandTexts.hpp"

namespace tarnwick::test {
namespace {

const std::string kUsage =
    "Usage: tarnwick vesk new '{\"goal\":\u2026,\"project\":\u2026,\"head\":\"claude\",\"arms\":[\"codex\"]}' | list | "
    "show <run>\n";
const std::string kNotAnObject = "The last argument must be a JSON object.\n";
const std::string kRun = "0b9f3c2e-5d41-4a7e-9c1f-2e8d7a6b5c4d";
const std::string kRunUpper = "0B9F3C2E-5D41-4A7E-9C1F-2E8D7A6B5C4D";

struct Request {
  std::string method, target, body;
};

class VeskCommand : public ::testing::Test {
 protected:
  VeskCommand() { writeConfig(home, service.port()); }
  // The answer the stand-in gives next.
  void answer(std::string bytes) {
    std::lock_guard g(mutex);
    reply = std::move(bytes);
  }
  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const auto& s : service.seen()) out.push_back({s.method, s.target, s.body});
    return out;
  }

  TempHome home;
  std::mutex mutex;
  std::string reply = FakeService::answer(200, "{}");
  FakeService service{[this](const Seen&) -> std::optional<std::string> {
    std::lock_guard g(mutex);
    return reply;
  }};
};

TEST_F(VeskCommand, EachShapeSendsItsRequestAndPrintsTheAnswer) {
  const std::string typed = "{ \"goal\" : \"Caf\xc3\xa9 mode\",\n\"project\":\"~/w\" , \"arms\":[] }";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;  // the stand-in's body, answered 200
    Request sent;
    std::string out;
  };
  const std::string list = R"({"runs":[{"id":")" + kRun + R"(","text":"not printed alone"}]})";
  std::vector<Case> cases = {
      {"list", {"vesk", "list"}, list, {"GET", "/v1/vesk", ""}, list + "\n"},
      {"list ignores what follows", {"vesk", "list", "show", kRun}, list, {"GET", "/v1/vesk", ""}, list + "\n"},
      {"show, the run id in lower case",
       {"vesk", "show", kRunUpper, "extra"},
       R"({"text":"raw","id":"x"})",
       {"GET", "/v1/vesk/" + kRun, ""},
       "{\"text\":\"raw\",\"id\":\"x\"}\n"},
      {"new sends the JSON as typed", {"vesk", "new", typed, "ignored"}, "{}", {"POST", "/v1/vesk", typed}, "{}\n"},
      {"new sends text that is no JSON too", {"vesk", "new", "goal=x"}, "{}", {"POST", "/v1/vesk", "goal=x"}, "{}\n"},
      {"new sends bytes that are no UTF-8 as they are",
       {"vesk", "new", "{\"goal\":\"\xff\"}"},
       "{}",
       {"POST", "/v1/vesk", "{\"goal\":\"\xff\"}"},
       "{}\n"},
      {"new sends an empty argument as an empty body", {"vesk", "new", ""}, "{}", {"POST", "/v1/vesk", ""}, "{}\n"},
      {"an answer that is no UTF-8 is printed with replacement characters",
       {"vesk", "list"},
       "\xff[]",
       {"GET", "/v1/vesk", ""},
       "\xef\xbf\xbd[]\n"},
      {"a member verb without JSON sends {}",
       {"vesk", "approve", kRunUpper},
       R"({"text":"Approved. Starting the team."})",
       {"POST", "/v1/vesk/" + kRun + "/approve", "{}"},
       "Approved. Starting the team.\n"},
      {"a member verb's JSON goes as typed",
       {"vesk", "message", kRun, "{ \"text\" : \"Keep it small\" }", "ignored"},
       R"({"text":"Sent.","status":"working"})",
       {"POST", "/v1/vesk/" + kRun + "/message", "{ \"text\" : \"Keep it small\" }"},
       "Sent.\n"},
      {"an answer whose text is no string is printed raw",
       {"vesk", "say", kRun, R"({"text":"hi"})"},
       R"({"text":5})",
       {"POST", "/v1/vesk/" + kRun + "/say", R"({"text":"hi"})"},
       "{\"text\":5}\n"},
      {"an answer without a top-level text is printed raw",
       {"vesk", "merge", kRun},
       R"({"run":{"text":"nested"}})",
       {"POST", "/v1/vesk/" + kRun + "/merge", "{}"},
       "{\"run\":{\"text\":\"nested\"}}\n"},
      {"an answer that is no JSON is printed raw",
       {"vesk", "stop", kRun},
       "<html>ok</html>",
       {"POST", "/v1/vesk/" + kRun + "/stop", "{}"},
       "<html>ok</html>\n"},
      {"a run's token use, the run id in lower case",
       {"vesk", "usage", kRunUpper},
       R"({"members":[]})",
       {"GET", "/v1/vesk/" + kRun + "/usage", ""},
       "{\"members\":[]}\n"},
      {"an empty answer is an empty line",
       {"vesk", "revise", kRun},
       "",
       {"POST", "/v1/vesk/" + kRun + "/revise", "{}"},
       "\n"},
  };
  // Every member verb reaches its own path.
  for (const char* verb :
       {"plan", "say", "ask", "done", "finish", "approve", "revise", "message", "answer", "stop", "merge", "remove"})
    cases.push_back({verb,
                     {"vesk", verb, kRun, "{}"},
                     R"({"text":"ok"})",
                     {"POST", "/v1/vesk/" + kRun + "/" + verb, "{}"},
                     "ok\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(FakeService::answer(200, c.answer));
    const size_t before = requests().size();
    auto r = runTarnwick(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    auto seen = requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.sent.method);
    EXPECT_EQ(seen.back().target, c.sent.target);
    EXPECT_EQ(seen.back().body, c.sent.body);
  }
}

TEST_F(VeskCommand, RefusalsHaveTheirTextsAndStatuses) {
  // A configuration that does not read; and a home without one, where reading it would write one.
  const std::string broken = (home.path() / "broken").string();
  home.writeFile("broken/.tarnwick/config.json", "{\"port\":");
  const std::string bare = (home.path() / "bare").string();
  std::filesystem::create_directories(bare);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string home;  // empty: the configured one
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"new without JSON", {"vesk", "new"}, "", 2, kUsage},
      {"show without a run", {"vesk", "show"}, "", 2, kUsage},
      {"show with a run that is no UUID", {"vesk", "show", "0b9f3c2e"}, "", 2, kUsage},
      {"usage without a run", {"vesk", "usage"}, "", 2, kUsage},
      {"usage with a run that is no UUID", {"vesk", "usage", "t1"}, "", 2, kUsage},
      {"show with a UUID in braces", {"vesk", "show", "{" + kRun + "}"}, "", 2, kUsage},
      {"show with a letter that is no hexadecimal digit",
       {"vesk", "show", "gb9f3c2e-5d41-4a7e-9c1f-2e8d7a6b5c4d"},
       "",
       2,
       kUsage},
      // The configuration is read first, so it wins over a wrong shape.
      {"list without a configuration", {"vesk", "list"}, broken, 1, "Tarnwick isn't set up.\n"},
      {"new without JSON nor a configuration", {"vesk", "new"}, broken, 1, "Tarnwick isn't set up.\n"},
      {"show of no UUID without a configuration", {"vesk", "show", "x"}, broken, 1, "Tarnwick isn't set up.\n"},
      {"a member verb without a configuration",
       {"vesk", "done", kRun, "{\"task\":\"t1\"}"},
       broken,
       1,
       kVeskCouldNotRecord},
  };
  std::vector<Case> notObjects;
  // Tested before the configuration: the same with or without one.
  for (const std::string& json : std::vector<std::string>{"[1]", "1", "nul", "\"text\"", "null", "", "{\"a\":1} {",
                                                          "{\"a\":", "{\"a\":1}x", std::string("{\"a\":\"\xff\"}")})
    for (const std::string& where : {std::string(), broken, bare})
      notObjects.push_back({"not an object", {"vesk", "say", kRun, json}, where, 2, kNotAnObject});
  for (const auto& list : {cases, notObjects}) {
    for (const auto& c : list) {
      SCOPED_TRACE(std::string(c.name) + ": " + (c.args.size() > 3 ? c.args[3] : c.args.back()) + " in " +
                   (c.home.empty() ? "the configured home" : c.home));
      RunOptions o;
      if (!c.home.empty()) o.env["HOME"] = c.home;
      auto r = runTarnwick(c.args, o);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_TRUE(service.seen().empty()) << service.seen().front().target;
  EXPECT_FALSE(std::filesystem::exists(bare + "/.tarnwick")) << "the JSON is tested before the configuration is read";
}

TEST_F(VeskCommand, ShapesThatAreNoTeamRunCommandReachTheParser) {
  // The parser refuses the word "vesk" itself, with its usage.
  const std::string parser = [] {
    try {
      CLIArguments::parse({"vesk"}, "/");
    } catch (const CLIError& e) {
      return std::string(e.what()) + "\n";
    }
    return std::string("parsed");
  }();
  ASSERT_NE(parser.find(CLIArguments::usage()), std::string::npos) << parser;
  const std::vector<std::vector<std::string>> shapes = {
      {"vesk"},
      {"vesk", "stop"},
      {"vesk", "approve", "not-a-run"},
      {"vesk", "done", kRun.substr(1), "{}"},
      {"vesk", "delete", kRun},
      {"vesk", "remove"},
      {"vesk", "remove", "not-a-run"},
      {"vesk", "APPROVE", kRun},
      {"vesk", "", kRun},
  };
  for (const auto& args : shapes) {
    SCOPED_TRACE(args.size() > 1 ? args[1] + " " + (args.size() > 2 ? args[2] : "") : "alone");
    auto r = runTarnwick(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, parser);
  }
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(VeskCommand, AFailedRequestIsReportedByItsFamily) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // nothing: the connection closes without a word
    std::string failure;               // the client's text, as `tasks` writes it too
  };
  const std::vector<Case> cases = {
      {"500", FakeService::answer(500, ""), "The Tarnwick service could not complete the request (HTTP 500)."},
      {"404 with a message", FakeService::answer(404, R"({"error":"not_found","message":"No such run."})"),
       "The Tarnwick service could not complete the request (HTTP 404): No such run."},
      {"an HTML error page", FakeService::answer(502, "<html><body>Bad gateway</body></html>"),
       "The Tarnwick service could not complete the request (HTTP 502)."},
      {"no answer at all", std::string(),
       "The Tarnwick service isn't running. Start it with: tarnwick install-service"},
      {"no HTTP", std::string("SSH-2.0-OpenSSH_9.2\r\n"), "The Tarnwick service sent an invalid response."},
  };
  const std::vector<std::vector<std::string>> runWords = {
      {"vesk", "list"}, {"vesk", "show", kRun}, {"vesk", "new", "{\"goal\":\"x\"}"}};
  for (const auto& c : cases) {
    answer(c.reply.value_or(""));
    for (const auto& args : runWords) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[1]);
      auto r = runTarnwick(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Tarnwick couldn't do that: " + c.failure + "\n");
    }
    SCOPED_TRACE(std::string(c.name) + ": a member verb");
    auto r = runTarnwick({"vesk", "finish", kRun, "{\"summary\":\"s\"}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kVeskCouldNotRecord);
  }

  // Nothing listening on the configured port.
  ClosedPort noService;
  writeConfig(home, noService.port());
  auto r = runTarnwick({"vesk", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Tarnwick couldn't do that: The Tarnwick service isn't running. Start it with: tarnwick install-service\n");
  r = runTarnwick({"vesk", "ask", kRun, "{\"question\":\"?\"}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVeskCouldNotRecord);
}

}  // namespace
}  // namespace tarnwick::test
