#include <gtest/gtest.h>

#include <functional>

#include "cli/CLIArguments.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {
namespace {

using Command = CLIArguments::Command;
using Args = std::vector<std::string>;
const std::string kCwd = "/work/app";

CLIArguments parse(const Args& a, const std::string& cwd = kCwd) { return CLIArguments::parse(a, cwd); }

std::string failure(const Args& a) {
  try {
    parse(a);
  } catch (const CLIError& e) {
    return e.what();
  }
  return "(accepted)";
}

const std::string& U() { return CLIArguments::usage(); }

TEST(CLIArgumentsTest, UsageTextIsExact) {
  const std::string& u = U();
  EXPECT_EQ(u.size(), 1102u);
  EXPECT_TRUE(
      u.starts_with("Usage: tarnwick (every agent at a glance)|sessions [--json]|session <agent> <id> "
                    "[--before <offset>] [--json]|start <claude|codex|cursor> \"task\" [--in <folder>] "
                    "[--model <id>]|answer <agent> [<n>]|stop <agent>|stats [--today]|serve|ask <title>|"));
  EXPECT_TRUE(
      u.ends_with("|install-service|uninstall-service|mcp\nAsk and notify options: --detail, --from, --name, "
                  "--project. Ask also accepts --options and --timeout (for example 30m)."));
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 1);
  // The composite messages have the lengths the texts are known by.
  EXPECT_EQ(failure({"help", "x"}).size(), 1142u);
  EXPECT_EQ(failure({"ask", " "}).size(), 1119u);
  EXPECT_EQ(failure({"run"}).size(), 1138u);
  EXPECT_EQ(failure({"wait"}).size(), 1159u);
}

TEST(CLIArgumentsTest, CommandWordsRoundTrip) {
  for (size_t i = 0; i < CLIArguments::kCommandCount; ++i) {
    auto c = static_cast<Command>(i);
    auto w = CLIArguments::word(c);
    ASSERT_FALSE(w.empty()) << i;
    EXPECT_EQ(CLIArguments::commandFor(w), c);
  }
  EXPECT_EQ(CLIArguments::commandFor("Serve"), std::nullopt);
}

TEST(CLIArgumentsTest, RefusedArgumentListsAndTheirMessages) {
  const std::string noArgs = "This command does not accept arguments.\n" + U();
  const std::string bad = "Unknown, repeated, or incomplete option: ";
  const std::string from = "Choose --from claude, codex, cursor, gemini, or script.";
  const std::string timeout = "Provide a positive timeout such as 30m, 2h, or 60s.";
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--help", "x"}, U()},
      {{"-h", "-h"}, U()},
      {{"Serve"}, U()},
      {{"vesk"}, U()},
      {{"help", "x"}, noArgs},
      {{"status", "--json"}, noArgs},
      {{"serve", "now"}, noArgs},
      {{"mcp", "x"}, noArgs},
      {{"agents", "--json", "--json"}, noArgs},
      {{"devices", "--json", "x"}, noArgs},
      {{"devices", "remove"}, noArgs},
      {{"devices", "remove", ""}, noArgs},
      {{"devices", "remove", "a", "b"}, noArgs},
      {{"pair", "--code-only", "--json"}, noArgs},
      {{"pair", "x"}, noArgs},
      {{"ask"}, "Provide a title.\n" + U()},
      {{"ask", "  \n\t"}, "Provide a title.\n" + U()},
      {{"ask", "--detail", "x"}, "Provide a title.\n" + U()},
      {{"notify", ""}, "Provide a title.\n" + U()},
      {{"notify", "t", "--timeout", "5m"}, bad + "--timeout"},
      {{"notify", "t", "--options", "a"}, bad + "--options"},
      {{"ask", "t", "--from"}, bad + "--from"},
      {{"ask", "t", "--from", "--name"}, bad + "--from"},
      {{"ask", "t", "--name", "a", "--name", "b"}, bad + "--name"},
      {{"ask", "t", "detail", "x"}, bad + "detail"},
      {{"ask", "t", "--bogus", "x", "--from"}, bad + "--bogus"},
      {{"ask", "t", "--from", "Claude"}, from},
      {{"ask", "t", "--options", "a,,b"}, "Provide comma-separated, nonempty options."},
      {{"ask", "t", "--options", "a,b,"}, "Provide comma-separated, nonempty options."},
      {{"ask", "t", "--options", ""}, "Provide comma-separated, nonempty options."},
      {{"ask", "t", "--options", "a, \t,b"}, "Provide comma-separated, nonempty options."},
      {{"ask", "t", "--timeout", "0"}, timeout},
      {{"ask", "t", "--timeout", "10x"}, timeout},
      {{"ask", "t", "--timeout", "5M"}, timeout},
      {{"wait"}, "Choose who to wait for: claude, codex, cursor or gemini.\n" + U()},
      {{"wait", "script"}, "Choose who to wait for: claude, codex, cursor or gemini.\n" + U()},
      {{"wait", "Claude"}, "Choose who to wait for: claude, codex, cursor or gemini.\n" + U()},
      {{"wait", "claude", "--from", "bob"}, from},
      {{"wait", "claude", "--timeout", "-5m"}, timeout},
      {{"run"}, "Give the command to run, in quotes.\n" + U()},
      {{"run", "--why", "x"}, "Give the command to run, in quotes.\n" + U()},
      {{"run", " "}, "Give the command to run, in quotes.\n" + U()},
      {{"run", "ls", "--why"}, bad + "--why"},
      {{"run", "ls", "--from", "x"}, from},
      {{"publish"}, U()},
      {{"publish", "--name", "A"}, U()},
      {{"publish", "a.ipa", "--name", "A", "--bundle-id", "b"}, U()},
      {{"publish", "a.ipa", "--name", "A", "--bundle-id", "b", "--version", "1", "--notes", ""}, U()},
      {{"publish", "a.ipa", "--name", "A", "--bundle-id", "b", "--version", "--x"}, U()},
      {{"publish", "a.ipa", "--name", "A", "--name", "A"}, U()},
      {{"connect"}, U()},
      {{"connect", "script", "--plan"}, U()},
      {{"connect", "claude"}, U()},
      {{"connect", "claude", "--plan", "--plan"}, U()},
      {{"connect", "claude", "--apply", "--json"}, U()},
      {{"connect", "claude", "--json"}, U()},
      {{"disconnect", "claude", "x"}, U()},
      {{"hook", "codex", "stop"}, U()},
      {{"hook", "claude"}, U()},
      {{"hook", "claude", "ask"}, U()},
      {{"hook", "claude", "stop", "x"}, U()},
      {{"screen-access", "--ask", "--ask"}, U()},
      {{"screen-access", "x"}, U()},
      {{"phone-install", "a.ipa", "b.ipa"}, U()},
      {{"phone-install", "--x"}, U()},
      {{"phone-approvals", "on", "off"}, U()},
      {{"phone-approvals", "--json", "--json"}, U()},
      {{"phone-approvals", "maybe"}, U()},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(failure(c.args), c.message) << joined;
  }
}

TEST(CLIArgumentsTest, CommandsAndFlags) {
  struct Case {
    Args args;
    Command command;
    std::function<void(const CLIArguments&)> check;
  } cases[] = {
      {{}, Command::help, nullptr},
      {{"-h"}, Command::help, nullptr},
      {{"--help"}, Command::help, nullptr},
      {{"help"}, Command::help, nullptr},
      {{"serve"}, Command::serve, nullptr},
      {{"mcp"}, Command::mcp, nullptr},
      {{"install-service"}, Command::installService, nullptr},
      {{"devices", "--json"}, Command::devices, [](auto& a) { EXPECT_TRUE(a.json); }},
      {{"pair", "--json"},
       Command::pair,
       [](auto& a) {
         EXPECT_TRUE(a.json);
         EXPECT_FALSE(a.codeOnly);
       }},
      {{"pair", "--code-only"},
       Command::pair,
       [](auto& a) {
         EXPECT_TRUE(a.codeOnly);
         EXPECT_FALSE(a.json);
       }},
      {{"agents", "--json"}, Command::agents, [](auto& a) { EXPECT_TRUE(a.json); }},
      {{"running", "--json"}, Command::running, [](auto& a) { EXPECT_TRUE(a.json); }},
      {{"setup-status", "--json"}, Command::setupStatus, [](auto& a) { EXPECT_TRUE(a.json); }},
      {{"devices", "remove", "Ana's phone"},
       Command::devices,
       [](auto& a) { EXPECT_EQ(a.removePhone, "Ana's phone"); }},
      {{"connect", "gemini", "--json", "--plan"},
       Command::connect,
       [](auto& a) {
         EXPECT_EQ(a.agent, Agent::gemini);
         EXPECT_TRUE(a.json);
         EXPECT_FALSE(a.apply);
       }},
      {{"connect", "codex", "--apply"}, Command::connect, [](auto& a) { EXPECT_TRUE(a.apply); }},
      {{"disconnect", "cursor"}, Command::disconnect, [](auto& a) { EXPECT_EQ(a.agent, Agent::cursor); }},
      {{"hook", "claude", "stop"},
       Command::hook,
       [](auto& a) {
         EXPECT_EQ(a.hookEvent, "stop");
         EXPECT_EQ(a.agent, Agent::claude);
       }},
      {{"screen-access", "--json", "--ask"},
       Command::screenAccess,
       [](auto& a) {
         EXPECT_TRUE(a.json);
         EXPECT_TRUE(a.askAccess);
       }},
      {{"phone-approvals"},
       Command::phoneApprovals,
       [](auto& a) {
         EXPECT_EQ(a.phoneApprovalsMode, "status");
         EXPECT_FALSE(a.json);
       }},
      {{"phone-approvals", "--json", "off"},
       Command::phoneApprovals,
       [](auto& a) {
         EXPECT_EQ(a.phoneApprovalsMode, "off");
         EXPECT_TRUE(a.json);
       }},
      {{"phone-install"}, Command::phoneInstall, [](auto& a) { EXPECT_EQ(a.phoneInstallPath, std::nullopt); }},
      {{"phone-install", "../b/App.ipa"},
       Command::phoneInstall,
       [](auto& a) { EXPECT_EQ(a.phoneInstallPath, "/work/b/App.ipa"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    CLIArguments a = parse(c.args);
    EXPECT_EQ(a.command, c.command);
    if (c.check) c.check(a);
  }
}

TEST(CLIArgumentsTest, AskAndNotifyBuildTheRequest) {
  CLIArguments plain = parse({"ask", " Ship it? "});
  ASSERT_TRUE(plain.request);
  EXPECT_EQ(plain.request->title, " Ship it? ");  // as written
  EXPECT_EQ(plain.request->from.agent, Agent::script);
  EXPECT_EQ(plain.request->from.name, "Script");
  EXPECT_EQ(plain.request->from.project, ProjectName::of(kCwd));
  EXPECT_EQ(plain.request->from.session, std::nullopt);
  EXPECT_EQ(plain.request->options, std::nullopt);
  EXPECT_EQ(plain.request->timeoutSec, std::nullopt);
  EXPECT_EQ(plain.request->detail, std::nullopt);

  CLIArguments full = parse({"ask", "Deploy?", "--options", " Yes ,\tNo,  Later", "--from", "claude", "--timeout",
                             "1.5h", "--detail", "d", "--project", "p"});
  EXPECT_EQ(full.request->options, (std::vector<std::string>{"Yes", "No", "Later"}));
  EXPECT_EQ(full.request->from.name, "Claude");
  EXPECT_EQ(full.request->from.project, "p");
  EXPECT_EQ(full.request->timeoutSec, 5400);
  EXPECT_EQ(full.request->detail, "d");

  CLIArguments named = parse({"notify", "Done", "--from", "gemini", "--name", "Gem"});
  EXPECT_EQ(named.command, Command::notify);
  EXPECT_EQ(named.request->from.agent, Agent::gemini);
  EXPECT_EQ(named.request->from.name, "Gem");
}

TEST(CLIArgumentsTest, WaitAndRunDefaultsAndSenders) {
  CLIArguments w = parse({"wait", "codex", "--name", "X"});
  EXPECT_EQ(w.waitFor, Agent::codex);
  EXPECT_EQ(w.waiter, std::nullopt);
  EXPECT_EQ(w.waitTimeout, 7200);
  CLIArguments ws = parse({"wait", "claude", "--from", "script", "--project", "P", "--timeout", "48h"});
  ASSERT_TRUE(ws.waiter);
  EXPECT_EQ(ws.waiter->name, "Script");
  EXPECT_EQ(ws.waitProject, "P");
  EXPECT_EQ(ws.waitTimeout, 86400);
  EXPECT_EQ(parse({"wait", "claude", "--from", "gemini"}).waiter->name, "Antigravity");

  CLIArguments r = parse({"run", "make test"});
  EXPECT_EQ(r.runCommand, "make test");
  EXPECT_EQ(r.runCwd, kCwd);
  EXPECT_EQ(r.runTimeout, 1800);
  EXPECT_EQ(r.runFrom.agent, Agent::script);
  EXPECT_EQ(r.runFrom.name, "A script");
  EXPECT_EQ(parse({"run", "ls", "--from", "claude"}).runFrom.name, "Claude Code");
  CLIArguments rv = parse({"run", "ls", "--why", "--verbose", "--cwd", "../other"});
  EXPECT_EQ(rv.runWhy, "--verbose");
  EXPECT_EQ(rv.runCwd, "/work/other");
  EXPECT_EQ(rv.runFrom.project, ProjectName::of("/work/other"));
}

TEST(CLIArgumentsTest, PublishMakesPathsAbsolute) {
  CLIArguments p = parse({"publish", "build/./App.ipa", "--name", "App", "--bundle-id", "dev.app", "--version", "2",
                          "--icon", "../icon.png", "--notes", "n"});
  ASSERT_TRUE(p.publish);
  EXPECT_EQ(*p.publish, (PublishRequest{"/work/app/build/App.ipa", "App", "dev.app", "2", "/work/icon.png", "n"}));
  EXPECT_EQ(
      json::encode(*p.publish),
      R"({"bundleID":"dev.app","icon":"\/work\/icon.png","name":"App","notes":"n","path":"\/work\/app\/build\/App.ipa","version":"2"})");
  EXPECT_EQ(parse({"publish", "/x.ipa", "--name", "A", "--bundle-id", "b", "--version", "1"}).publish->icon,
            std::nullopt);
}

TEST(CLIArgumentsTest, Durations) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  } cases[] = {
      {"30m", 1800}, {"2h", 7200}, {"60s", 60}, {"60", 60},     {"1.5h", 5400}, {"48h", 86400}, {"1e9", 86400},
      {"+5", 5},     {"0", {}},    {"-5m", {}}, {"m", {}},      {"", {}},       {"5M", {}},     {"5 m", {}},
      {" 5", {}},    {"inf", {}},  {"nan", {}}, {"1e308h", {}}, {"0x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.seconds) {
      EXPECT_EQ(CLIArguments::duration(c.text), *c.seconds);
    } else {
      try {
        CLIArguments::duration(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const CLIError& e) {
        EXPECT_STREQ(e.what(), "Provide a positive timeout such as 30m, 2h, or 60s.");
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick
