// The auto-continue pass on a manual clock over a temporary home: the real accounts store and its
// file, the real inbox store, live terminals as control sockets served by the test, and a scripted
// chat service that answers as the test says and notes what it was asked.
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>

#include "AccountsHarness.hpp"
#include "accounts/AutoContinue.hpp"
#include "base/Actor.hpp"
#include "chats/MovedChats.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "platform/Workspace.hpp"
#include "support/Await.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/ScopedEnv.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kChat = "c0ffee00-1111-4222-8333-444455556666";

asio::awaitable<void> nothing() { co_return; }

struct Prompted {
  Agent agent;
  std::string id, text;
  bool fork, liveOnly;
};

// The chat service as the test scripts it.
class ScriptedChats : public AutoContinue::ChatService {
 public:
  ScriptedChats(std::shared_ptr<Accounts> accounts, fs::path home)
      : accounts_(std::move(accounts)), home_(std::move(home)) {}

  std::shared_ptr<Accounts> accounts() const override { return accounts_; }
  asio::awaitable<std::optional<std::string>> continuation(Agent, std::string of, Date) override {
    auto it = continues.find(of);
    co_return it == continues.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<void> setMoved(Agent, std::string from, std::string to) override {
    moves.emplace_back(from, to);
    co_return;
  }
  asio::awaitable<bool> recorded(Agent, std::string id, std::string marker, Date since) override {
    asked.push_back(id + " " + marker + " " + since.iso());
    co_return marked.count(id) > 0;
  }
  asio::awaitable<std::optional<Date>> lastActivity(Agent, std::string id) override {
    auto it = activity.find(id);
    co_return it == activity.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<std::optional<std::string>> summaryProject(Agent, std::string id) override {
    auto it = projects.find(id);
    co_return it == projects.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<std::optional<int64_t>> contextSize(Agent, std::string id) override {
    auto it = context.find(id);
    co_return it == context.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) override {
    prompts.push_back({request.agent, request.id, request.text, request.fork, request.liveOnly});
    std::function<std::optional<std::string>()> next = [] { return std::nullopt; };
    if (!answers.empty()) {
      next = answers.front();
      answers.pop_front();
    }
    co_return next();
  }
  std::set<std::string> family(const std::string& agent, const std::string& id) const override {
    return MovedChats::copies(agent, id, home_);
  }

  std::map<std::string, std::string> continues;
  std::map<std::string, Date> activity;
  std::map<std::string, std::string> projects;
  std::map<std::string, int64_t> context;
  std::set<std::string> marked;
  // One per delivery, in order; a delivery past them succeeds without a copy.
  std::deque<std::function<std::optional<std::string>()>> answers;
  std::vector<Prompted> prompts;
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::string> asked;

 private:
  std::shared_ptr<Accounts> accounts_;
  fs::path home_;
};

std::function<std::optional<std::string>()> fails(ServiceError e) {
  return [e]() -> std::optional<std::string> { throw e; };
}
std::function<std::optional<std::string>()> copies(std::string id) {
  return [id] { return std::optional(id); };
}

class AutoContinueTest : public AccountsHarness {
 protected:
  void SetUp() override {
    state.accounts = {account("claude", "main"), account("claude", "work"), account("codex", "main"),
                      account("codex", "c2")};
    state.accounts[0].name = "Main";
    state.accounts[1].name = "Work";
    state.accounts[3].name = "Codex Two";
    state.autoSwitch = false;
    save();
    Accounts::Options options;
    options.clock = clock;
    options.chats = std::make_shared<AccountChats>(home.path());
    options.workspace = std::make_shared<platform::Workspace>(launcher().string());
    options.log = [](const std::string&) {};
    accounts = std::make_shared<Accounts>(home.path(), std::move(options));
    store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
    chats = std::make_shared<ScriptedChats>(accounts, home.path());
    build(true);
  }
  void build(bool withPush) {
    AutoContinue::Push push;
    if (withPush)
      push = [this](Item item) {
        pushed.push_back(item);
        return nothing();
      };
    pass = std::make_shared<AutoContinue>(io.get_executor(), chats, store, std::move(push), home.path(),
                                          AutoContinue::Options{clock, blocking.executor()});
  }
  fs::path launcher() {
    fs::path script = home.path() / "launcher";
    home.writeFile("launcher", "#!/bin/sh\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  void save() { writeFile(json::encode(state)); }

  static Accounts::Pause pause(std::string reason, Date until, std::string account = "main",
                               std::string agent = "claude", std::string chat = kChat) {
    Accounts::Pause p;
    p.agent = std::move(agent);
    p.chat = std::move(chat);
    p.account = std::move(account);
    p.until = until;
    p.since = until.addingSeconds(-120);
    p.reason = std::move(reason);
    p.announced = true;
    return p;
  }
  // A pause moving the chat from "main" to "work".
  static Accounts::Pause moving(Date until, bool handedOff = false) {
    auto p = pause("switched", until, "work");
    p.from = "main";
    if (handedOff) p.handedOff = true;
    return p;
  }
  void pauses(std::vector<Accounts::Pause> list) {
    state = accounts->snapshot();
    state.paused = std::move(list);
    state.pinned.clear();
    save();
  }
  std::vector<Accounts::Pause> stored() { return accounts->snapshot().paused; }

  void tick(Date now) { await(io, pass->tick(now)); }

  struct Notice {
    std::string title, detail, session, name, project;
    bool operator==(const Notice&) const = default;
  };
  // Oldest first.
  std::vector<Notice> notices() {
    auto items = await(io, store->items());
    std::vector<Notice> out;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      EXPECT_EQ(it->kind, Item::Kind::notify);
      EXPECT_EQ(it->status, Item::Status::info);
      out.push_back(
          {it->title, it->detail.value_or(""), it->from.session.value_or(""), it->from.name, it->from.project});
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> titles() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& n : notices()) out.emplace_back(n.title, n.detail);
    return out;
  }
  // The switch log's lines without their times.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    std::string all = files::read(home.state() / "switch.log").value_or("");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      out.push_back(line.substr(line.find(' ') + 1));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }
  // A live terminal of this process running `chat`, whose control socket answers `answer`.
  std::unique_ptr<FakeTerminal> terminal(const std::string& chat, const std::string& answer) {
    fs::path live = home.state() / "live";
    fs::create_directories(live);
    std::string pid = std::to_string(::getpid());
    auto t = std::make_unique<FakeTerminal>(live / (pid + ".sock"), answer);
    json::Value r = {{"pid", ::getpid()}, {"agent", "claude"},
                     {"cwd", "/w"},       {"startedAt", "2026-03-10T13:00:00Z"},
                     {"sessionID", chat}, {"socket", (live / (pid + ".sock")).string()}};
    files::atomicWrite(live / (pid + ".json"), json::encode(r));
    return t;
  }

  ScopedEnv tz{"TZ", "Europe/Paris"};
  asio::io_context io;
  BlockingPool blocking{2};
  Accounts::State state;
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<Store> store;
  std::shared_ptr<ScriptedChats> chats;
  std::shared_ptr<AutoContinue> pass;
  std::vector<Item> pushed;
};

const std::string kLimitText(AutoContinue::kLimitText);
const std::string kSwitchedText(AutoContinue::kSwitchedText);
const std::string kWorking = "Claude is working again";
const std::string kMovedDetail = "Moved to Work because the other one ran out.";

TEST_F(AutoContinueTest, RefreshesAMinuteApartAndEveryFewSecondsWhileASignInIsPending) {
  FakeAgent::install(home.path(), "claude");
  FakeAgent::answer(home.path(), "claude", {"auth", "status", "--json"}, R"({"loggedIn":false})");
  struct Case {
    bool signingIn;
    double after;
    bool refreshes;
  } cases[] = {{false, 59, false}, {false, 61, true}, {true, 3, false}, {true, 4, true}};
  auto statusRuns = [&] {
    int n = 0;
    for (const auto& run : FakeAgent::log(home.path())) n += run["args"].size() > 1 && run["args"][1] == "status";
    return n;
  };
  // Every pass finds the main account last checked an hour ago, so each refresh asks its status.
  auto staleAgain = [&](Date now) {
    state = accounts->snapshot();
    for (auto& a : state.accounts) a.checkedAt = a.agent == "claude" && a.id == "main" ? now.addingSeconds(-3600) : now;
    save();
  };
  Date t = kNow;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.after) + (c.signingIn ? " signing in" : ""));
    build(true);  // a new pass has never refreshed
    clock->set(t);
    if (c.signingIn) accounts->openLogin("claude", "work");
    staleAgain(t);
    int before = statusRuns();
    tick(t);
    EXPECT_GT(statusRuns(), before) << "the first pass always refreshes";
    Date later = t.addingSeconds(c.after);
    clock->set(later);
    staleAgain(later);
    before = statusRuns();
    tick(later);
    EXPECT_EQ(statusRuns() > before, c.refreshes);
    t = t.addingSeconds(3600);  // the sign-in mark ends; the next case starts clean
  }
}

TEST_F(AutoContinueTest, ANewLimitIsAnnouncedOnceWithTheClockAMinuteBeforeItsEnd) {
  auto limit = pause("limit", *Date::parseIso("2026-03-10T14:31:00Z"));  // 15:31 in Paris
  limit.announced = false;
  auto moved = moving(kNow.addingSeconds(3600));
  moved.chat = "5eed0000-0000-4000-8000-000000000001";
  moved.announced = false;
  pauses({limit, moved});
  chats->projects[kChat] = "shop";
  tick(kNow);
  tick(kNow.addingSeconds(4));
  EXPECT_EQ(notices(),
            (std::vector<Notice>{{"Claude is out of usage", "Tarnwick carries on with it by itself at 15:30.", kChat,
                                  "Claude", "shop"}}));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].title, "Claude is out of usage");
  for (const auto& p : stored()) EXPECT_TRUE(p.announced) << p.chat;
  EXPECT_TRUE(chats->prompts.empty());
}

TEST_F(AutoContinueTest, AnAgentThatIsNoAgentIsDroppedSilently) {
  pauses({pause("limit", kNow, "main", "vim")});
  tick(kNow);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(chats->prompts.empty());
  EXPECT_FALSE(fs::exists(home.state() / "switch.log"));
}

TEST_F(AutoContinueTest, AChatCarriedOnByHandOrGoneIsLeftAlone) {
  struct Case {
    std::string name;
    std::optional<double> writtenAfter;  // seconds after the pause began; none: no transcript
    bool typed;
  } cases[] = {{"written 30 s after", 30, true}, {"written 31 s after", 31, false}, {"no transcript", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pause("limit", kNow);
    pauses({p});
    chats->prompts.clear();
    chats->activity.clear();
    if (c.writtenAfter) chats->activity[kChat] = p.since.addingSeconds(*c.writtenAfter);
    tick(kNow);
    EXPECT_TRUE(stored().empty());
    ASSERT_EQ(chats->prompts.size(), c.typed ? 1u : 0u);
    if (c.typed) {
      EXPECT_EQ(chats->prompts[0].text, kLimitText);
      EXPECT_FALSE(chats->prompts[0].fork);
      EXPECT_FALSE(chats->prompts[0].liveOnly);
    }
  }
  EXPECT_EQ(titles(), (std::vector<std::pair<std::string, std::string>>{{kWorking, "Its usage limit reset."}}));
}

TEST_F(AutoContinueTest, ALiveTerminalIsToldToMoveWithTheAccountsNames) {
  const std::string workFolder = (home.state() / "accounts/claude/work").string();
  struct Case {
    std::string name;
    std::optional<std::string> from, why;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"from a known account, with a reason",
       "main",
       "Main ran out.",
       {{"CLAUDE_CONFIG_DIR", workFolder},
        {"TARNWICK_SWITCH_TO", "Work"},
        {"TARNWICK_SWITCH_FROM", "Main"},
        {"TARNWICK_SWITCH_REASON", "Main ran out."}},
       "c0ffee00 terminal told to move main -> work"},
      {"from nowhere",
       std::nullopt,
       std::nullopt,
       {{"CLAUDE_CONFIG_DIR", workFolder}, {"TARNWICK_SWITCH_TO", "Work"}},
       "c0ffee00 terminal told to move ? -> work"},
      {"from an account not on file",
       "gone",
       std::nullopt,
       {{"CLAUDE_CONFIG_DIR", workFolder}, {"TARNWICK_SWITCH_TO", "Work"}},
       "c0ffee00 terminal told to move gone -> work"},
  };
  fs::remove(home.state() / "switch.log");
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = terminal(kChat, R"({"ok":true})");
    auto p = moving(kNow);
    p.from = c.from;
    p.why = c.why;
    pauses({p});
    tick(kNow);
    ASSERT_EQ(shell->requests().size(), 1u);
    auto request = json::parse(shell->requests()[0]);
    EXPECT_EQ(json::parse(request.value("switch", "")), json::toValue(c.env));
    auto after = stored();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].handedOff, true);
    EXPECT_EQ(after[0].until, kNow.addingSeconds(20));
    lines.push_back(c.line);
    EXPECT_EQ(logged(), lines);
  }
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(chats->prompts.empty());
}

TEST_F(AutoContinueTest, ATerminalThatRefusesTheMoveHandsTheChatToACopy) {
  auto shell = terminal(kChat, R"({"error":"permission"})");
  pauses({moving(kNow)});
  chats->answers.push_back(copies("c0py0000-0000-4000-8000-000000000002"));
  tick(kNow);
  EXPECT_EQ(shell->requests().size(), 1u);
  EXPECT_TRUE(stored().empty());
  ASSERT_EQ(chats->prompts.size(), 1u);
  EXPECT_EQ(chats->prompts[0].text, kSwitchedText);
  EXPECT_TRUE(chats->prompts[0].fork);
  EXPECT_FALSE(chats->prompts[0].liveOnly);
  EXPECT_EQ(accounts->snapshot().pinned["claude|c0py0000-0000-4000-8000-000000000002"], "work");
  EXPECT_EQ(chats->moves,
            (std::vector<std::pair<std::string, std::string>>{{kChat, "c0py0000-0000-4000-8000-000000000002"}}));
  auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "Claude moved to Work and carried on");
  EXPECT_EQ(told[0].detail,
            "Its terminal can't change account. So it continues in a copy of the chat that Tarnwick runs; open it from "
            "Chats.");
  EXPECT_EQ(told[0].session, "c0py0000-0000-4000-8000-000000000002");
}

TEST_F(AutoContinueTest, AMovedChatIsTypedIntoSixTimesThenGivenUp) {
  pauses({moving(kNow, true)});
  // The third typing finds no terminal.
  for (int i = 0; i < 6; ++i)
    chats->answers.push_back(i == 2 ? fails(ServiceError::startFailed("The chat's Terminal window wasn't found."))
                                    : copies("ignored"));
  Date t = kNow;
  for (int i = 0; i < 7; ++i) {
    tick(t);
    auto left = stored();
    if (i < 6) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].tries, i + 1);
      EXPECT_EQ(left[0].sentAt, t);
      EXPECT_EQ(left[0].until, t.addingSeconds(25));
      t = left[0].until;
    }
  }
  EXPECT_TRUE(stored().empty());
  ASSERT_EQ(chats->prompts.size(), 6u);
  for (const auto& p : chats->prompts) {
    EXPECT_EQ(p.text, kSwitchedText);
    EXPECT_TRUE(p.liveOnly);
    EXPECT_FALSE(p.fork);
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "c0ffee00 typed continue (try 1)",
                          "c0ffee00 typed continue (try 2)",
                          "c0ffee00 couldn't type continue (try 3): startFailed(\"The chat's Terminal window wasn't "
                          "found.\")",
                          "c0ffee00 typed continue (try 4)",
                          "c0ffee00 typed continue (try 5)",
                          "c0ffee00 typed continue (try 6)",
                          "c0ffee00 gave up after 6 tries",
                      }));
  EXPECT_EQ(titles(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Claude moved to Work but didn't start", "Open the chat and send any message to carry on."}}));
  // The marker was looked for after every typing, never before the first.
  EXPECT_EQ(chats->asked.size(), 6u);
}

// A chat that failed its typings while it waited keeps those tries when another account frees up:
// the move then has only the rest of the six typings.
TEST_F(AutoContinueTest, TriesSpentWaitingCountAgainstTheMove) {
  auto shell = terminal(kChat, R"({"ok":true})");
  auto waiting = pause("limit", kNow.addingSeconds(600));
  waiting.tries = 4;
  state = accounts->snapshot();
  state.autoSwitch = true;
  state.paused = {waiting};
  save();
  Date t = kNow;
  for (int i = 0; i < 4; ++i) {
    tick(t);
    auto left = stored();
    if (left.empty()) break;
    t = left[0].until;
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"c0ffee00 terminal told to move main -> work", "c0ffee00 typed continue (try 5)",
                                      "c0ffee00 typed continue (try 6)", "c0ffee00 gave up after 6 tries"}));
}

TEST_F(AutoContinueTest, AMovedChatThatShowsTheMarkerInItsFamilyIsWorkingAgain) {
  const std::string later = "1a7e0000-0000-4000-8000-000000000003";
  MovedChats::record("claude", kChat, later, home.path());
  auto p = moving(kNow, true);
  p.sentAt = kNow.addingSeconds(-25);
  p.tries = 1;
  pauses({p});
  chats->marked.insert(later);
  tick(kNow);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(chats->prompts.empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"c0ffee00 carried on on work"}));
  EXPECT_EQ(titles(), (std::vector<std::pair<std::string, std::string>>{{kWorking, kMovedDetail}}));
  ASSERT_FALSE(chats->asked.empty());
  EXPECT_EQ(chats->asked.back(), later + " Continuing on another account " + p.sentAt->iso());
}

TEST_F(AutoContinueTest, AMovedChatWhoseNewAccountIsOutTooIsDropped) {
  state = accounts->snapshot();
  for (auto& a : state.accounts)
    if (a.agent == "claude" && a.id == "work") a.limitedUntil = kNow.addingSeconds(1);
  state.paused = {moving(kNow, true)};
  save();
  tick(kNow);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(chats->prompts.empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"c0ffee00 work is out too, not typing again"}));
}

TEST_F(AutoContinueTest, ContinuedElsewhereIsFollowedToTheNewChat) {
  const std::string next = "4e470000-0000-4000-8000-000000000004";
  pauses({moving(kNow, true)});
  chats->continues[kChat] = next;
  tick(kNow);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(chats->prompts.empty());
  EXPECT_EQ(accounts->snapshot().pinned["claude|" + next], "work");
  EXPECT_EQ(chats->moves, (std::vector<std::pair<std::string, std::string>>{{kChat, next}}));
  auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            (Notice{"Claude carried on on the other account",
                    "It continues in the same conversation; Tarnwick shows that one now.", next, "Claude", ""}));
}

TEST_F(AutoContinueTest, FailedTypingsBySettlingOrRetrying) {
  struct Case {
    std::string name, agent, reason;
    ServiceError failure;
    // What is left: none when the pause was settled.
    std::optional<int64_t> tries;
    size_t prompts;  // a copy adds one
    std::vector<std::pair<std::string, std::string>> told;
  } cases[] = {
      {"busy Codex chat", "codex", "limit", ServiceError::busy(), std::nullopt, 1, {}},
      {"background Claude limit", "claude", "limit", ServiceError::backgroundSession(), 1, 1, {}},
      {"background Claude move",
       "claude",
       "switched",
       ServiceError::backgroundSession(),
       std::nullopt,
       2,
       {{"Claude moved to Work and carried on",
         "It runs in Claude Code's own background session. So it continues in a copy of the chat that Tarnwick "
         "runs; open it from Chats."}}},
      {"Codex run that fails", "codex", "limit", ServiceError::startFailed("no"), 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pause(c.reason, kNow, c.reason == "switched" ? "work" : "main", c.agent);
    pauses({p});
    chats->activity[kChat] = p.since;
    chats->prompts.clear();
    chats->answers = {fails(c.failure), copies("c0py0000-0000-4000-8000-000000000005")};
    auto before = notices().size();
    tick(kNow);
    auto left = stored();
    ASSERT_EQ(left.size(), c.tries ? 1u : 0u);
    if (c.tries) {
      EXPECT_EQ(left[0].tries, *c.tries);
      EXPECT_EQ(left[0].until, kNow.addingSeconds(600));
    }
    EXPECT_EQ(chats->prompts.size(), c.prompts);
    auto all = titles();
    EXPECT_EQ(std::vector(all.begin() + static_cast<long>(before), all.end()), c.told);
  }
}

TEST_F(AutoContinueTest, TheNinthFailedRetryDropsThePauseWithoutANotice) {
  pauses({pause("limit", kNow, "main", "codex")});
  chats->activity[kChat] = kNow.addingSeconds(-120);
  Date t = kNow;
  for (int i = 1; i <= 9; ++i) {
    chats->answers = {fails(ServiceError::startFailed("Codex could not start."))};
    tick(t);
    auto left = stored();
    if (i <= 8) {
      ASSERT_EQ(left.size(), 1u) << i;
      EXPECT_EQ(left[0].tries, i);
      t = left[0].until;
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
  EXPECT_EQ(chats->prompts.size(), 9u);
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(fs::exists(home.state() / "switch.log"));
}

TEST_F(AutoContinueTest, LongChatsAreHeldByTheLargestOfTheirFamily) {
  // Three ids joined by two moves; the oldest transcript is the longest.
  const std::string b = "b0000000-0000-4000-8000-00000000000b", c = "cc000000-0000-4000-8000-00000000000c";
  MovedChats::record("claude", kChat, b, home.path());
  MovedChats::record("claude", b, c, home.path());
  struct Case {
    std::string agent, reason;
    int64_t tokens;
    std::optional<std::string> k;  // none: not held
  } cases[] = {
      {"claude", "limit", 199'999, std::nullopt}, {"claude", "limit", 200'000, "200k"},
      {"claude", "limit", 254'321, "254k"},       {"claude", "switched", 254'321, "254k"},
      {"codex", "limit", 900'000, std::nullopt},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.agent + " " + cs.reason + " " + std::to_string(cs.tokens));
    fs::remove(home.state() / "switch.log");
    chats->context = {{kChat, cs.tokens}, {b, 1'000}, {c, 12'000}};
    auto p = pause(cs.reason, kNow, cs.reason == "switched" ? "work" : "main", cs.agent, c);
    pauses({p});
    chats->activity[c] = p.since;
    chats->prompts.clear();
    auto before = notices().size();
    tick(kNow);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(chats->prompts.size(), cs.k ? 0u : 1u);
    auto all = notices();
    ASSERT_EQ(all.size(), before + 1);
    const auto& told = all.back();
    if (!cs.k) {
      EXPECT_EQ(told.title, cs.agent == "codex" ? "Codex is working again" : kWorking);
      EXPECT_FALSE(fs::exists(home.state() / "switch.log"));
      continue;
    }
    EXPECT_EQ(logged(), (std::vector<std::string>{"cc000000 is long (" + *cs.k + "), not carried on by itself"}));
    const std::string tail =
        ", which can use a large part of the limit at once. Send /compact in the chat to shrink it first, or any "
        "message to carry on as it is.";
    if (cs.reason == "switched") {
      EXPECT_EQ(told.title, "Claude moved to Work and waits for you");
      EXPECT_EQ(told.detail,
                "This chat is long (" + *cs.k + "). Its next message sends all of it again on Work" + tail);
    } else {
      EXPECT_EQ(told.title, "Claude's limit reset, it waits for you");
      EXPECT_EQ(told.detail, "This chat is long (" + *cs.k + "). Its next message sends all of it again" + tail);
    }
  }
}

TEST_F(AutoContinueTest, CopiesAndTheirNotices) {
  const std::string why(AutoContinue::kTerminalCannotMove);
  const std::string copy = "c0py0000-0000-4000-8000-000000000006";
  struct Case {
    std::string name, agent, account;
    std::function<std::optional<std::string>()> answer;
    Notice told;
    bool pinned;
  } cases[] = {
      {"Codex is moved by hand",
       "codex",
       "c2",
       nullptr,
       {"Codex is out of usage",
        "Tarnwick couldn't move it to Codex Two. " + why + " Continue it there yourself, or wait for the reset.", kChat,
        "Codex", ""},
       false},
      {"a copy that starts",
       "claude",
       "work",
       copies(copy),
       {"Claude moved to Work and carried on",
        why + " So it continues in a copy of the chat that Tarnwick runs; open it from Chats.", copy, "Claude", ""},
       true},
      {"a copy without an id",
       "claude",
       "work",
       copies(""),
       {"Claude moved to Work and carried on",
        why + " So it continues in a copy of the chat that Tarnwick runs; open it from Chats.", kChat, "Claude", ""},
       false},
      {"a copy that cannot start",
       "claude",
       "gone",
       fails(ServiceError::startFailed("Claude Code isn't installed.")),
       {"Claude is out of usage",
        "Tarnwick couldn't continue it on another account: startFailed(\"Claude Code isn't installed.\"). " + why,
        kChat, "Claude", ""},
       false},
      {"a failure of another kind",
       "claude",
       "work",
       []() -> std::optional<std::string> { throw std::runtime_error("the socket closed"); },
       {"Claude is out of usage", "Tarnwick couldn't continue it on Work: the socket closed. " + why, kChat, "Claude",
        ""},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pause("switched", kNow, c.account, c.agent);
    pauses({p});
    chats->prompts.clear();
    chats->moves.clear();
    chats->answers.clear();
    if (c.answer) {
      // An empty id stands for a copy whose id is not known.
      auto answer = c.answer;
      chats->answers.push_back([answer]() -> std::optional<std::string> {
        auto id = answer();
        if (id && id->empty()) return std::nullopt;
        return id;
      });
    }
    auto before = notices().size();
    await(io, pass->continueInCopy(*agentFromName(c.agent), why, p));
    EXPECT_TRUE(stored().empty());
    auto all = notices();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), c.told);
    EXPECT_EQ(chats->prompts.size(), c.agent == "claude" ? 1u : 0u);
    EXPECT_EQ(accounts->snapshot().pinned.count("claude|" + copy), c.pinned ? 1u : 0u);
    EXPECT_EQ(chats->moves.size(), c.pinned ? 1u : 0u);
  }
}

TEST_F(AutoContinueTest, NoticesNameTheAgentAndProjectAndGoToThePhoneWhenThereIsOne) {
  chats->projects["x1"] = "garden";
  await(io, pass->notify("cursor", "x1", "T", "D"));
  await(io, pass->notify("vim", "x2", "T", "D"));  // no agent: not stored
  build(false);
  await(io, pass->notify("script", "x3", "T2", "D2"));
  EXPECT_EQ(notices(), (std::vector<Notice>{{"T", "D", "x1", "Cursor", "garden"}, {"T2", "D2", "x3", "Script", ""}}));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].title, "T");
  EXPECT_EQ(AutoContinue::displayName("gemini"), "Gemini");
  EXPECT_EQ(AutoContinue::displayName("codex"), "Codex");
  EXPECT_EQ(AutoContinue::displayName("my agent"), "My Agent");
}

TEST(SwitchLog, CreatedPrivateAppendedAndNeverWithoutTheDataFolder) {
  TempHome home;
  const Date t1 = *Date::parseIso("2026-03-10T14:00:00Z"), t2 = *Date::parseIso("2026-03-10T14:00:25Z");
  switchLog::note("c0ffee00 typed continue (try 1)", home.path(), t1);
  EXPECT_FALSE(fs::exists(home.state()));
  fs::create_directories(home.state());
  switchLog::note("c0ffee00 typed continue (try 1)", home.path(), t1);
  fs::path file = home.state() / "switch.log";
  EXPECT_EQ(home.readFile(".tarnwick/switch.log"), "2026-03-10T14:00:00Z c0ffee00 typed continue (try 1)\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  switchLog::note("c0ffee00 gave up after 6 tries", home.path(), t2);
  EXPECT_EQ(home.readFile(".tarnwick/switch.log"),
            "2026-03-10T14:00:00Z c0ffee00 typed continue (try 1)\n"
            "2026-03-10T14:00:25Z c0ffee00 gave up after 6 tries\n");
}

}  // namespace
}  // namespace tarnwick::test
