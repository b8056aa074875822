// GET /v1/stats without a month counts the current month in UTC, whatever the local zone says.
#include <gtest/gtest.h>

#include <cstdlib>

#include "MasterKey.hpp"
#include "api/PresenceRoutes.hpp"
#include "api/Router.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

class ZoneAheadOfUtc {
 public:
  ZoneAheadOfUtc() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
  }
  ~ZoneAheadOfUtc() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(StatsMonth, TheDefaultMonthIsTakenInUtc) {
  ZoneAheadOfUtc zone;
  test::TempHome home;
  // 15:30 UTC on the last day of February is already 00:30 on 1 March in Tokyo.
  Date now = *Date::parseIso("2026-02-28T15:30:00Z");
  auto log = [](const char* t, const char* event) {
    return json::encode(LogEntry{*Date::parseIso(t), event, "1", Agent::claude, std::nullopt}) + "\n";
  };
  home.writeFile(".tarnwick/log.jsonl", log("2026-02-28T15:00:00Z", "ask") + log("2026-03-01T00:10:00Z", "notify"));

  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  clock->set(now);
  auto store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  auto table = std::make_shared<RouteTable>();
  table->install<PresenceRoutes>(store, clock);
  Router router(store, test::kMasterKey, table);
  auto get = [&](std::string target) {
    HTTPRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers["authorization"] = "Bearer " + test::kMasterKey;
    return test::await(io, router.handle(std::move(r))).response;
  };

  auto r = get("/v1/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"answered":0,"asks":1,"medianAnswerSec":0,"notifies":0})");
  EXPECT_EQ(get("/v1/stats?month=2026-03").body, R"({"answered":0,"asks":0,"medianAnswerSec":0,"notifies":1})");
}

}  // namespace
}  // namespace tarnwick
