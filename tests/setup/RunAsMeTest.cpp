// Asking the developer to run a command, against a stand-in service that answers the run requests.
#include <gtest/gtest.h>

#include <atomic>

#include "setup/RunAsMe.hpp"
#include "support/FakeService.hpp"
#include "support/ScopedEnv.hpp"

namespace tarnwick {
namespace {

Config configFor(uint16_t port) {
  Config c;
  c.token = std::string(64, 'a');
  c.port = port;
  c.name = "Desk";
  c.buildSecret = "0123456789abcdef0123456789abcdef";
  return c;
}

std::string status(const std::string& state, const std::string& rest = "") {
  return R"({"run":{"id":"r-1","command":"make","cwd":"/w"},"state":")" + state + "\"" + rest + "}";
}

const From kFrom{Agent::claude, "Claude Code", "shop", std::nullopt};

TEST(RunAsMe, TheRequestAndItsTimeOut) {
  struct C {
    double timeout;
    const char* phone;  // MIRROW_PHONE_PROMPT, or none
    int64_t sent;
    bool delivery;
  };
  for (const auto& c : std::vector<C>{{30, nullptr, 60, false},
                                      {200'000, "1", 86'400, true},
                                      {600, "true", 600, false},
                                      {60, "yes", 60, false},
                                      {86'400, "1", 86'400, true}}) {
    SCOPED_TRACE(c.timeout);
    test::ScopedEnv phone("MIRROW_PHONE_PROMPT", c.phone);
    test::FakeService service([](const test::Seen&) { return test::FakeService::answer(200, status("declined")); });
    ServiceClient client(configFor(service.port()));
    RunStatus s = RunAsMe::run(client, " make test ", "to check", "/w/shop", kFrom, c.timeout);
    EXPECT_EQ(s.state, RunStatus::State::declined);
    // A settled first answer is returned without following it.
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/runs");
    json::Value body = json::parse(seen[0].body);
    json::Value expected = {{"command", " make test "},
                            {"why", "to check"},
                            {"cwd", "/w/shop"},
                            {"from", {{"agent", "claude"}, {"name", "Claude Code"}, {"project", "shop"}}},
                            {"timeoutSec", c.sent}};
    if (c.delivery) expected["delivery"] = "phone";
    EXPECT_EQ(body, expected);
  }
}

TEST(RunAsMe, FollowsTheRunUntilItSettles) {
  std::atomic<int> polls{0};
  test::FakeService service([&](const test::Seen& s) {
    if (s.method == "POST") return test::FakeService::answer(200, status("waiting"));
    int n = ++polls;
    return test::FakeService::answer(
        200, n < 3 ? status("running") : status("finished", R"(,"exitCode":2,"output":"  boom\n")"));
  });
  ServiceClient client(configFor(service.port()));
  RunStatus s = RunAsMe::run(client, "make", std::nullopt, "/w", kFrom, 60);
  EXPECT_EQ(s.state, RunStatus::State::finished);
  EXPECT_EQ(s.exitCode, 2);
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, "/v1/runs/r-1?wait=60");
  }
  EXPECT_EQ(json::parse(seen[0].body).count("why"), 0u);
  EXPECT_EQ(RunAsMe::describe(s), "The developer ran it on their Mac. Exit code 2.\nboom");
}

TEST(RunAsMe, AFailedRequestEndsTheRun) {
  for (int code : {401, 500}) {
    test::FakeService service([&](const test::Seen& s) {
      if (s.method == "POST") return test::FakeService::answer(200, status("waiting"));
      return test::FakeService::answer(code, "{}");
    });
    ServiceClient client(configFor(service.port()));
    EXPECT_THROW(RunAsMe::run(client, "make", std::nullopt, "/w", kFrom, 60), ClientError);
  }
  test::FakeService garbled([](const test::Seen&) { return test::FakeService::answer(200, R"({"state":"odd"})"); });
  ServiceClient client(configFor(garbled.port()));
  EXPECT_ANY_THROW(RunAsMe::run(client, "make", std::nullopt, "/w", kFrom, 60));
}

TEST(RunAsMe, Descriptions) {
  struct C {
    std::string status;
    std::string text;
  };
  for (const auto& c : std::vector<C>{
           {status("finished", R"(,"exitCode":0,"output":"  ok \n")"),
            "The developer ran it on their Mac. Exit code 0.\nok"},
           {status("finished", R"(,"output":" \n ")"),
            "The developer ran it on their Mac. Exit code unknown.\n(no output)"},
           {status("finished"), "The developer ran it on their Mac. Exit code unknown.\n(no output)"},
           {status("declined"),
            "The developer declined to run it. Don't run it another way; ask what they'd like instead."},
           {status("expired"), "The developer didn't answer in time, so it didn't run."},
           {status("waiting"), "Still not finished. The developer can see it in Tarnwick's Terminal tab."},
           {status("running"), "Still not finished. The developer can see it in Tarnwick's Terminal tab."},
       }) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RunAsMe::describe(json::decode<RunStatus>(c.status)), c.text);
  }
}

}  // namespace
}  // namespace tarnwick
