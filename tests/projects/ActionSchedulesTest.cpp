// Schedules: the latest slot in a given zone (clock changes, a +05:45 zone, a change of the host's
// zone between passes), the slot's request id, and passes of the ticker over a real list and runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "base/Actor.hpp"
#include "base/Files.hpp"
#include "core/ServiceError.hpp"
#include "projects/Actions.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

Date at(std::string_view iso) {
  auto d = Date::parseIso(iso);
  EXPECT_TRUE(d) << iso;
  return d.value_or(Date());
}

std::string isoOf(std::optional<Date> d) { return d ? d->iso() : "none"; }

TEST(ActionSchedules, LastSlotTable) {
  struct Case {
    const char* name;
    ActionSchedule schedule;
    const char* zone;
    const char* before;
    const char* slot;
  };
  const Case cases[] = {
      {"hourly at 30, a second early",
       {"hourly", std::nullopt, 30},
       "UTC",
       "2025-01-06T10:29:59Z",
       "2025-01-06T09:30:00Z"},
      {"hourly at 30, on time", {"hourly", std::nullopt, 30}, "UTC", "2025-01-06T10:30:00Z", "2025-01-06T10:30:00Z"},
      {"hourly at 30, just before two minutes",
       {"hourly", std::nullopt, 30},
       "UTC",
       "2025-01-06T10:31:59Z",
       "2025-01-06T10:30:00Z"},
      {"hourly ignores a valid hour", {"hourly", 5, 0}, "UTC", "2025-01-06T10:00:10Z", "2025-01-06T10:00:00Z"},
      {"hourly with hour 24 is invalid", {"hourly", 24, 0}, "UTC", "2025-01-06T10:00:10Z", "none"},
      {"daily without hour and minute is 09:00",
       {"daily", std::nullopt, std::nullopt},
       "UTC",
       "2025-01-06T09:00:00Z",
       "2025-01-06T09:00:00Z"},
      {"daily before its time is yesterday's",
       {"daily", std::nullopt, std::nullopt},
       "UTC",
       "2025-01-06T08:59:59Z",
       "2025-01-05T09:00:00Z"},
      {"weekdays on a Saturday is Friday's", {"weekdays", 9, 0}, "UTC", "2025-01-04T10:00:00Z", "2025-01-03T09:00:00Z"},
      {"weekdays on Monday morning", {"weekdays", 9, 0}, "UTC", "2025-01-06T09:01:00Z", "2025-01-06T09:00:00Z"},
      {"weekdays early on Monday is Friday's",
       {"weekdays", 9, 0},
       "UTC",
       "2025-01-06T08:00:00Z",
       "2025-01-03T09:00:00Z"},
      {"an unknown kind", {"monthly", std::nullopt, std::nullopt}, "UTC", "2025-01-06T09:00:00Z", "none"},
      // Berlin, 2025-03-30: 02:00 CET jumps to 03:00 CEST; 02:30 does not exist and fires at 03:00.
      {"a skipped time fires at the next that exists",
       {"daily", 2, 30},
       "Europe/Berlin",
       "2025-03-30T01:00:30Z",
       "2025-03-30T01:00:00Z"},
      {"before the jump it is the day before's",
       {"daily", 2, 30},
       "Europe/Berlin",
       "2025-03-30T00:59:59Z",
       "2025-03-29T01:30:00Z"},
      // Berlin, 2025-10-26: 03:00 CEST goes back to 02:00 CET; 02:30 exists twice, the first counts.
      {"a repeated time fires at its first",
       {"daily", 2, 30},
       "Europe/Berlin",
       "2025-10-26T01:45:00Z",
       "2025-10-26T00:30:00Z"},
      {"hourly over the change keeps its minute",
       {"hourly", std::nullopt, 30},
       "Europe/Berlin",
       "2025-10-26T01:10:00Z",
       "2025-10-26T00:30:00Z"},
      {"hourly an hour later",
       {"hourly", std::nullopt, 30},
       "Europe/Berlin",
       "2025-10-26T01:30:00Z",
       "2025-10-26T01:30:00Z"},
      // Kathmandu is five hours and 45 minutes ahead.
      {"hourly in a +05:45 zone",
       {"hourly", std::nullopt, 0},
       "Asia/Kathmandu",
       "2025-01-01T00:20:00Z",
       "2025-01-01T00:15:00Z"},
      {"daily in a +05:45 zone", {"daily", 9, 0}, "Asia/Kathmandu", "2025-01-01T03:15:00Z", "2025-01-01T03:15:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isoOf(Actions::lastSlot(c.schedule, at(c.before), c.zone)), c.slot);
  }
}

TEST(ActionSchedules, HourlySlotsAreAnHourApartOverAClockChange) {
  ActionSchedule hourly{"hourly", std::nullopt, 30};
  Date t = at("2025-10-25T22:40:00Z");
  std::optional<Date> last;
  for (int i = 0; i < 6; ++i) {
    auto slot = Actions::lastSlot(hourly, t, "Europe/Berlin");
    ASSERT_TRUE(slot);
    if (last) {
      EXPECT_EQ(slot->secondsSince(*last), 3600) << slot->iso();
    }
    last = slot;
    t = t.addingSeconds(3600);
  }
}

TEST(ActionSchedules, TheHostZoneIsTakenAnewOnEveryLook) {
  ScopedEnv zone("TZ", "UTC");
  ActionSchedule daily{"daily", 9, 0};
  Date t = at("2025-01-01T09:30:00Z");
  EXPECT_EQ(isoOf(Actions::lastSlot(daily, t)), "2025-01-01T09:00:00Z");
  ::setenv("TZ", "Asia/Kathmandu", 1);
  EXPECT_EQ(isoOf(Actions::lastSlot(daily, t)), "2025-01-01T03:15:00Z");
  ::setenv("TZ", "UTC", 1);
}

TEST(ActionSchedules, SlotRequestIDs) {
  // Made with: printf '%s' 'schedule|backup|1743318000' | sha256sum, the first 16 bytes in upper case.
  EXPECT_EQ(Actions::slotRequestID("backup", Date::fromSeconds(1743318000)), "4748ABC2-88BE-E7C4-D1AB-47D5A0E8CBC1");
  EXPECT_EQ(Actions::slotRequestID("nightly-build_2", Date::fromSeconds(0.75)), "14CFFF48-5C79-36F0-D707-8ABA1CC700DF");
  EXPECT_EQ(Actions::slotRequestID("a", Date::fromSeconds(-1)), "C4CA794A-A552-F9AA-C17A-C29C678CB36F");
}

// An Actions object on a pool of its own, as the service runs it.
struct Running {
  explicit Running(const fs::path& home)
      : actions(std::make_shared<Actions>(pool.get_executor(), blocking.executor(), home, nullptr,
                                          std::make_shared<ManualClock>())) {}
  ~Running() {
    actions.reset();
    pool.stop();
    pool.join();
  }
  asio::thread_pool pool{2};
  BlockingPool blocking{2};
  std::shared_ptr<Actions> actions;

  template <class T>
  T call(asio::awaitable<T> task) {
    return start(pool.get_executor(), std::move(task)).get();
  }
};

TEST(ActionSchedules, APassStartsAYoungSlotOnceAndAnOldOneNever) {
  ScopedEnv zone("TZ", "UTC");
  TempHome home;
  Actions::writeDefinitions(
      home.path(),
      R"([{"id":"nightly","name":"Nightly","project":"shop","directory":")" + home.path().string() +
          R"(","executable":"/bin/true","arguments":[],"schedule":{"every":"daily","hour":9}},)"
          R"({"id":"off","name":"Off","project":"","directory":"/","executable":"/bin/true","arguments":[]}])");
  Running r(home.path());
  // Down since 08:55, up at 09:02:00: the 09:00 slot is 120 s old and never made up.
  r.call(r.actions->tickSchedules(at("2025-01-06T09:02:00Z")));
  EXPECT_TRUE(r.call(r.actions->list()).empty());
  // Up at 09:01:30 the next day: 90 s old, so it starts, and the passes after it get the same run.
  r.call(r.actions->tickSchedules(at("2025-01-07T09:01:30Z")));
  r.call(r.actions->tickSchedules(at("2025-01-07T09:01:34Z")));
  r.call(r.actions->tickSchedules(at("2025-01-07T09:01:59Z")));
  auto runs = r.call(r.actions->list());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].actionID, "nightly");
  EXPECT_EQ(runs[0].requestID, Actions::slotRequestID("nightly", at("2025-01-07T09:00:00Z")));
  const std::string id = runs[0].id;
  EXPECT_TRUE(eventually([&] { return r.call(r.actions->run(id)).state == "succeeded"; }, std::chrono::seconds(10)));
  // Finished, the slot still names its run: no second one.
  r.call(r.actions->tickSchedules(at("2025-01-07T09:01:58Z")));
  EXPECT_EQ(r.call(r.actions->list()).size(), 1u);
  // A cleared schedule starts nothing more.
  r.call(r.actions->setSchedule("nightly", std::nullopt));
  r.call(r.actions->tickSchedules(at("2025-01-08T09:00:10Z")));
  EXPECT_EQ(r.call(r.actions->list()).size(), 1u);
}

TEST(ActionSchedules, SettingASchedule) {
  TempHome home;
  Actions::writeDefinitions(
      home.path(),
      R"([{"id":"a","name":"A","project":"","directory":"/","executable":"/bin/true","arguments":[],"confirm":true}])");
  Running r(home.path());
  auto refused = [&](std::string id, std::optional<ActionSchedule> s) -> std::optional<ServiceError::Kind> {
    try {
      r.call(r.actions->setSchedule(std::move(id), std::move(s)));
      return std::nullopt;
    } catch (const ServiceError& e) {
      return e.kind();
    }
  };
  EXPECT_EQ(refused("a", ActionSchedule{"hourly", 24, std::nullopt}), ServiceError::Kind::badRequest);
  EXPECT_EQ(refused("a", ActionSchedule{"Daily", std::nullopt, std::nullopt}), ServiceError::Kind::badRequest);
  EXPECT_EQ(refused("b", ActionSchedule{"daily", std::nullopt, std::nullopt}), ServiceError::Kind::notFound);
  // An invalid schedule is refused before the list is read: even an unknown id is a bad request.
  EXPECT_EQ(refused("b", ActionSchedule{"daily", 99, std::nullopt}), ServiceError::Kind::badRequest);
  EXPECT_EQ(refused("a", ActionSchedule{"weekdays", 8, 15}), std::nullopt);
  auto list = Actions::readDefinitions(home.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].schedule, (ActionSchedule{"weekdays", 8, 15}));
  EXPECT_EQ(list[0].confirm, true);
  EXPECT_EQ(refused("a", std::nullopt), std::nullopt);
  EXPECT_EQ(Actions::readDefinitions(home.path())[0].schedule, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::test
