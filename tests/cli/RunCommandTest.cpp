// `tarnwick run` through the real executable against a loopback stand-in of the runs route: the run
// is filed, followed with long polls until it settles, and its end becomes the exit status.
#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "core/Models.hpp"
#include "setup/RunAsMe.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using test::FakeService;
using test::Seen;

RunStatus runStatus(RunStatus::State state, std::optional<int32_t> code = std::nullopt,
                    std::optional<std::string> output = std::nullopt) {
  RunStatus s;
  s.run = RunInfo{"R1", "make test", "/w/shop", std::string("to check the build")};
  s.state = state;
  s.itemID = "I1";
  s.exitCode = code;
  s.output = std::move(output);
  return s;
}

struct RunCase {
  const char* name;
  RunStatus settled;
  int status;
  std::string out;
  std::string err;
};

TEST(RunCommand, EachEndOfARunHasItsStatusAndText) {
  using State = RunStatus::State;
  const std::vector<RunCase> cases{
      {"finished with 3", runStatus(State::finished, 3, "\n  3 tests failed\n\n"), 3, "3 tests failed\n", ""},
      {"finished with 0", runStatus(State::finished, 0, "ok"), 0, "ok\n", ""},
      {"finished without output", runStatus(State::finished, 0), 0, "\n", ""},
      {"finished without a code", runStatus(State::finished, std::nullopt, "done"), 1, "done\n", ""},
      // The process keeps 8 bits: 256 would exit 0, and a negative code would wrap.
      {"finished with 256", runStatus(State::finished, 256, "x"), 1, "x\n", ""},
      {"finished with -1", runStatus(State::finished, -1, "x"), 1, "x\n", ""},
      {"finished with 255", runStatus(State::finished, 255, "x"), 255, "x\n", ""},
      {"declined", runStatus(State::declined), 5, "", RunAsMe::describe(runStatus(State::declined)) + "\n"},
      {"expired", runStatus(State::expired), 2, "", RunAsMe::describe(runStatus(State::expired)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    int polls = 0;
    FakeService service([&](const Seen& s) -> std::optional<std::string> {
      if (s.method == "POST" && s.target == "/v1/runs")
        return FakeService::answer(201, json::encode(runStatus(RunStatus::State::waiting)));
      if (s.method == "GET" && s.target == "/v1/runs/R1?wait=60") {
        // Still waiting once, then settled: the command follows the run.
        return FakeService::answer(200, json::encode(++polls < 2 ? runStatus(RunStatus::State::running) : c.settled));
      }
      return FakeService::answer(404, R"({"error":"not_found"})");
    });
    test::writeConfig(home, service.port());
    test::RunOptions o;
    o.cwd = home.path().string();
    auto r = test::runTarnwick({"run", "make test", "--why", "to check the build", "--timeout", "90s"}, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    auto body = json::parse(seen[0].body);
    EXPECT_EQ(body["command"], "make test");
    EXPECT_EQ(body["why"], "to check the build");
    EXPECT_EQ(body["cwd"], fs::canonical(home.path()).string());
    EXPECT_EQ(body["timeoutSec"], 90);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + test::kToken);
  }
}

TEST(RunCommand, WithoutTheServiceTheClientSaysSoAndItEndsWithOne) {
  test::TempHome home;
  test::ClosedPort noService;
  test::writeConfig(home, noService.port());
  auto r = test::runTarnwick({"run", "make test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The Tarnwick service isn't running. Start it with: tarnwick install-service\n");
}

}  // namespace
}  // namespace tarnwick
