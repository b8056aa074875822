// The live-agents listing: its rules over processes, open questions and agent events, its JSON, the
// one shared process scan, and the git branch of an agent's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "FixedNow.hpp"
#include "base/Errors.hpp"
#include "core/GitInfo.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "usage/LiveAgents.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using State = LiveAgent::State;
using Kind = AgentEvent::Kind;
using test::kNow;

const fs::path kHome = "/home/dev";

AgentProcess proc(int32_t pid, int32_t parent, std::optional<Agent> agent, std::optional<std::string> cwd = {}) {
  AgentProcess p;
  p.pid = pid;
  p.parentPID = parent;
  p.startedAt = kNow.addingSeconds(-600);
  p.agent = agent;
  p.workingDirectory = std::move(cwd);
  return p;
}
AgentProcess service(int32_t pid, int32_t parent = 1) {
  AgentProcess p = proc(pid, parent, std::nullopt);
  p.isMirrowService = true;
  return p;
}
AgentProcess toolServer(int32_t pid, int32_t parent = 1) {
  AgentProcess p = proc(pid, parent, std::nullopt);
  p.isMirrowMCP = true;
  return p;
}
AgentEvent event(Agent agent, std::string project, Kind kind, double ago, std::optional<std::string> message = {}) {
  return AgentEvent(agent, std::move(project), kind, kNow.addingSeconds(-ago), std::move(message));
}
Item ask(std::string id, Agent agent, std::string project, double ago, std::optional<double> expiresIn = 600) {
  Item i;
  i.id = std::move(id);
  i.kind = Item::Kind::ask;
  i.title = "Which database?";
  i.from = From{agent, "x", std::move(project), std::nullopt};
  i.status = Item::Status::waiting;
  i.createdAt = kNow.addingSeconds(-ago);
  if (expiresIn) i.expiresAt = kNow.addingSeconds(*expiresIn);
  return i;
}

std::vector<std::string> ids(const LiveAgentsResponse& r) {
  std::vector<std::string> out;
  for (const auto& a : r.agents) out.push_back(a.id + ":" + std::string(json::enumName(a.state)));
  return out;
}

TEST(LiveAgents, States) {
  struct Case {
    std::optional<AgentEvent> newest;
    bool asking;
    State state;
  };
  const Agent c = Agent::claude;
  std::vector<Case> cases{
      {std::nullopt, true, State::waiting},
      {event(c, "p", Kind::stop, 5), true, State::waiting},
      {std::nullopt, false, State::idle},
      {event(c, "p", Kind::stop, 99999), false, State::finished},
      {event(c, "p", Kind::start, 1199), false, State::working},
      {event(c, "p", Kind::start, 1200), false, State::idle},
      {event(c, "p", Kind::start, -30), false, State::working},  // a clock ahead of ours
      {event(c, "p", Kind::notification, 1, "Claude is waiting for your input"), false, State::idle},
      {event(c, "p", Kind::notification, 1, "CLAUDE IS WAITING FOR YOUR INPUT"), false, State::idle},
      {event(c, "p", Kind::notification, 1, "The task finished"), false, State::finished},
      {event(c, "p", Kind::notification, 1, "Finished"), false, State::finished},
      {event(c, "p", Kind::notification, 1, "unfinished"), false, State::waiting},
      {event(c, "p", Kind::notification, 1, "The agent is idle now"), false, State::idle},
      {event(c, "p", Kind::notification, 1, "Claude needs your permission to use Bash"), false, State::waiting},
      {event(c, "p", Kind::notification, 1), false, State::waiting},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(LiveAgents::state(cases[i].newest, cases[i].asking, kNow), cases[i].state) << "case " << i;
}

TEST(LiveAgents, OneEntryPerAgentAndProjectTheHighestStateWinning) {
  // Two Claude Codes in one project: the one started by hand finished, the one under the service
  // works; the entry is the working one, at the place of the lower process id.
  std::vector<AgentProcess> ps{proc(20, 5, Agent::claude, "/w/shop"), service(5), proc(10, 1, Agent::claude, "/w/shop"),
                               proc(15, 1, Agent::codex, "/w/api")};
  std::vector<AgentEvent> events{event(Agent::claude, "shop", Kind::stop, 60, "Done")};
  auto r = LiveAgents::resolve(ps, {}, events, kHome, kNow);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"claude-20:working", "codex-15:idle"}));
  EXPECT_EQ(r.agents[0].fromPhone, true);
  EXPECT_EQ(r.agents[0].last, "Done");
  EXPECT_EQ(r.now, kNow);

  // Both working: the lower process id stays.
  ps = {service(5), proc(20, 5, Agent::claude, "/w/shop"), proc(10, 5, Agent::claude, "/w/shop")};
  EXPECT_EQ(ids(LiveAgents::resolve(ps, {}, {}, kHome, kNow)), (std::vector<std::string>{"claude-10:working"}));

  // Two worktrees of one repository and two folders of one name merge; other agents do not.
  ps = {proc(30, 1, Agent::codex, "/w/app"), proc(31, 1, Agent::codex, "/x/app"), proc(32, 1, Agent::gemini, "/w/app")};
  EXPECT_EQ(ids(LiveAgents::resolve(ps, {}, {}, kHome, kNow)),
            (std::vector<std::string>{"codex-30:idle", "gemini-32:idle"}));

  // Two Codex processes without a folder share the empty project.
  ps = {proc(40, 1, Agent::codex), proc(41, 1, Agent::codex)};
  auto none = LiveAgents::resolve(ps, {}, {}, kHome, kNow);
  ASSERT_EQ(ids(none), (std::vector<std::string>{"codex-40:idle"}));
  EXPECT_EQ(none.agents[0].project, "");
  EXPECT_EQ(none.agents[0].path, "");
  EXPECT_EQ(none.agents[0].branch, std::nullopt);
  EXPECT_TRUE(LiveAgents::resolve({}, {}, {}, kHome, kNow).agents.empty());
}

TEST(LiveAgents, AncestorsDecideWhoIsListed) {
  std::vector<AgentProcess> ps{
      proc(10, 1, Agent::claude, "/w/a"),   // node running Claude Code ...
      proc(11, 10, Agent::claude, "/w/a"),  // ... and its native child
      toolServer(20),
      proc(21, 20, Agent::codex, "/w/b"),  // the tool server's own
      proc(30, 1, std::nullopt),
      proc(31, 30, Agent::codex, "/w/c"),   // under a shell
      proc(40, 41, Agent::cursor, "/w/d"),  // a cycle in the parent chain ends the walk
      proc(41, 40, std::nullopt),
      proc(50, 1, Agent::script, "/w/e"),
      toolServer(60),
  };
  EXPECT_EQ(ids(LiveAgents::resolve(ps, {}, {}, kHome, kNow)),
            (std::vector<std::string>{"claude-10:idle", "codex-31:idle", "cursor-40:idle"}));
  // A service above an agent makes it the phone's, also through other processes.
  ps = {service(5), proc(6, 5, std::nullopt), proc(7, 6, Agent::gemini, "/w/g")};
  auto r = LiveAgents::resolve(ps, {}, {event(Agent::gemini, "g", Kind::stop, 5)}, kHome, kNow);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"gemini-7:working"}));
  EXPECT_EQ(r.agents[0].fromPhone, true);
}

TEST(LiveAgents, OpenQuestionsAndLines) {
  std::vector<AgentProcess> ps{proc(10, 1, Agent::claude, "/w/shop")};
  // The newest waiting ask of the same agent and project is the open question.
  Item older = ask("older", Agent::claude, "shop", 90);
  Item newer = ask("newer", Agent::claude, "shop", 30);
  Item expired = ask("expired", Agent::claude, "shop", 5, -1);
  Item otherProject = ask("other", Agent::claude, "api", 1);
  Item otherAgent = ask("codex", Agent::codex, "shop", 1);
  Item answered = ask("answered", Agent::claude, "shop", 1);
  answered.status = Item::Status::answered;
  auto r = LiveAgents::resolve(ps, {older, newer, expired, otherProject, otherAgent, answered}, {}, kHome, kNow);
  ASSERT_EQ(r.agents.size(), 1u);
  EXPECT_EQ(r.agents[0].state, State::waiting);
  EXPECT_EQ(r.agents[0].waitingItemId, "newer");
  EXPECT_EQ(r.agents[0].last, "Which database?");

  // Expired asks are no question; one without expiry always is; the title is cut to 240.
  EXPECT_EQ(LiveAgents::resolve(ps, {expired}, {}, kHome, kNow).agents[0].waitingItemId, std::nullopt);
  Item forever = ask("forever", Agent::claude, "shop", 1, std::nullopt);
  forever.title = std::string(300, 'q');
  auto open = LiveAgents::resolve(ps, {forever}, {}, kHome, kNow).agents[0];
  EXPECT_EQ(open.waitingItemId, "forever");
  EXPECT_EQ(open.last, std::string(240, 'q'));
  // A question holds even an agent under the service.
  std::vector<AgentProcess> phone{service(5), proc(10, 5, Agent::claude, "/w/shop")};
  EXPECT_EQ(LiveAgents::resolve(phone, {forever}, {}, kHome, kNow).agents[0].state, State::waiting);

  // Lines: the newest event's message, else the waiting sentence, else the state's word.
  std::vector<AgentProcess> g{proc(7, 1, Agent::gemini, "/w/g")};
  auto line = [&](std::vector<AgentEvent> events) { return LiveAgents::resolve(g, {}, events, kHome, kNow).agents[0]; };
  EXPECT_EQ(line({event(Agent::gemini, "g", Kind::notification, 5)}).last, "Gemini is waiting for you");
  EXPECT_EQ(line({event(Agent::gemini, "g", Kind::notification, 5, "")}).last, "Gemini is waiting for you");
  EXPECT_EQ(line({event(Agent::gemini, "g", Kind::stop, 5)}).last, "Finished");
  EXPECT_EQ(line({event(Agent::gemini, "g", Kind::start, 5)}).last, "Working");
  EXPECT_EQ(line({}).last, "Idle");
  // Of equal times the later event counts; since is the event's time, else the process start.
  auto same =
      line({event(Agent::gemini, "g", Kind::stop, 5, "first"), event(Agent::gemini, "g", Kind::start, 5, "second"),
            event(Agent::gemini, "g", Kind::stop, 50, "old"), event(Agent::codex, "g", Kind::stop, 1, "codex")});
  EXPECT_EQ(same.last, "second");
  EXPECT_EQ(same.state, State::working);
  EXPECT_EQ(same.since, kNow.addingSeconds(-5));
  EXPECT_EQ(line({}).since, kNow.addingSeconds(-600));
  std::vector<AgentProcess> c{proc(8, 1, Agent::codex, "/w/g")};
  EXPECT_EQ(LiveAgents::resolve(c, {}, {event(Agent::codex, "g", Kind::notification, 5)}, kHome, kNow).agents[0].last,
            "Codex is waiting for you");
}

TEST(LiveAgents, DisplayPaths) {
  struct Case {
    std::string folder, path, project;
  };
  std::vector<Case> cases{{"/home/dev", "~", "dev"},
                          {"/home/dev/x", "~/x", "x"},
                          {"/home/dev/x/y", "~/x/y", "y"},
                          {"/home/devtools", "/home/devtools", "devtools"},
                          {"/srv/app", "/srv/app", "app"}};
  for (const auto& c : cases) {
    auto r = LiveAgents::resolve({proc(9, 1, Agent::claude, c.folder)}, {}, {}, "/home/dev/", kNow);
    ASSERT_EQ(r.agents.size(), 1u);
    EXPECT_EQ(r.agents[0].path, c.path) << c.folder;
    EXPECT_EQ(r.agents[0].project, c.project) << c.folder;
  }
}

TEST(LiveAgents, TheJsonForm) {
  auto r = LiveAgents::resolve({proc(4242, 1, Agent::claude, "/nonexistent/shop")}, {}, {}, kHome, kNow);
  EXPECT_EQ(
      json::encode(r),
      R"({"agents":[{"agent":"claude","id":"claude-4242","last":"Idle","name":"Claude Code","path":"\/nonexistent\/shop",)"
      R"("pid":4242,"project":"shop","since":"2027-01-15T07:50:00Z","startedAt":"2027-01-15T07:50:00Z","state":"idle",)"
      R"("waitingItemId":null}],"now":"2027-01-15T08:00:00Z"})");
  EXPECT_EQ(json::encode(LiveAgentsResponse{{}, kNow}), R"({"agents":[],"now":"2027-01-15T08:00:00Z"})");
  LiveAgent full = r.agents[0];
  full.waitingItemId = "item";
  full.fromPhone = true;
  full.branch = "main";
  LiveAgentsResponse back = json::decode<LiveAgentsResponse>(json::encode(LiveAgentsResponse{{full}, kNow}));
  EXPECT_EQ(back.agents.at(0), full);
  // Readers take the three optional keys missing or null; a strange agent, state or date spoils all.
  std::string body = json::encode(r);
  EXPECT_EQ(json::decode<LiveAgentsResponse>(body).agents.at(0).waitingItemId, std::nullopt);
  auto spoiled = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  EXPECT_THROW(json::decode<LiveAgentsResponse>(spoiled(R"("agent":"claude")", R"("agent":"Claude")")), DecodeError);
  EXPECT_THROW(json::decode<LiveAgentsResponse>(spoiled(R"("state":"idle")", R"("state":"busy")")), DecodeError);
  EXPECT_THROW(json::decode<LiveAgentsResponse>(spoiled("2027-01-15T07:50:00Z", "yesterday")), DecodeError);
}

// --- the shared scan -----------------------------------------------------------------------------

struct SlowSource {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<std::vector<AgentProcess>> slowScan(std::shared_ptr<std::atomic<int>> calls,
                                                    std::shared_ptr<std::atomic<bool>> fail) {
  ++*calls;
  co_await sleepFor(std::chrono::milliseconds(200));
  if (*fail) throw IntegrationError("Could not read running agents. Try again shortly.");
  co_return std::vector<AgentProcess>{proc(10, 1, Agent::claude, "/w/shop")};
}

TEST(LiveAgents, OneScanSharedByEveryCallerAndReusedForThreeSeconds) {
  test::TempHome home;
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(kNow);
  StoreOptions options;
  options.clock = clock;
  auto store = std::make_shared<Store>(io.get_executor(), home.path(), options);
  SlowSource source;
  auto agents =
      std::make_shared<LiveAgents>(io.get_executor(), home.path(), std::nullopt, clock,
                                   [calls = source.calls, fail = source.fail] { return slowScan(calls, fail); });
  auto round = [&] {
    std::vector<std::future<LiveAgentsResponse>> callers;
    for (int i = 0; i < 5; ++i) callers.push_back(test::start(io.get_executor(), agents->listing(store)));
    io.restart();
    io.run();
    std::vector<std::string> outcomes;
    for (auto& f : callers) {
      try {
        outcomes.push_back(ids(f.get()).at(0));
      } catch (const IntegrationError& e) {
        outcomes.push_back(e.what());
      }
    }
    return outcomes;
  };
  EXPECT_EQ(round(), std::vector<std::string>(5, "claude-10:idle"));
  EXPECT_EQ(*source.calls, 1);
  clock->advance(2.9);
  round();
  EXPECT_EQ(*source.calls, 1) << "reused within three seconds";
  clock->advance(0.1);
  round();
  EXPECT_EQ(*source.calls, 2) << "three seconds after the scan completed";

  *source.fail = true;
  clock->advance(3);
  EXPECT_EQ(round(), std::vector<std::string>(5, "Could not read running agents. Try again shortly."));
  EXPECT_EQ(*source.calls, 3);
  // A failed scan leaves no list behind: the next caller scans again.
  *source.fail = false;
  EXPECT_EQ(round(), std::vector<std::string>(5, "claude-10:idle"));
  EXPECT_EQ(*source.calls, 4);
}

// --- git branches --------------------------------------------------------------------------------

TEST(GitInfo, BranchesFromTheRepositorysFiles) {
  test::TempHome home;
  const fs::path repo = home.path() / "repo";
  auto head = [&](const std::string& text) { home.writeFile("repo/.git/HEAD", text); };
  head("ref: refs/heads/feature/login\n");
  EXPECT_EQ(GitInfo::branch(repo.string()), "feature/login");
  EXPECT_EQ(GitInfo::branch((repo / "a/b/../c/gone").string()), "feature/login") << "walked by its text";
  std::string deep = repo.string();
  for (int i = 0; i < 11; ++i) deep += "/d";
  EXPECT_EQ(GitInfo::branch(deep), "feature/login") << "11 levels below";
  EXPECT_EQ(GitInfo::branch(deep + "/d"), std::nullopt) << "12 levels below";
  head("0123456789abcdef0123456789abcdef01234567\n");
  EXPECT_EQ(GitInfo::branch(repo.string()), "detached 0123456");
  head("ref: refs/remotes/origin/main");
  EXPECT_EQ(GitInfo::branch(repo.string()), "detached ref: re");
  head("ref: refs/heads/");
  EXPECT_EQ(GitInfo::branch(repo.string()), "");
  head(" abc12\n");
  EXPECT_EQ(GitInfo::branch(repo.string()), std::nullopt);
  fs::remove(repo / ".git/HEAD");
  EXPECT_EQ(GitInfo::branch(repo.string()), std::nullopt);

  // A ".git" file leads to the git folder it names, relative to the folder holding it; without a
  // "gitdir:" line nothing is found, even with a repository further up.
  head("ref: refs/heads/main\n");
  home.writeFile("repo/.git/worktrees/wt/HEAD", "ref: refs/heads/side\n");
  home.writeFile("repo/wt/.git", "gitdir: ../.git/worktrees/wt\n");
  EXPECT_EQ(GitInfo::branch((repo / "wt/src").string()), "side");
  home.writeFile("repo/wt/.git", "# worktree\ngitdir:\t" + (repo / ".git/worktrees/wt").string() + " \n");
  EXPECT_EQ(GitInfo::branch((repo / "wt").string()), "side");
  home.writeFile("repo/wt/.git", "nothing here\n");
  EXPECT_EQ(GitInfo::branch((repo / "wt").string()), std::nullopt);
  EXPECT_EQ(GitInfo::branch("/"), std::nullopt);
}

TEST(GitInfo, AHeadOrGitFileThatIsNoSmallRegularFileGivesNothing) {
  test::TempHome home;
  const fs::path repo = home.path() / "repo";
  home.writeFile("repo/.git/HEAD", "ref: refs/heads/main\n");
  ASSERT_EQ(GitInfo::branch(repo.string()), "main");
  // A FIFO would hang whoever opens it for reading; nothing writes to this one.
  fs::remove(repo / ".git/HEAD");
  ASSERT_EQ(::mkfifo((repo / ".git/HEAD").c_str(), 0600), 0);
  EXPECT_EQ(GitInfo::branch(repo.string()), std::nullopt);
  fs::remove(repo / ".git/HEAD");
  home.writeFile("repo/.git/HEAD", "ref: refs/heads/main\n" + std::string(64 * 1024, '\n'));
  EXPECT_EQ(GitInfo::branch(repo.string()), std::nullopt);
  home.writeFile("repo/.git/HEAD", "ref: refs/heads/main" + std::string(64 * 1024 - 20, '\n'));
  EXPECT_EQ(GitInfo::branch(repo.string()), "main") << "64 KiB is still read";
  // The same for a ".git" file naming the git folder.
  home.writeFile("repo/.git/worktrees/wt/HEAD", "ref: refs/heads/side\n");
  fs::create_directories(repo / "wt");
  ASSERT_EQ(::mkfifo((repo / "wt/.git").c_str(), 0600), 0);
  EXPECT_EQ(GitInfo::branch((repo / "wt").string()), std::nullopt);
}

TEST(GitInfo, ARealWorktree) {
  test::TempHome home;
  const std::string repo = (home.path() / "repo").string();
  const std::string wt = (home.path() / "wt").string();
  const std::string git = "git -c user.email=t@t -c user.name=t -c init.defaultBranch=trunk ";
  ASSERT_EQ(std::system((git + "init -q " + repo + " && " + git + "-C " + repo + " commit -q --allow-empty -m one && " +
                         git + "-C " + repo + " worktree add -q -b topic " + wt)
                            .c_str()),
            0)
      << "git is needed (scripts/setup installs it)";
  EXPECT_EQ(GitInfo::branch(repo), "trunk");
  EXPECT_EQ(GitInfo::branch(wt), "topic");
  // The listing names the branch of the agent's folder; the worktree shares the repository's name
  // only when its folder has it, so here the two are separate entries.
  auto r = LiveAgents::resolve({proc(9, 1, Agent::claude, wt + "/src")}, {}, {}, home.path(), kNow);
  EXPECT_EQ(r.agents.at(0).branch, "topic");
  EXPECT_EQ(r.agents.at(0).path, "~/wt/src");
}

}  // namespace
}  // namespace tarnwick
