// `tarnwick hook claude stop` (the developer away, so it posts) and `tarnwick notify` against
// listeners that are not a working service: one that answers garbage, half an answer, or nothing,
// and a loopback port held by another program that refuses or resets every connection. The hook
// keeps its deadline, ends with status 0 and prints nothing; the command line says what went wrong,
// and neither hangs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/Entry.hpp"
#include "cli/Harness.hpp"
#include "core/AgentEvents.hpp"

namespace tarnwick::test {
namespace {

const std::string kFinished = R"({"cwd":"/w/shop","session_id":"s-9","last_assistant_message":"Built it"})";

RunOptions awayFromTheDesk(const std::string& input) {
  RunOptions o;
  o.input = input;
  // No display: the idle time is unknown, which counts as away.
  o.unset = {"DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"};
  o.limit = 10;
  return o;
}

struct BadService {
  std::string name;
  std::function<std::unique_ptr<FakeService>()> start;
  // The most the hook may take: the silent one costs the whole deadline, the others end at once.
  double hookSeconds;
  std::string notifyError;
};

const std::string kInvalid = "The Tarnwick service sent an invalid response.\n";
const std::string kNotRunning = "The Tarnwick service isn't running. Start it with: tarnwick install-service\n";

std::vector<BadService> badServices() {
  auto replying = [](std::string bytes) {
    return [bytes] { return std::make_unique<FakeService>([bytes](const Seen&) { return bytes; }); };
  };
  return {
      {"garbage", replying("\x16\x03\x01 not an answer at all\r\n\r\n"), 1.5, kInvalid},
      {"garbage without an end, left open",
       [] {
         return std::make_unique<FakeService>(FakeService::Connection([](int fd) {
           (void)::send(fd, "SSH-2.0-OpenSSH_9.2", 19, MSG_NOSIGNAL);
           return true;
         }));
       },
       1.5, kInvalid},
      {"half an answer, then the close",
       replying("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"id\":\"N"),
       1.5, kNotRunning},
      {"half a header block, then the close", replying("HTTP/1.1 201 Cre"), 1.5, kNotRunning},
      {"a reset", [] { return std::make_unique<FakeService>(FakeService::Connection(FakeService::reset)); }, 1.5,
       kNotRunning},
      {"nothing, the connection held open",
       [] { return std::make_unique<FakeService>([](const Seen&) { return std::optional<std::string>(); }); },
       entry::kHookDeadline + 0.2, ""},
  };
}

TEST(HookBadService, TheHookKeepsItsDeadlineEndsWithZeroAndPrintsNothing) {
  for (const auto& bad : badServices()) {
    SCOPED_TRACE(bad.name);
    TempHome home;
    auto service = bad.start();
    writeConfig(home, service->port());
    Ran r = runTarnwick({"hook", "claude", "stop"}, awayFromTheDesk(kFinished));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.seconds, bad.hookSeconds);
    EXPECT_EQ(service->accepted(), 1) << "the hook did not try the service";
    auto events = AgentEvents::read(home.path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Built it");
  }
}

TEST(HookBadService, NotifySaysWhatWentWrongWithoutHanging) {
  for (const auto& bad : badServices()) {
    if (bad.notifyError.empty()) continue;
    SCOPED_TRACE(bad.name);
    TempHome home;
    auto service = bad.start();
    writeConfig(home, service->port());
    Ran r = runTarnwick({"notify", "Build done"}, awayFromTheDesk(""));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bad.notifyError);
    EXPECT_LT(r.seconds, 1.5);
  }
}

TEST(HookBadService, APortHeldByAProgramThatRefusesEndsTheHookAtOnce) {
  TempHome home;
  RefusingPort held;
  writeConfig(home, held.port());
  Ran hook = runTarnwick({"hook", "claude", "stop"}, awayFromTheDesk(kFinished));
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out + hook.err, "");
  EXPECT_LT(hook.seconds, 1.5);
  EXPECT_EQ(AgentEvents::read(home.path()).size(), 1u);

  Ran notify = runTarnwick({"notify", "Build done"}, awayFromTheDesk(""));
  EXPECT_EQ(notify.status, 1);
  EXPECT_EQ(notify.err, kNotRunning);
  EXPECT_LT(notify.seconds, 1.5);
}

}  // namespace
}  // namespace tarnwick::test
