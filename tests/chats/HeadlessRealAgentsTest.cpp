// Headless runs against the agents' real programs (the pinned npm packages scripts/setup installs),
// offline in a temporary home: every command line we build is one they accept, Claude Code's own
// "not logged in" answer becomes the chat's failure text, and a new Codex thread is adopted beside its
// rollout and can then be stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agents/claude/ClaudeAgent.hpp"
#include "agents/codex/CodexAgent.hpp"
#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Uuid.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/Images.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

const fs::path kRealAgents = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin";

class RealAgents : public ::testing::Test {
 protected:
  RealAgents() {
    fs::create_directories(home.path() / ".local" / "bin");
    fs::create_directories(work);
    for (const char* name : {"claude", "codex"}) {
      EXPECT_TRUE(fs::exists(kRealAgents / name))
          << name << " is missing in " << kRealAgents << "; scripts/setup installs it";
      fs::create_symlink(fs::canonical(kRealAgents / name), home.path() / ".local" / "bin" / name);
    }
    // What the agents need to start at all, without asking anything.
    home.writeFile(".claude.json",
                   R"({"hasCompletedOnboarding": true, "lastOnboardingVersion": "2.1.328", "numStartups": 1})");
  }
  ~RealAgents() override {
    // A failed check may leave Codex retrying for ever: end every child still running first.
    for (pid_t pid : children()) ::kill(pid, SIGKILL);
    pool.join();
  }
  static std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      size_t close = text.rfind(')');
      if (close == std::string::npos || close + 4 > text.size()) continue;
      if (std::atol(text.c_str() + close + 4) == ::getpid())
        out.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
    return out;
  }

  // Offline: a proxy nobody listens on, and the programs' own switches for optional traffic. The runs
  // start from this process's environment, so they inherit these.
  ScopedEnv https{"HTTPS_PROXY", "http://127.0.0.1:9"};
  ScopedEnv http{"HTTP_PROXY", "http://127.0.0.1:9"};
  ScopedEnv updater{"DISABLE_AUTOUPDATER", "1"};
  ScopedEnv telemetry{"DISABLE_TELEMETRY", "1"};
  ScopedEnv reports{"DISABLE_ERROR_REPORTING", "1"};
  ScopedEnv traffic{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};

  bool ended(const std::string& key, int seconds) {
    return test::eventually([&] { return !test::await(pool.get_executor(), sessions->running(key)); },
                            std::chrono::seconds(seconds), std::chrono::milliseconds(50));
  }
  Sessions::Launch request(Agent agent, const std::string& key, const std::string& receipt) const {
    Sessions::Launch r;
    r.agent = agent;
    r.key = key;
    r.message = "say hello";
    r.cwd = work.string();
    r.receipt = receipt;
    r.receiptURL = home.state() / "chat-receipts" / (receipt + ".json");
    r.fingerprint = "fingerprint";
    return r;
  }

  test::TempHome home;
  fs::path work = home.path() / "work";
  asio::thread_pool pool{4};
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(pool.get_executor(), home.path(), 0);
};

TEST_F(RealAgents, EveryCommandLineWeBuildIsAccepted) {
  const std::string chat = uuid::make(), copy = uuid::make();
  const std::string image = uuid::make();
  ChatMedia::upload(home.path(), image, "image/png", base64::encode(test::pngHeader(2, 2)));
  const fs::path imagePath = *ChatMedia::uploaded(home.path(), image).url;

  struct Line {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Line> lines;
  auto claude = [&](std::function<void(Sessions::Launch&)> edit, bool withTool) {
    auto r = request(Agent::claude, "claude|x", "x");
    edit(r);
    auto args = ClaudeAgent::runArguments(r, r.copy.value_or(uuid::make()));
    if (withTool) args.insert(args.end(), {"--permission-prompt-tool", "mcp__tarnwick__approve_tool"});
    lines.push_back({"claude", args});
  };
  auto codex = [&](std::function<void(Sessions::Launch&)> edit, std::vector<fs::path> images) {
    auto r = request(Agent::codex, "codex|x", "x");
    edit(r);
    auto args = CodexAgent::runArguments(r, images, r.message);
    auto dashes = std::find(args.begin(), args.end(), "--");
    args.insert(dashes, {"-c", "sandbox_mode=\"workspace-write\""});
    lines.push_back({"codex", args});
  };
  claude([](auto&) {}, true);
  claude([&](auto& r) { r.copy = copy; }, false);
  claude([&](auto& r) { r.resume = chat; }, false);
  claude(
      [&](auto& r) {
        r.resume = chat;
        r.copy = copy;
        r.model = "sonnet";
      },
      true);
  for (const char* mode : {"plan", "edit", "auto"})
    claude([&](auto& r) { r.flags = AgentKind::of(Agent::claude).modeArguments(mode, std::nullopt); }, false);
  codex([](auto&) {}, {});
  codex([&](auto& r) { r.resume = chat; }, {});
  codex(
      [&](auto& r) {
        r.resume = chat;
        r.forkCodex = true;
        r.model = "gpt-5";
      },
      {imagePath});
  for (const char* mode : {"plan", "edit", "auto"}) {
    codex([&](auto& r) { r.flags = AgentKind::of(Agent::codex).modeArguments(mode, "high"); }, {});
  }
  lines.push_back({"codex", {"queue", "--thread", chat, "--message", "say hello", "-C", work.string(), "--resume"}});

  // Each runs a few seconds at most before it is cut off: long enough to read its arguments.
  std::vector<std::future<process::Result>> runs;
  for (const auto& line : lines) {
    auto environment = process::currentEnvironment();
    environment["HOME"] = home.path().string();
    environment["PATH"] = kRealAgents.string() + ":/usr/bin:/bin";
    process::Options options;
    options.environment = environment;
    options.timeout = 8;
    options.cwd = work.string();
    options.input =
        line.program == "claude"
            ? std::string(
                  R"({"type":"user","session_id":"","parent_tool_use_id":null,"message":{"role":"user","content":[{"type":"text","text":"hi"}]}})") +
                  "\n"
            : std::string();
    std::string program = (home.path() / ".local" / "bin" / line.program).string();
    runs.push_back(std::async(std::launch::async,
                              [program, args = line.args, options] { return process::run(program, args, options); }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    auto result = runs[i].get();
    std::string shown = lines[i].program;
    for (const auto& a : lines[i].args) shown += " " + a;
    EXPECT_EQ(result.output.find("unknown option"), std::string::npos) << shown << "\n" << result.output;
    EXPECT_EQ(result.output.find("unexpected argument"), std::string::npos) << shown << "\n" << result.output;
    EXPECT_EQ(result.output.find("Usage:"), std::string::npos) << shown << "\n" << result.output;
  }
}

TEST_F(RealAgents, ClaudeWithoutALoginSaysSo) {
  const std::string chat = uuid::make();
  auto r = request(Agent::claude, "claude|" + chat, "login");
  r.copy = chat;
  test::await(pool.get_executor(), sessions->launch(r));
  ASSERT_TRUE(ended(r.key, 60));
  EXPECT_EQ(test::await(pool.get_executor(), sessions->failure(r.key)),
            "The agent stopped with code 1. Not logged in · Please run /login");
}

TEST_F(RealAgents, ANewCodexThreadIsAdoptedAndStopped) {
  auto r = request(Agent::codex, "codex|new-real", "real");
  test::await(pool.get_executor(), sessions->launch(r));
  std::optional<std::string> thread;
  test::eventually(
      [&] {
        thread = test::await(pool.get_executor(), sessions->adopted("real"));
        return thread.has_value();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  ASSERT_TRUE(thread.has_value());
  const std::string key = "codex|" + *thread;
  EXPECT_TRUE(test::await(pool.get_executor(), sessions->running(key)));
  EXPECT_FALSE(test::await(pool.get_executor(), sessions->running(r.key)));

  // Its rollout, which Codex writes a moment after it names the thread, carries the id in its name.
  std::optional<fs::path> rollout;
  test::eventually(
      [&] {
        rollout = test::await(pool.get_executor(), sessions->file(Agent::codex, *thread));
        return rollout.has_value();
      },
      std::chrono::seconds(15), std::chrono::milliseconds(50));
  std::string found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home.path() / ".codex" / "sessions", ec), end; !ec && it != end;
       it.increment(ec))
    found += it->path().string() + "\n";
  ASSERT_TRUE(rollout.has_value()) << found;
  EXPECT_NE(rollout->filename().string().find(*thread), std::string::npos);

  // Codex retries the unreachable network for ever: only the stop ends it. An interrupt in its first
  // moments, before its turn runs, is swallowed (and its npm wrapper passes on only the first signal),
  // so the stop comes once the turn is under way, as a developer's would.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  test::await(pool.get_executor(), sessions->stop(Agent::codex, *thread));
  ASSERT_TRUE(ended(key, 30));
  EXPECT_EQ(test::await(pool.get_executor(), sessions->failure(key)), std::nullopt);
  auto receipt = files::read(TranscriptIndex::stopReceipt(home.path(), *rollout));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(LogVersion::fromReceipt(*receipt), LogVersion::of(*rollout));
}

}  // namespace
}  // namespace tarnwick
