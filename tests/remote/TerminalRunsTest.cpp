// Command runs in the terminal registry: the decision, the end and its output, the runs that could
// not run to their end, the keeping rules, and the prompts of real programs reported once each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "TerminalsHarness.hpp"
#include "core/ServiceError.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {
namespace {

using remote::Terminals;

struct Asked {
  RunStatus run;
  std::string terminal, prompt;
  bool secret = false;
};

// What the callbacks were told.
struct Calls {
  std::mutex mu;
  std::vector<Asked> asked;
  std::vector<std::string> done;
  size_t askedCount() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  Asked last() {
    std::lock_guard lock(mu);
    return asked.back();
  }
};

struct Runs : ::testing::Test {
  Runs() {
    h.terminals->setCallbacks(
        [c = calls](RunStatus run, std::string terminal, std::string prompt, bool secret) {
          std::lock_guard lock(c->mu);
          c->asked.push_back(Asked{std::move(run), std::move(terminal), std::move(prompt), secret});
        },
        [c = calls](std::string run) {
          std::lock_guard lock(c->mu);
          c->done.push_back(std::move(run));
        });
  }
  RunStatus start(const std::string& id, const std::string& command, const std::string& cwd = "~") {
    h.terminals->request(RunInfo{id, command, cwd, std::nullopt});
    return h.terminals->decide(id, true);
  }
  TerminalsHarness h;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST_F(Runs, ApprovedRunsFinishWithPlainOutput) {
  struct Case {
    std::string command;
    int32_t code;
    std::string output;
  };
  const std::vector<Case> cases{
      {"printf '\\033[1;31mred\\033[0m\\n50%%\\r100%%\\nDone\\n'", 0, "red\n100%\nDone\n"},
      {"echo out; (exit 4)", 4, "out\n"},
      {"head -c 100000 /dev/zero | tr '\\0' x", 0, std::string(20'000, 'x')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = "run-" + std::to_string(++n);
    auto started = start(id, c.command);
    EXPECT_EQ(started.state, RunStatus::State::running);
    ASSERT_TRUE(started.terminalID);
    EXPECT_FALSE(started.itemID);
    auto listed = h.terminals->list();
    EXPECT_EQ(listed.front().title, c.command);
    EXPECT_EQ(listed.front().runID, id);
    auto done = h.wait(id, 30);
    EXPECT_EQ(done.state, RunStatus::State::finished);
    EXPECT_EQ(done.exitCode, c.code);
    EXPECT_EQ(done.output, c.output);
    // Deciding again changes nothing and opens nothing.
    EXPECT_EQ(h.terminals->decide(id, true).terminalID, started.terminalID);
  }
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(calls->mu);
        return calls->done.size() == cases.size();
      },
      std::chrono::seconds(3)));
}

TEST_F(Runs, DecisionsAreTakenOnceAndOnlyByTheRunsOwnItem) {
  h.terminals->request(RunInfo{"r", "echo hi", "~", std::nullopt});
  h.terminals->attach("r", "item-1");
  // An answer to another item that names this run starts nothing.
  EXPECT_EQ(h.terminals->decide("r", true, "item-2").state, RunStatus::State::waiting);
  EXPECT_EQ(h.terminals->decide("r", false, "item-1").state, RunStatus::State::declined);
  EXPECT_EQ(h.terminals->decide("r", true, "item-1").state, RunStatus::State::declined);
  h.terminals->expire("r");
  EXPECT_EQ(h.terminals->run("r").state, RunStatus::State::declined);

  h.terminals->request(RunInfo{"e", "echo hi", "~", std::nullopt});
  EXPECT_EQ(h.wait("e", 0).state, RunStatus::State::waiting);
  h.terminals->expire("e");
  EXPECT_EQ(h.terminals->run("e").state, RunStatus::State::expired);
  EXPECT_EQ(h.terminals->decide("e", true).state, RunStatus::State::expired);
  // A request with a known id starts it over.
  EXPECT_EQ(h.terminals->request(RunInfo{"e", "echo again", "~", std::nullopt}).state, RunStatus::State::waiting);

  EXPECT_EQ(failureOf([&] { h.terminals->run("unknown"); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failureOf([&] { h.terminals->decide("unknown", true); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failureOf([&] { h.wait("unknown", 0); }), ServiceError::Kind::notFound);
  h.terminals->attach("unknown", "x");
  h.terminals->expire("unknown");
}

TEST_F(Runs, RunsThatCannotRunToTheirEndStillFinish) {
  // No such folder: 126 and the reason.
  h.terminals->request(RunInfo{"nofolder", "true", "~/missing", std::nullopt});
  EXPECT_EQ(failureOf([&] { h.terminals->decide("nofolder", true); }), ServiceError::Kind::badRequest);
  auto failed = h.terminals->run("nofolder");
  EXPECT_EQ(failed.state, RunStatus::State::finished);
  EXPECT_EQ(failed.exitCode, 126);
  EXPECT_NE(failed.output->find("could not start"), std::string::npos);

  // Twelve running: the same.
  std::vector<std::string> busy;
  for (size_t i = 0; i < Terminals::kMostRunning; ++i)
    busy.push_back(h.terminals->open(60, 30, std::nullopt, "sleep 100").id);
  h.terminals->request(RunInfo{"full", "true", "~", std::nullopt});
  EXPECT_EQ(failureOf([&] { h.terminals->decide("full", true); }), ServiceError::Kind::tooMany);
  EXPECT_EQ(h.terminals->run("full").exitCode, 126);
  h.terminals->close(busy.back());

  // Its terminal closed under it: 129 with what it printed so far.
  auto started = start("closed", "echo PART-$((3*3)); sleep 100");
  h.until(*started.terminalID, "PART-9");
  h.terminals->close(*started.terminalID);
  auto closed = h.wait("closed", 5);
  EXPECT_EQ(closed.state, RunStatus::State::finished);
  EXPECT_EQ(closed.exitCode, 129);
  EXPECT_NE(closed.output->find("PART-9"), std::string::npos);
}

TEST_F(Runs, SettledRunsAreKeptUpToFiveHundred) {
  for (int i = 0; i < 520; ++i) {
    const std::string id = "d" + std::to_string(i);
    h.terminals->request(RunInfo{id, "true", "~", std::nullopt});
    h.terminals->decide(id, false);
  }
  h.terminals->request(RunInfo{"waits", "true", "~", std::nullopt});
  EXPECT_EQ(h.terminals->keptRuns(), 501u);
  EXPECT_EQ(failureOf([&] { h.terminals->run("d0"); }), ServiceError::Kind::notFound);
  EXPECT_EQ(h.terminals->run("d519").state, RunStatus::State::declined);
  EXPECT_EQ(h.terminals->run("waits").state, RunStatus::State::waiting);
}

// Real prompts: each is reported once while the terminal stays quiet, input answers it, and the same
// prompt printed after input is reported again.
TEST_F(Runs, PromptsOfRealProgramsAreReportedOnceUntilInput) {
  auto started = start("q", "read -p 'Continue? [y/n] ' a; read -p 'Continue? [y/n] ' b; echo \"a=$a b=$b\"");
  ASSERT_TRUE(eventually([&] { return calls->askedCount() == 1; }, std::chrono::seconds(5)));
  auto first = calls->last();
  EXPECT_EQ(first.prompt, "Continue? [y/n]");
  EXPECT_FALSE(first.secret);
  EXPECT_EQ(first.terminal, *started.terminalID);
  EXPECT_EQ(first.run.run.id, "q");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(calls->askedCount(), 1u);
  h.type(*started.terminalID, "y\n");
  ASSERT_TRUE(eventually([&] { return calls->askedCount() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(calls->last().prompt, "Continue? [y/n]");
  h.type(*started.terminalID, "n\n");
  auto done = h.wait("q", 10);
  EXPECT_NE(done.output->find("a=y b=n"), std::string::npos) << *done.output;
}

TEST_F(Runs, ASecretIsTypedOnlyWhereTheTerminalDoesNotEcho) {
  auto hidden = start("hidden", "read -s -p 'Password: ' x; echo; echo \"len:${#x}\"");
  ASSERT_TRUE(eventually([&] { return calls->askedCount() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(calls->last().prompt, "Password:");
  EXPECT_TRUE(calls->last().secret);
  h.type(*hidden.terminalID, "hunter2\n", true);
  auto done = h.wait("hidden", 10);
  EXPECT_NE(done.output->find("len:7"), std::string::npos) << *done.output;
  EXPECT_EQ(done.output->find("hunter2"), std::string::npos);

  auto shown = start("shown", "read -p 'Password: ' x; echo \"len:${#x}\"");
  ASSERT_TRUE(eventually([&] { return calls->askedCount() == 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(calls->last().secret);
  EXPECT_EQ(failureOf([&] { h.type(*shown.terminalID, "hunter2\n", true); }), ServiceError::Kind::busy);
  h.type(*shown.terminalID, "abc\n");
  auto typed = h.wait("shown", 10);
  EXPECT_NE(typed.output->find("len:3"), std::string::npos) << *typed.output;
  EXPECT_EQ(typed.output->find("hunter2"), std::string::npos);
}

TEST_F(Runs, AnSshKeyPassphraseIsAskedForAndTyped) {
  const auto key = h.home.path() / "key";
  const std::string make = "ssh-keygen -q -t ed25519 -N secretpw -C test -f '" + key.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto started = start("ssh", "ssh-keygen -y -f '" + key.string() + "'");
  ASSERT_TRUE(eventually([&] { return calls->askedCount() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(calls->last().secret);
  EXPECT_EQ(calls->last().prompt.back(), ':');
  h.type(*started.terminalID, "secretpw\n", true);
  auto done = h.wait("ssh", 10);
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_NE(done.output->find("ssh-ed25519 "), std::string::npos) << *done.output;
}

TEST_F(Runs, AShellWithoutARunIsNeverExamined) {
  auto info = h.terminals->open(60, 30, std::nullopt);
  h.type(info.id, "printf 'Password: '\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(calls->askedCount(), 0u);
}

}  // namespace
}  // namespace tarnwick::test
