// Finding the agents' transcripts in a private HOME, naming chats by their ids, and reading
// transcripts in bounded slices of records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <filesystem>
#include <set>

#include "agents/AgentPrograms.hpp"
#include "base/Files.hpp"
#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::touchAt;

class Transcripts : public ::testing::Test {
 protected:
  void write(const fs::path& relative, double ageSeconds = 60, std::string bytes = "{}\n") {
    fs::path p = home.path() / relative;
    fs::create_directories(p.parent_path());
    home.writeFile(relative, bytes);
    touchAt(p, clock->now().addingSeconds(-ageSeconds));
  }
  std::unique_ptr<Sessions> service(double listCacheSeconds = 2) {
    return std::make_unique<Sessions>(io.get_executor(), home.path(), listCacheSeconds, clock);
  }
  std::optional<fs::path> find(Sessions& s, Agent agent, std::string id) {
    return test::await(io, s.file(agent, std::move(id)));
  }
  std::set<std::string> listed(Sessions& s, double within, std::optional<Date> now = std::nullopt) {
    std::set<std::string> out;
    for (const auto& f : test::await(io, s.logFiles(within, now.value_or(clock->now()))))
      out.insert(std::string(agentName(f.agent)) + " " + fs::relative(f.file, home.path()).string());
    return out;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(Transcripts, EachRootHasItsOwnDepthAndNameRules) {
  const char* uuid = "0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  write(".claude/projects/p/abc12345-0000.jsonl");
  write(".claude/projects/p/sub/x1234567.jsonl");
  write(".claude/projects/x1234567.jsonl");
  write(".claude/projects/p/notes.json");
  write(std::string(".codex/sessions/2025/01/02/rollout-2025-01-02T10-11-12-") + uuid + ".jsonl");
  write(".codex/sessions/rollout-a--b.jsonl");
  write(".codex/sessions/2025/other-2025.jsonl");
  write(".gemini/antigravity-cli/brain/c9f0aa11/.system_generated/logs/transcript.jsonl");
  write(".gemini/antigravity-cli/brain/c9f0aa12/logs/transcript.jsonl");
  auto s = service();
  EXPECT_EQ(listed(*s, 3600),
            (std::set<std::string>{
                "claude .claude/projects/p/abc12345-0000.jsonl",
                std::string("codex .codex/sessions/2025/01/02/rollout-2025-01-02T10-11-12-") + uuid + ".jsonl",
                "codex .codex/sessions/rollout-a--b.jsonl",
                "gemini .gemini/antigravity-cli/brain/c9f0aa11/.system_generated/logs/transcript.jsonl",
            }));

  struct Case {
    Agent agent;
    const char* id;
    const char* file;  // relative to HOME; empty when nothing is found
  } cases[] = {
      {Agent::claude, "abc12345-0000", ".claude/projects/p/abc12345-0000.jsonl"},
      {Agent::claude, "x1234567", ""},
      {Agent::codex, "rollout-a-b", ".codex/sessions/rollout-a--b.jsonl"},
      {Agent::gemini, "c9f0aa11", ".gemini/antigravity-cli/brain/c9f0aa11/.system_generated/logs/transcript.jsonl"},
      {Agent::gemini, "c9f0aa12", ""},
      {Agent::codex, "abc12345-0000", ""},  // another agent's chat
      {Agent::cursor, "abc12345-0000", ""},
      {Agent::script, "abc12345-0000", ""},
  };
  auto codex = find(*s, Agent::codex, uuid);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->filename().string(), std::string("rollout-2025-01-02T10-11-12-") + uuid + ".jsonl");
  for (const auto& c : cases) {
    auto f = find(*s, c.agent, c.id);
    if (*c.file) {
      ASSERT_TRUE(f) << c.id;
      EXPECT_EQ(*f, home.path() / c.file);
    } else {
      EXPECT_FALSE(f) << c.id;
    }
  }
}

TEST_F(Transcripts, BadIdsFindNothing) {
  // Transcripts whose names are not chat ids still lie in the folder: a bad id must not reach them.
  const std::vector<std::string> names{"abc_12345", "abc.12345", "abc1234", std::string(81, 'a')};
  for (const auto& name : names) write(".claude/projects/p/" + name + ".jsonl");
  write(".claude/projects/p/" + std::string(80, 'a') + ".jsonl");
  auto s = service();
  const std::vector<std::string> ids{"abc_12345",  "abc.12345",     "abc1234", std::string(81, 'a'),
                                     "p/abc12345", "../p/abc12345", ""};
  for (const auto& id : ids) EXPECT_FALSE(find(*s, Agent::claude, id)) << id;
  EXPECT_TRUE(find(*s, Agent::claude, std::string(80, 'a')));
}

TEST_F(Transcripts, LinksNeverLeadTranscriptsInOrOut) {
  write(".claude/projects/p/inside00.jsonl");
  // A transcript that is itself a link, and a linked folder leading out of the root.
  write("elsewhere/p/outside0.jsonl");
  fs::create_symlink(home.path() / "elsewhere/p/outside0.jsonl", home.path() / ".claude/projects/p/linked00.jsonl");
  fs::create_symlink(home.path() / "elsewhere/p", home.path() / ".claude/projects/q");
  write("elsewhere/codex/rollout-2025-x-out00000.jsonl");
  fs::create_directories(home.path() / ".codex/sessions");
  fs::create_symlink(home.path() / "elsewhere/codex", home.path() / ".codex/sessions/2025");
  auto s = service();
  EXPECT_EQ(listed(*s, 3600), (std::set<std::string>{"claude .claude/projects/p/inside00.jsonl"}));
  EXPECT_FALSE(find(*s, Agent::claude, "linked00"));
  EXPECT_FALSE(find(*s, Agent::claude, "outside0"));
}

TEST_F(Transcripts, ALinkedAgentFolderListsNothing) {
  write("dotfiles/claude/projects/p/abc12345.jsonl");
  fs::create_symlink(home.path() / "dotfiles/claude", home.path() / ".claude");
  write(".codex/sessions/rollout-x-abc12345.jsonl");
  auto s = service();
  EXPECT_EQ(listed(*s, 3600), (std::set<std::string>{"codex .codex/sessions/rollout-x-abc12345.jsonl"}));
}

TEST_F(Transcripts, AHomeUnderALinkedFolderListsItsTranscripts) {
  // HOME reached through a link, as on machines where /home points elsewhere.
  write("real/me/.claude/projects/p/abc12345.jsonl");
  fs::create_symlink(home.path() / "real", home.path() / "linked");
  Sessions s(io.get_executor(), home.path() / "linked/me", 2, clock);
  auto f = test::await(io, s.file(Agent::claude, "abc12345"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, home.path() / "linked/me/.claude/projects/p/abc12345.jsonl");
}

TEST_F(Transcripts, TheWindowIsStrict) {
  write(".claude/projects/p/exactly0.jsonl", 600);
  write(".claude/projects/p/justin00.jsonl", 599.999);
  auto s = service(0);
  EXPECT_EQ(listed(*s, 600), (std::set<std::string>{"claude .claude/projects/p/justin00.jsonl"}));
}

TEST_F(Transcripts, WalksAreCachedForThreeSecondsOfTheClock) {
  write(".claude/projects/p/first000.jsonl");
  auto cached = service(2);
  auto uncached = service(0);
  EXPECT_EQ(listed(*cached, 3600).size(), 1u);
  EXPECT_EQ(listed(*uncached, 3600).size(), 1u);
  write(".claude/projects/p/second00.jsonl");
  clock->advance(2.5);
  EXPECT_EQ(listed(*cached, 3600).size(), 1u) << "within 3 s the walk answers again";
  EXPECT_EQ(listed(*cached, 1800).size(), 2u) << "each window has its own walk";
  EXPECT_EQ(listed(*uncached, 3600).size(), 2u) << "the cache is off";
  EXPECT_EQ(listed(*cached, 3600, clock->now().addingSeconds(2)).size(), 2u) << "another moment than now";
  EXPECT_EQ(listed(*cached, 3600).size(), 1u) << "...which left the cache alone";
  clock->advance(0.5);
  EXPECT_EQ(listed(*cached, 3600).size(), 2u);
}

TEST_F(Transcripts, AChatFoundOnceStaysFoundWhileItsFileExists) {
  const fs::path rel = ".claude/projects/p/oldchat0.jsonl";
  write(rel, 31 * 86400.0);
  auto s = service();
  EXPECT_FALSE(find(*s, Agent::claude, "oldchat0")) << "older than 30 days";
  touchAt(home.path() / rel, clock->now());
  clock->advance(5);
  EXPECT_TRUE(find(*s, Agent::claude, "oldchat0"));
  touchAt(home.path() / rel, clock->now().addingSeconds(-31 * 86400.0));
  clock->advance(5);
  EXPECT_TRUE(find(*s, Agent::claude, "oldchat0")) << "still known to this service";
  EXPECT_FALSE(find(*service(), Agent::claude, "oldchat0")) << "a restarted service walks again";
  fs::remove(home.path() / rel);
  EXPECT_FALSE(find(*s, Agent::claude, "oldchat0"));
}

TEST(TranscriptRecords, LinesKeepTheirOffsetsAndSkipWhatIsNoObject) {
  std::string bytes = "{\"a\":1}\n\n[1]\nnot json\n{\"b\":2}";
  auto first = transcriptRecords::lines(bytes, 100);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].offset, 100);
  EXPECT_EQ(first[0].value, json::parse(R"({"a":1})"));
  auto both = transcriptRecords::lines(bytes + "\n", 100);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].offset, 122);
  EXPECT_EQ(both[1].value, json::parse(R"({"b":2})"));

  // Invalid UTF-8, a cut first line, trailing bytes and nesting past 512 levels are no records.
  std::string deep = std::string(513, '[') + std::string(513, ']');
  std::string fine = std::string(511, '[') + std::string(511, ']');
  std::string mixed =
      "{\"x\":\"\xff\"}\n\"a\":1}\n{\"a\":1} x\n{\"d\":" + deep + "}\n{\"d\":" + fine + "}\n{\"ok\":true}\n";
  auto records = transcriptRecords::lines(mixed, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].value.contains("d"));
  EXPECT_EQ(records[1].value, json::parse(R"({"ok":true})"));
  EXPECT_EQ(static_cast<size_t>(records[1].offset), mixed.rfind("{\"ok\""));
}

TEST(TranscriptRecords, ReadsAreBounded) {
  test::TempHome home;
  home.writeFile("t.jsonl", "0123456789");
  auto slice = transcriptFiles::read(home.path() / "t.jsonl", 4, 100);
  EXPECT_EQ(slice.data, "456789");
  EXPECT_EQ(slice.offset, 4);
  EXPECT_EQ(transcriptFiles::read(home.path() / "t.jsonl", 2, 3).data, "234");
  EXPECT_EQ(transcriptFiles::read(home.path() / "t.jsonl", 10, 3).data, "");
  auto missing = transcriptFiles::read(home.path() / "none.jsonl", 7, 3);
  EXPECT_EQ(missing.data, "");
  EXPECT_EQ(missing.offset, 7);
}

TEST(TranscriptRecords, RecordTimes) {
  struct Case {
    const char* record;
    std::optional<int64_t> micros;
  } cases[] = {
      {R"({"timestamp":"2026-01-02T03:04:05.250Z"})", 1'767'323'045'250'000},
      {R"({"timestamp":"2026-01-02T03:04:05Z"})", 1'767'323'045'000'000},
      {R"({"created_at":"2026-01-02T04:04:05+01:00"})", 1'767'323'045'000'000},
      {R"({"timestamp":7,"created_at":"2026-01-02T03:04:05Z"})", 1'767'323'045'000'000},
      {R"({"timestamp":"yesterday","created_at":"2026-01-02T03:04:05Z"})", std::nullopt},
      {R"({"time":"2026-01-02T03:04:05Z"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = transcriptRecords::date(json::parse(c.record));
    EXPECT_EQ(d ? std::optional<int64_t>(d->micros()) : std::nullopt, c.micros) << c.record;
  }
}

TEST(TranscriptRecords, HomeRelativePaths) {
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/Users/dev", "~"}, {"/Users/dev/app", "~/app"}, {"/Users/devx/app", "/Users/devx/app"}, {"/tmp", "/tmp"}};
  for (const auto& c : cases) EXPECT_EQ(files::tilde(c.path, "/Users/dev/"), c.shown) << c.path;
}

TEST(TranscriptRecords, AgentProgramsAreFoundInFixedFoldersOnly) {
  test::TempHome home;
  const std::string name = "tarnwick-test-agent-" + std::to_string(::getpid());
  auto program = [&](const std::string& folder, mode_t mode) {
    fs::path p = home.path() / folder / name;
    home.writeFile(fs::relative(p, home.path()), "#!/bin/sh\n");
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p;
  };
  program("on-path", 0755);
  test::ScopedEnv path("PATH", (home.path() / "on-path").string() + ":/usr/bin:/bin");
  EXPECT_FALSE(agentPrograms::locate(name, home.path())) << "the search path is not consulted";
  program(".claude/local", 0644);
  EXPECT_FALSE(agentPrograms::locate(name, home.path())) << "not executable";
  auto local = program(".local/bin", 0755);
  EXPECT_EQ(agentPrograms::locate(name, home.path()), local);
  auto npm = program(".npm-global/bin", 0755);
  EXPECT_EQ(agentPrograms::locate(name, home.path()), npm);
  EXPECT_EQ(agentPrograms::locate("sh", home.path()), fs::path("/usr/bin/sh"));
  EXPECT_FALSE(agentPrograms::locate("../bin/sh", home.path()));
}

}  // namespace
}  // namespace tarnwick
