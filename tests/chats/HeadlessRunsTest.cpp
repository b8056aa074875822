// Headless runs of Claude Code and Codex through the chat service, with the fake agent programs in a
// temporary home: what each run is started with, the previews its output gives, how its end is
// recorded, adopting a new Codex thread, the Codex app queue, limits, and stopping a busy run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "accounts/Accounts.hpp"
#include "agents/AgentKind.hpp"
#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/CodexQueue.hpp"
#include "chats/RunFailures.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"
#include "platform/Workspace.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/Images.hpp"
#include "support/JsonStrings.hpp"
#include "support/ProcStatus.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FakeAgent;
using test::ScopedEnv;
using test::strings;

// The thread the fake's Codex scenarios report.
constexpr const char* kHeadlessChat = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
constexpr const char* kCopy = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Children of this process that ended and were never reaped.
std::vector<pid_t> zombies() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    char state = text[close + 2];
    pid_t parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
    if (state == 'Z' && parent == ::getpid())
      out.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
  }
  return out;
}

class HeadlessRuns : public ::testing::Test {
 protected:
  HeadlessRuns() {
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    fs::create_directories(work);
  }
  ~HeadlessRuns() override {
    pool.join();
    blocking.join();
  }

  Sessions::Launch request(Agent agent, const std::string& key, const std::string& receipt) const {
    Sessions::Launch r;
    r.agent = agent;
    r.key = key;
    r.message = "fix the failing test";
    r.cwd = work.string();
    r.receipt = receipt;
    r.receiptURL = home.state() / "chat-receipts" / (receipt + ".json");
    r.fingerprint = "fingerprint-of-" + receipt;
    return r;
  }
  void launch(Sessions::Launch r) { test::await(pool.get_executor(), sessions->launch(std::move(r))); }
  // Waits (up to 20 seconds) until the key has no run any more.
  bool ended(const std::string& key) {
    return test::eventually([&] { return !test::await(pool.get_executor(), sessions->running(key)); },
                            std::chrono::seconds(20));
  }
  // Launches and waits for the end.
  void run(Sessions::Launch r) {
    std::string key = r.key;
    launch(std::move(r));
    ASSERT_TRUE(ended(key)) << key;
  }
  std::optional<std::string> failure(const std::string& key) {
    return test::await(pool.get_executor(), sessions->failure(key));
  }
  std::optional<RunPreview> preview(Agent agent, const std::string& id) {
    return test::await(pool.get_executor(), sessions->preview(agent, id));
  }
  json::Value lastRun() const {
    auto log = FakeAgent::log(home.path());
    return log.empty() ? json::Value() : log.back();
  }
  std::string uploadImage() const {
    std::string id = uuid::make();
    ChatMedia::upload(home.path(), id, "image/png", base64::encode(test::pngHeader(2, 3)));
    return id;
  }
  // A Claude transcript for the chat, as the agent writes it.
  fs::path claudeTranscript(const std::string& id) const {
    fs::path file = home.path() / ".claude" / "projects" / "-work" / (id + ".jsonl");
    json::Value r = {{"type", "user"},
                     {"sessionId", id},
                     {"cwd", work.string()},
                     {"timestamp", Clock::system()->now().iso()},
                     {"message", {{"role", "user"}, {"content", "fix the failing test"}}}};
    home.writeFile(fs::relative(file, home.path()), json::encode(r) + "\n");
    return file;
  }

  test::TempHome home;
  fs::path work = home.path() / "work";
  asio::thread_pool pool{4};
  asio::thread_pool blocking{2};
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>(home.path());
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(
      pool.get_executor(), home.path(), 0, Clock::system(), accounts,
      Sessions::Options{.blocking = blocking.get_executor(), .workspace = std::make_shared<platform::Workspace>()});
};

// --- what the programs are started with ------------------------------------------------------------

TEST_F(HeadlessRuns, ArgumentsEnvironmentAndInput) {
  const std::string tail[] = {"-p",
                              "--input-format",
                              "stream-json",
                              "--output-format",
                              "stream-json",
                              "--verbose",
                              "--include-partial-messages"};
  auto claudeTail = [&](std::vector<std::string> head) {
    head.insert(head.end(), std::begin(tail), std::end(tail));
    return head;
  };
  const std::string image = uploadImage();
  const std::string imagePath = ChatMedia::uploaded(home.path(), image).url->string();
  const std::string sandbox = "sandbox_mode=\"workspace-write\"";
  struct Case {
    const char* name;
    Agent agent;
    std::function<void(Sessions::Launch&)> edit;
    std::vector<std::string> args;  // "<new>" stands for a fresh chat id
    std::string inputSession;       // Claude: the input's "session_id"
    std::function<void()> setup = [] {};
  };
  std::vector<Case> cases = {
      {"claude new chat", Agent::claude, [](auto&) {}, claudeTail({"--session-id", "<new>"}), ""},
      {"claude new chat with its id", Agent::claude, [](auto& r) { r.copy = kCopy; },
       claudeTail({"--session-id", kCopy}), kCopy},
      {"claude resume", Agent::claude, [](auto& r) { r.resume = kHeadlessChat; },
       claudeTail({"--resume", kHeadlessChat}), kHeadlessChat},
      {"claude fork", Agent::claude,
       [](auto& r) {
         r.resume = kHeadlessChat;
         r.copy = kCopy;
       },
       claudeTail({"--resume", kHeadlessChat, "--fork-session", "--session-id", kCopy}), kHeadlessChat},
      {"claude model and mode", Agent::claude,
       [](auto& r) {
         r.resume = kHeadlessChat;
         r.model = "opus";
         r.flags = AgentKind::of(Agent::claude).modeArguments("edit", "high");
       },
       claudeTail({"--resume", kHeadlessChat, "--model", "opus", "--permission-mode", "acceptEdits"}), kHeadlessChat},
      {"claude with our MCP server", Agent::claude, [](auto& r) { r.resume = kHeadlessChat; },
       [&] {
         auto a = claudeTail({"--resume", kHeadlessChat});
         a.insert(a.end(), {"--permission-prompt-tool", "mcp__tarnwick__approve_tool"});
         return a;
       }(),
       kHeadlessChat, [&] { home.writeFile(".claude.json", R"({"mcpServers":{"tarnwick":{"command":"tarnwick"}}})"); }},
      {"codex new chat",
       Agent::codex,
       [](auto&) {},
       {"exec", "--json", "--skip-git-repo-check", "-c", sandbox, "--", "fix the failing test"},
       ""},
      {"codex resume with model and effort",
       Agent::codex,
       [](auto& r) {
         r.resume = kHeadlessChat;
         r.model = "gpt-5";
         r.flags = AgentKind::of(Agent::codex).modeArguments(std::nullopt, "high");
       },
       {"exec", "resume", kHeadlessChat, "--json", "--skip-git-repo-check", "-m", "gpt-5", "-c",
        "model_reasoning_effort=\"high\"", "-c", sandbox, "--", "fix the failing test"},
       ""},
      {"codex fork in plan mode",
       Agent::codex,
       [](auto& r) {
         r.resume = kHeadlessChat;
         r.forkCodex = true;
         r.flags = AgentKind::of(Agent::codex).modeArguments("plan", std::nullopt);
       },
       {"exec", "fork", kHeadlessChat, "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\"", "--",
        "fix the failing test"},
       ""},
      {"codex message naming a sandbox",
       Agent::codex,
       [](auto& r) { r.message = "sandbox_mode=\"read-only\""; },
       {"exec", "--json", "--skip-git-repo-check", "-c", sandbox, "--", "sandbox_mode=\"read-only\""},
       ""},
      {"codex images only",
       Agent::codex,
       [&](auto& r) {
         r.message = "";
         r.imageIDs = {image};
       },
       {"exec", "--json", "--skip-git-repo-check", "--image", imagePath, "-c", sandbox, "--",
        "Please look at these images."},
       ""},
      {"codex sandbox chosen in config.toml",
       Agent::codex,
       [](auto&) {},
       {"exec", "--json", "--skip-git-repo-check", "--", "fix the failing test"},
       "",
       [&] { home.writeFile(".codex/config.toml", "model = \"x\"\n\n  \tsandbox_mode = \"danger-full-access\"\n"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / ".claude.json");
    fs::remove(home.path() / ".codex" / "config.toml");
    c.setup();
    auto r = request(c.agent, std::string(agentName(c.agent)) + "|case-" + std::to_string(n), "r" + std::to_string(n));
    ++n;
    c.edit(r);
    fs::path receipt = r.receiptURL;
    run(r);
    json::Value logged = lastRun();
    auto args = strings(logged["args"]);
    auto want = c.args;
    for (auto& a : want) {
      if (a != "<new>") continue;
      ASSERT_GT(args.size(), 1u);
      EXPECT_TRUE(uuid::isValid(args[1]) && text::lower(args[1]) == args[1]) << args[1];
      a = args[1];
    }
    EXPECT_EQ(args, want);
    EXPECT_EQ(logged["cwd"], work.string());
    const std::string h = home.path().string();
    EXPECT_EQ(logged["env"]["PATH"], h + "/.npm-global/bin:" + h +
                                         "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(logged["env"]["HOME"], h);
    EXPECT_EQ(logged["env"]["MIRROW_PHONE_PROMPT"], "1");
    EXPECT_FALSE(logged["env"].contains("CLAUDE_CONFIG_DIR"));
    EXPECT_FALSE(logged["env"].contains("CODEX_HOME"));
    EXPECT_EQ(files::read(receipt), r.fingerprint);  // a good run keeps its receipt
    if (c.agent == Agent::claude) {
      auto input = json::tryParse(logged["stdin"].get<std::string>());
      ASSERT_TRUE(input.has_value()) << logged["stdin"];
      EXPECT_EQ((*input)["type"], "user");
      EXPECT_EQ((*input)["session_id"], c.inputSession);
      EXPECT_TRUE((*input)["parent_tool_use_id"].is_null());
      EXPECT_EQ((*input)["message"]["content"][0], (json::Value{{"type", "text"}, {"text", r.message}}));
      EXPECT_TRUE(logged["stdin"].get<std::string>().ends_with("}\n"));
      EXPECT_FALSE(fs::exists(ChatMedia::directory(home.path()) / ("input-" + r.receipt + ".jsonl")));
    } else {
      EXPECT_EQ(logged["stdin"], "");
    }
    EXPECT_EQ(failure(r.key), std::nullopt);
  }
}

TEST_F(HeadlessRuns, ClaudeImagesAndAccounts) {
  const std::string first = uploadImage(), second = uploadImage();
  auto account = accounts->add("claude", "work");
  accounts->use("claude", account.id);
  const fs::path folder = *accounts->folder("claude", account.id);
  // The account's own configuration names our server; the default one does not.
  fs::create_directories(folder);
  files::atomicWrite(folder / ".claude.json", R"({"mcpServers":{"tarnwick":{}}})");
  auto r = request(Agent::claude, std::string("claude|") + kHeadlessChat, "images");
  r.resume = kHeadlessChat;
  r.message = "";
  r.imageIDs = {first, second};
  run(r);
  json::Value logged = lastRun();
  EXPECT_EQ(logged["env"]["CLAUDE_CONFIG_DIR"], folder.string());
  auto args = strings(logged["args"]);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--permission-prompt-tool");
  auto input = json::parse(logged["stdin"].get<std::string>());
  auto content = input["message"]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["text"], "Please look at these images.");
  const std::string png = base64::encode(test::pngHeader(2, 3));
  for (int i : {1, 2}) {
    EXPECT_EQ(content[i], (json::Value{{"type", "image"},
                                       {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png}}}}));
  }
}

TEST_F(HeadlessRuns, CodexAccountFolderDecidesTheSandboxDefault) {
  auto account = accounts->add("codex", "work");
  accounts->use("codex", account.id);
  const fs::path folder = *accounts->folder("codex", account.id);
  // Only the account's config.toml counts once CODEX_HOME points at it.
  home.writeFile(".codex/config.toml", "sandbox_mode = \"read-only\"\n");
  run(request(Agent::codex, "codex|new-a", "a"));
  EXPECT_EQ(lastRun()["env"]["CODEX_HOME"], folder.string());
  EXPECT_EQ(strings(lastRun()["args"]),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-c",
                                      "sandbox_mode=\"workspace-write\"", "--", "fix the failing test"}));
  fs::create_directories(folder);
  files::atomicWrite(folder / "config.toml", "sandbox_mode = \"danger-full-access\"\n");
  run(request(Agent::codex, "codex|new-b", "b"));
  EXPECT_EQ(strings(lastRun()["args"]).size(), 5u);
}

TEST_F(HeadlessRuns, WhatCannotStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    Sessions::Launch request;
    std::optional<ServiceError> error;  // none: another failure
  };
  auto unknownImage = request(Agent::claude, "claude|x", "bad-image");
  unknownImage.imageIDs = {uuid::make()};
  auto cursor = request(Agent::cursor, "cursor|x", "cursor");
  auto gemini = request(Agent::gemini, "gemini|x", "gemini");
  auto badReceipt = request(Agent::claude, "claude|x", "../escape");
  badReceipt.receiptURL = home.state() / "chat-receipts" / "escape.json";
  auto noFolder = request(Agent::codex, "codex|new-x", "no-folder");
  noFolder.cwd = (home.path() / "missing").string();
  std::vector<Case> cases = {
      {"unknown image", unknownImage, ServiceError::badRequest()},
      {"cursor", cursor, ServiceError::notFound()},
      {"antigravity", gemini, ServiceError::notFound()},
      {"input file name", badReceipt, ServiceError::badRequest()},
      {"working folder missing", noFolder, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      launch(c.request);
      ADD_FAILURE() << "started";
    } catch (const ServiceError& e) {
      ASSERT_TRUE(c.error.has_value()) << e.what();
      EXPECT_EQ(e, *c.error);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.error.has_value()) << e.what();
    }
    EXPECT_FALSE(fs::exists(c.request.receiptURL));
    EXPECT_FALSE(test::await(pool.get_executor(), sessions->running(c.request.key)));
  }
  EXPECT_TRUE(FakeAgent::log(home.path()).empty());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ChatMedia::directory(home.path()), ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("input-")) << e.path();

  // Programs that are not installed.
  fs::remove(FakeAgent::bin(home.path()) / "claude");
  fs::remove(FakeAgent::bin(home.path()) / "codex");
  struct Missing {
    Agent agent;
    std::string text;
  };
  std::vector<Missing> missing = {
      {Agent::claude,
       "Claude Code isn't installed on this Mac, so Tarnwick can show this chat but not reply. On the Mac, open "
       "Terminal, run: curl -fsSL https://claude.ai/install.sh | bash, then run claude once to sign in. Then send "
       "again."},
      {Agent::codex,
       "Codex isn't installed on this Mac, so Tarnwick can show this chat but not reply. On the Mac, open Terminal, "
       "run: npm install -g @openai/codex, then run codex once to sign in. Then send again."},
  };
  for (const auto& m : missing) {
    auto r = request(m.agent, std::string(agentName(m.agent)) + "|y", "missing");
    try {
      launch(r);
      ADD_FAILURE() << "started";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e, ServiceError::startFailed(m.text));
    }
    EXPECT_FALSE(fs::exists(r.receiptURL));
  }
}

TEST_F(HeadlessRuns, TheInputFileIsNeverReadableByOthers) {
  // The run holds the file open while it runs: a fake that waits lets us look at it.
  ScopedEnv scenario("FAKE_AGENT_SCENARIO", R"({"tty":"any","steps":[{"sleep":0.5}]})");
  auto r = request(Agent::claude, "claude|perm", "perm");
  launch(r);
  fs::path input = ChatMedia::directory(home.path()) / "input-perm.jsonl";
  struct stat info {};
  ASSERT_EQ(::stat(input.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(ended(r.key));
  EXPECT_FALSE(fs::exists(input));
}

// --- previews and the end of a run ---------------------------------------------------------------

TEST_F(HeadlessRuns, ClaudeRepliesBecomeThePreview) {
  ScopedEnv scenario("FAKE_AGENT_SCENARIO", "claude-stream");
  auto r = request(Agent::claude, std::string("claude|") + kHeadlessChat, "stream");
  r.resume = kHeadlessChat;
  r.start = 4242;
  run(r);
  auto shown = preview(Agent::claude, kHeadlessChat);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->replies, (std::vector<StreamedReply>{{"msg_1:0", "Hello there"}}));
  EXPECT_EQ(shown->start, 4242);
  EXPECT_GE(shown->revision, 1);
  EXPECT_TRUE(uuid::isValid(shown->run));
  EXPECT_EQ(failure(r.key), std::nullopt);
}

TEST_F(HeadlessRuns, ANewCodexThreadIsAdopted) {
  for (const char* scenarioName : {"codex-exec", "codex-split"}) {
    SCOPED_TRACE(scenarioName);
    ScopedEnv scenario("FAKE_AGENT_SCENARIO", scenarioName);
    const std::string receipt = std::string("req-") + scenarioName;
    const std::string provisional = "codex|new-" + receipt;
    launch(request(Agent::codex, provisional, receipt));
    // The thread's key names no run until the adoption, so it would read as ended before it.
    std::optional<std::string> adopted;
    test::eventually(
        [&] {
          adopted = test::await(pool.get_executor(), sessions->adopted(receipt));
          return adopted.has_value();
        },
        std::chrono::seconds(20));
    ASSERT_EQ(adopted, FakeAgent::kHeadlessThread);
    const std::string key = std::string("codex|") + FakeAgent::kHeadlessThread;
    ASSERT_TRUE(ended(key));
    ASSERT_TRUE(ended(provisional));
    EXPECT_EQ(preview(Agent::codex, "new-" + receipt), std::nullopt);
    auto shown = preview(Agent::codex, FakeAgent::kHeadlessThread);
    ASSERT_TRUE(shown.has_value());
    if (std::string(scenarioName) == "codex-exec") {
      EXPECT_EQ(shown->replies, (std::vector<StreamedReply>{{"item_0", "Hello"}}));
    }
    EXPECT_EQ(failure(key), std::nullopt);
  }
}

TEST_F(HeadlessRuns, HowARunEnded) {
  auto flood =
      R"({"tty":"any","status":3,"steps":[{"flood":1048576,"line":"noise"},{"write":"\n{\"type\":\"error\",\"message\":\"last words\"}\n"}]})";
  struct Case {
    const char* name;
    Agent agent;
    std::string scenario;
    bool resume;
    std::optional<std::string> failure;
    bool receiptStays = true;
    std::string key = {};  // default: "<agent>|new-end<n>"
  };
  const std::string fixedLimit =
      R"({"tty":"any","status":1,"steps":[{"write":"{\"type\":\"result\",\"is_error\":true,\"result\":\"Claude AI usage limit reached|1700000000\"}\n"}]})";
  const std::string login = "Check its login, usage limit or permissions on your Mac before trying again.";
  const std::string conflict =
      "This Codex session is open in another app or terminal on your Mac. Finish any work there, then close that "
      "Codex session before retrying. You can view it in Tarnwick → Sessions without opening a second agent.";
  std::vector<Case> cases = {
      {"success", Agent::claude, "claude-stream", true, std::nullopt},
      {"the agent's own error", Agent::claude, "claude-error", true, "The agent stopped with code 1. Invalid API key"},
      {"no words", Agent::claude, R"({"tty":"any","status":1})", true, "The agent stopped with code 1. " + login},
      {"a signal", Agent::claude, R"({"tty":"any","steps":[{"kill":"KILL"}]})", true,
       "The agent stopped with code 9. " + login},
      {"a megabyte of noise", Agent::codex, flood, true, "The agent stopped with code 3. last words"},
      {"another program holds the thread", Agent::codex, "codex-conflict", true, conflict, false},
      {"a turn that failed after it began", Agent::codex, "codex-limit", false,
       "The agent stopped with code 1. You've hit your usage limit. Try again later."},
      // A limit on a chat still being created, or on a key that names no chat, stays a plain failure.
      {"a limit before the chat exists", Agent::claude, fixedLimit, false,
       "The agent stopped with code 1. Claude AI usage limit reached|1700000000"},
      {"a limit on a key without a chat", Agent::claude, fixedLimit, true,
       "The agent stopped with code 1. Claude AI usage limit reached|1700000000", true, "claude-odd"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scenario("FAKE_AGENT_SCENARIO", c.scenario);
    // "new-" keys keep the limit away from the accounts store.
    auto r = request(c.agent, c.key.empty() ? std::string(agentName(c.agent)) + "|new-end" + std::to_string(n) : c.key,
                     "end" + std::to_string(n));
    ++n;
    if (c.resume) r.resume = kHeadlessChat;
    run(r);
    EXPECT_EQ(failure(r.key), c.failure);
    EXPECT_EQ(fs::exists(r.receiptURL), c.receiptStays);
  }
  // None of them reached the accounts store.
  EXPECT_TRUE(accounts->snapshot().paused.empty());
}

TEST_F(HeadlessRuns, TheCodexAppQueueTakesAHeldThread) {
  ScopedEnv scenario("FAKE_AGENT_SCENARIO", "codex-conflict");
  const std::vector<std::string> queueArgs = {
      "queue", "--thread", kHeadlessChat, "--message", "fix the failing test", "-C", work.string(), "--resume"};
  struct Case {
    const char* name;
    bool socket;
    int status;
    bool imagesGiven;
    bool queued;
  };
  std::vector<Case> cases = {
      {"queued", true, 0, false, true},
      {"the queue refuses", true, 1, false, false},
      {"no app running", false, 0, false, false},
      {"images never go to the queue", true, 0, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".codex" / "app-server-control");
    if (c.socket) home.writeFile(".codex/app-server-control/app-server-control.sock", "");
    FakeAgent::answer(home.path(), "codex", queueArgs, "", c.status);
    auto r = request(Agent::codex, std::string("codex|") + kHeadlessChat, "q" + std::to_string(n++));
    r.resume = kHeadlessChat;
    if (c.imagesGiven) r.imageIDs = {uploadImage()};
    const size_t before = FakeAgent::log(home.path()).size();
    run(r);
    auto log = FakeAgent::log(home.path());
    bool asked = log.size() > before + 1 && strings(log.back()["args"]) == queueArgs;
    EXPECT_EQ(asked, c.socket && !c.imagesGiven);
    if (asked) {
      EXPECT_EQ(log.back()["env"]["PATH"].get<std::string>().substr(0, home.path().string().size()),
                home.path().string());
    }
    EXPECT_EQ(failure(r.key).has_value(), !c.queued);
    EXPECT_EQ(fs::exists(r.receiptURL), c.queued);
  }
  // Without the app's socket nothing runs at all.
  fs::remove_all(home.path() / ".codex" / "app-server-control");
  EXPECT_FALSE(codexQueue::add(home.path(), kHeadlessChat, "m", work.string()));
}

TEST_F(HeadlessRuns, AUsageLimitPausesTheChat) {
  accounts->settings(false, true);
  for (auto [agent, scenarioName] :
       {std::pair{Agent::claude, "claude-limit"}, std::pair{Agent::codex, "codex-limit"}}) {
    SCOPED_TRACE(scenarioName);
    ScopedEnv scenario("FAKE_AGENT_SCENARIO", scenarioName);
    auto r = request(agent, std::string(agentName(agent)) + "|" + kHeadlessChat, std::string("limit-") + scenarioName);
    r.resume = kHeadlessChat;
    run(r);
    auto text = failure(r.key);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("Out of usage. Tarnwick carries on with this chat by itself at ")) << *text;
    auto pause = accounts->pause(std::string(agentName(agent)), kHeadlessChat);
    ASSERT_TRUE(pause.has_value());
  }
}

TEST_F(HeadlessRuns, AUsageLimitMovesTheChatToAnotherAccount) {
  Accounts::State state;
  for (const char* id : {"main", "bbbbbbbb"}) {
    Accounts::Account a;
    a.id = id;
    a.agent = "claude";
    a.name = id;
    a.signedIn = true;
    state.accounts.push_back(a);
  }
  home.writeFile(".tarnwick/accounts.json", json::encode(state));
  ScopedEnv scenario("FAKE_AGENT_SCENARIO", "claude-limit");
  auto r = request(Agent::claude, std::string("claude|") + kHeadlessChat, "switch");
  r.resume = kHeadlessChat;
  run(r);
  EXPECT_EQ(failure(r.key), std::nullopt);
  auto pause = accounts->pause("claude", kHeadlessChat);
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ(pause->reason, "switched");
  EXPECT_EQ(pause->from, "main");
}

TEST_F(HeadlessRuns, ALaterRunSupersedesAnEarlierOne) {
  const std::string key = std::string("claude|") + kHeadlessChat;
  {
    ScopedEnv scenario("FAKE_AGENT_SCENARIO", R"({"tty":"any","status":1,"steps":[{"sleep":0.6}]})");
    auto first = request(Agent::claude, key, "first");
    first.resume = kHeadlessChat;
    launch(first);
  }
  {
    ScopedEnv scenario("FAKE_AGENT_SCENARIO", "claude-stream");
    auto second = request(Agent::claude, key, "second");
    second.resume = kHeadlessChat;
    launch(second);
  }
  ASSERT_TRUE(ended(key));
  // Let the earlier, slower run end too: its failure must not land on the chat.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(failure(key), std::nullopt);
  auto shown = preview(Agent::claude, kHeadlessChat);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->replies, (std::vector<StreamedReply>{{"msg_1:0", "Hello there"}}));
}

TEST_F(HeadlessRuns, ThePreviewTableIsTrimmedOneFinishedRunAtATime) {
  for (int i = 0; i < 16; ++i) run(request(Agent::claude, "claude|done" + std::to_string(i), "t" + std::to_string(i)));
  auto kept = [&] {
    int n = 0;
    for (int i = 0; i < 16; ++i) n += preview(Agent::claude, "done" + std::to_string(i)).has_value();
    return n;
  };
  EXPECT_EQ(kept(), 16);
  run(request(Agent::claude, "claude|more", "more"));
  EXPECT_EQ(kept(), 15);
  EXPECT_TRUE(preview(Agent::claude, "more").has_value());
}

// --- stopping --------------------------------------------------------------------------------------

TEST_F(HeadlessRuns, StoppingABusyRun) {
  const fs::path transcript = claudeTranscript(kHeadlessChat);
  ScopedEnv scenario("FAKE_AGENT_SCENARIO", "headless-busy");
  auto r = request(Agent::claude, std::string("claude|") + kHeadlessChat, "busy");
  r.resume = kHeadlessChat;
  launch(r);
  // Busy once its tool (the child) runs.
  bool busy = false;
  test::eventually(
      [&] {
        busy = !FakeAgent::events(home.path(), "note").empty();
        return busy;
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(busy);
  const pid_t agent = lastRun()["pid"].get<int>();
  test::await(pool.get_executor(), sessions->stop(Agent::claude, kHeadlessChat));
  ASSERT_TRUE(ended(r.key));

  EXPECT_EQ(home.readFile("child-signals"), "INT\n");
  auto signals = FakeAgent::events(home.path(), "signal", agent);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0]["signal"], "INT");
  EXPECT_EQ(signals[1]["signal"], "TERM");
  double grace = signals[1]["t"].get<double>() - signals[0]["t"].get<double>();
  EXPECT_GT(grace, 2.5);
  EXPECT_LT(grace, 5.0);

  // A stop is no failure; the transcript's version at the end is the receipt.
  EXPECT_EQ(failure(r.key), std::nullopt);
  auto receipt = files::read(TranscriptIndex::stopReceipt(home.path(), transcript));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(LogVersion::fromReceipt(*receipt), LogVersion::of(transcript));
  EXPECT_FALSE(test::await(pool.get_executor(), sessions->working(Agent::claude, transcript, Clock::system()->now())));
  EXPECT_TRUE(zombies().empty());
}

TEST_F(HeadlessRuns, AStopEndsWhatIgnoresItAndAnswersOnceNothingOfTheRunIsLeft) {
  claudeTranscript(kHeadlessChat);
  // An agent that only notes the interrupt and the termination, busy with a tool that ignores both.
  ScopedEnv scenario("FAKE_AGENT_SCENARIO", R"({"tty": "any", "stay": false,
      "signals": {"INT": "stay", "TERM": "stay"},
      "steps": [{"spawn": ["/bin/sh", "-c", "trap '' INT TERM; : > \"$0/tool-ready\"; while :; do sleep 0.05; done",
                           "{home}"]},
                {"note": "busy"}, {"sleep": 60}]})");
  auto r = request(Agent::claude, std::string("claude|") + kHeadlessChat, "deaf");
  r.resume = kHeadlessChat;
  launch(r);
  bool busy = test::eventually(
      [&] { return !FakeAgent::events(home.path(), "note").empty() && fs::exists(home.path() / "tool-ready"); },
      std::chrono::seconds(5));
  ASSERT_TRUE(busy);
  const pid_t agent = lastRun()["pid"].get<int>();
  auto spawned = FakeAgent::events(home.path(), "spawn", agent);
  ASSERT_EQ(spawned.size(), 1u);
  const pid_t tool = spawned[0]["child"].get<int>();

  const auto began = std::chrono::steady_clock::now();
  test::await(pool.get_executor(), sessions->stop(Agent::claude, kHeadlessChat));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // When the stop answers, nothing of the run runs: not the agent, not its tool.
  EXPECT_FALSE(test::stillRuns(agent));
  EXPECT_FALSE(test::stillRuns(tool));
  EXPECT_EQ(test::runningInGroup(agent), std::vector<pid_t>{});
  // The interrupt, the termination after the grace (3 s), the kill a second later.
  auto signals = FakeAgent::events(home.path(), "signal", agent);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0]["signal"], "INT");
  EXPECT_EQ(signals[1]["signal"], "TERM");
  EXPECT_GT(took, 3.9);
  EXPECT_LT(took, 8.0);

  ASSERT_TRUE(ended(r.key));
  EXPECT_EQ(failure(r.key), std::nullopt);
  EXPECT_TRUE(zombies().empty());
}

TEST_F(HeadlessRuns, ANewChatIsStoppedBeforeItsTranscriptIsThere) {
  // Codex names the thread at once and writes its rollout a moment later.
  const fs::path rollout =
      home.path() / ".codex/sessions/2026/12/01" / ("rollout-2026-12-01T10-00-00-" + std::string(kCopy) + ".jsonl");
  const json::Value meta = {{"timestamp", "2026-12-01T10:00:00.000Z"},
                            {"type", "session_meta"},
                            {"payload", {{"id", kCopy}, {"cwd", work.string()}, {"originator", "codex_exec"}}}};
  const json::Value scenario = {
      {"tty", "any"},
      {"stay", false},
      {"steps",
       {{{"write", json::encode(json::Value{{"type", "thread.started"}, {"thread_id", kCopy}}) + "\n"}},
        {{"note", "named"}},
        {{"sleep", 2}},
        {{"file", rollout.string()}, {"text", json::encode(meta) + "\n"}},
        {{"sleep", 60}}}}};
  ScopedEnv play("FAKE_AGENT_SCENARIO", json::encode(scenario));
  auto r = request(Agent::codex, "codex|new-early", "early");
  launch(r);
  const std::string key = std::string("codex|") + kCopy;
  bool named = test::eventually([&] { return test::await(pool.get_executor(), sessions->running(key)); },
                                std::chrono::seconds(5));
  ASSERT_TRUE(named);
  ASSERT_FALSE(fs::exists(rollout));
  // No transcript yet, but a run: the stop reaches it, and answers once it has gone.
  test::await(pool.get_executor(), sessions->stop(Agent::codex, kCopy));
  ASSERT_TRUE(ended(key));
  EXPECT_EQ(failure(key), std::nullopt);
  // The rollout it wrote meanwhile ends on the stopped turn.
  ASSERT_TRUE(fs::exists(rollout));
  auto receipt = files::read(TranscriptIndex::stopReceipt(home.path(), rollout));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(LogVersion::fromReceipt(*receipt), LogVersion::of(rollout));
}

TEST_F(HeadlessRuns, StopWithoutARunOrATerminal) {
  claudeTranscript(kHeadlessChat);
  struct Case {
    Agent agent;
    std::string id;
    ServiceError error;
  };
  std::vector<Case> cases = {
      {Agent::claude, kHeadlessChat, ServiceError::notWaiting()},
      {Agent::claude, kCopy, ServiceError::notFound()},
      {Agent::codex, kHeadlessChat, ServiceError::notFound()},
      {Agent::script, "anything", ServiceError::notFound()},
  };
  for (const auto& c : cases) {
    try {
      test::await(pool.get_executor(), sessions->stop(c.agent, c.id));
      ADD_FAILURE() << c.id << " stopped";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e, c.error) << c.id;
    }
  }
}

// --- pure rules --------------------------------------------------------------------------------------

TEST(HeadlessRules, FailureTexts) {
  const std::string login = "Check its login, usage limit or permissions on your Mac before trying again.";
  const std::string held = "Error: thread already has an active writer (Thread-Store Conflict)";
  struct Case {
    int32_t code;
    std::string diagnostic;
    bool began;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {0, "anything", false, std::nullopt},
      {1, "", true, "The agent stopped with code 1. " + login},
      {-1, "boom", true, "The agent stopped with code -1. boom"},
      {1, held, true, "The agent stopped with code 1. " + held},
  };
  for (const auto& c : cases) EXPECT_EQ(runFailures::ofRun(c.code, c.diagnostic, c.began), c.want) << c.diagnostic;
  EXPECT_TRUE(runFailures::ofRun(1, held, false)->starts_with("This Codex session is open in another app"));

  struct Conflict {
    std::string text;
    bool want;
  };
  std::vector<Conflict> conflicts = {
      {held, true},
      {"ALREADY HAS AN ACTIVE WRITER during thread/resume", true},
      {"already has an active writer", false},
      {"thread-store conflict", false},
      {"", false},
  };
  for (const auto& c : conflicts) EXPECT_EQ(runFailures::writerConflict(c.text), c.want) << c.text;
}

TEST(HeadlessRules, PromptDiagnostic) {
  std::string long3000;
  for (int i = 0; i < 3000; ++i) long3000 += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the last error line wins",
       "{\"type\":\"error\",\"message\":\"first\"}\n{\"type\":\"error\",\"message\":\"second\"}\nplain\n", "second"},
      {"a failed turn", "{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota\"}}\n", "quota"},
      {"an error result", "{\"type\":\"result\",\"is_error\":true,\"result\":\"Not logged in\"}\n{\"type\":\"x\"}\n",
       "Not logged in"},
      {"a result that is no error", "{\"is_error\":false,\"result\":\"fine\"}\n",
       "{\"is_error\":false,\"result\":\"fine\"}"},
      {"no JSON: the end without control sequences", "\x1b[1;31mError:\x1b[0m  bad flag \n\n", "Error:  bad flag"},
      {"invalid UTF-8 is replaced", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"the last 2,000 characters", long3000, long3000.substr(1000)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runFailures::promptDiagnostic(c.output), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwick
