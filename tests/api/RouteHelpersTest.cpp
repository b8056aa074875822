// The route helpers: query numbers, waits, display ids, cursors, path numbers, bodies, terminal input,
// the preferences change and the removed-device diff.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/RouteHelpers.hpp"
#include "support/Await.hpp"

namespace tarnwick {
namespace {

using routes::Query;

bool refused(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.kind() == ServiceError::Kind::badRequest;
  }
  return false;
}

TEST(RouteHelpers, QueryNumber) {
  struct Case {
    std::string text;
    std::optional<double> value;  // none: refused
  };
  Case cases[] = {
      {"5", 5},     {"2.5", 2.5}, {"0", 0},   {"-0", 0},   {"1e3", 1000}, {"+4", 4},
      {"0x10", 16}, {"abc", {}},  {"-1", {}}, {"inf", {}}, {"nan", {}},   {"1e400", {}},
      {" 5", {}},   {"5 ", {}},   {"", {}},   {"5s", {}},  {"-0.5", {}},
  };
  for (const auto& c : cases) {
    Query q{{"wait", c.text}};
    if (c.value) {
      double v = routes::number(q, "wait", 7);
      EXPECT_EQ(v, *c.value) << c.text;
      EXPECT_FALSE(std::signbit(v)) << c.text;
    } else {
      EXPECT_TRUE(refused([&] { routes::number(q, "wait", 7); })) << c.text;
    }
  }
  EXPECT_EQ(routes::number({}, "wait", 7), 7);
  EXPECT_EQ(routes::number({{"other", "x"}}, "wait", 2), 2);
}

TEST(RouteHelpers, WholeNumbers) {
  const double limit = std::ldexp(1.0, 62);
  EXPECT_EQ(routes::wholeNumber(0, limit), 0);
  EXPECT_EQ(routes::wholeNumber(limit, limit), int64_t(1) << 62);
  EXPECT_TRUE(refused([&] { routes::wholeNumber(2.5, limit); }));
  EXPECT_TRUE(refused([&] { routes::wholeNumber(limit * 2, limit); }));

  EXPECT_EQ(routes::wholePart(12.9), 12);
  EXPECT_EQ(routes::wholePart(std::ldexp(1.0, 63) - 1024), (int64_t(1) << 62) * 2 - 1024);
  // "after" of 2^63 or more cannot be a count: refused rather than wrapped.
  EXPECT_TRUE(refused([] { routes::wholePart(std::ldexp(1.0, 63)); }));
  EXPECT_TRUE(refused([] { routes::wholePart(1e300); }));
  EXPECT_TRUE(refused([] { routes::wholePart(routes::number({{"after", "9223372036854775808"}}, "after", 0)); }));
}

TEST(RouteHelpers, PathNumbers) {
  struct Case {
    std::string text;
    std::optional<int64_t> path;  // none: no route
  };
  Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-0", 0},
      {"-1", {}},
      {"4294967295", 4294967295},
      {"4294967296", 4294967296},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"", {}},
      {"1.5", {}},
      {"x", {}},
      {" 1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::pathNumber(c.text), c.path) << c.text;
  }
}

TEST(RouteHelpers, PathOffsetsReachDownToAForkedParentsRecords) {
  struct Case {
    std::string text;
    std::optional<int64_t> offset;  // none: no route
  };
  Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-0", 0},
      {"-1", -1},
      {"-1125899906842000", -1125899906842000},
      {"-1125899906842624", -1125899906842624},
      {"-1125899906842625", {}},
      {"-9223372036854775808", {}},
      {"9223372036854775807", INT64_MAX},
      {"", {}},
      {"-", {}},
      {"1e3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::pathOffset(c.text), c.offset) << c.text;
  }
}

struct Pair {
  std::string code;
  std::string name;
  static Pair fromJson(const json::Reader& r) { return {r.req<std::string>("code"), r.req<std::string>("name")}; }
  void toJson(json::Writer& w) const { w.set("code", code).set("name", name); }
};

TEST(RouteHelpers, RequestBodies) {
  auto body = [](std::string b) {
    HTTPRequest r;
    r.body = std::move(b);
    return r;
  };
  EXPECT_EQ(routes::decodeBody<Pair>(body(R"({"code":"a","name":"b","extra":1})")).name, "b");
  for (std::string bad :
       {"", "not json", "{\"code\":\"a\"}", "{\"code\":1,\"name\":\"b\"}", "[]", "{\"code\":null,\"name\":\"b\"}"}) {
    EXPECT_TRUE(refused([&] { routes::decodeBody<Pair>(body(bad)); })) << bad;
    EXPECT_EQ(routes::optionalBody<Pair>(body(bad)).has_value(), false) << bad;
  }
  EXPECT_TRUE(routes::optionalBody<Pair>(body(R"({"code":"a","name":"b"})")).has_value());
}

TEST(RouteHelpers, RemovedDevices) {
  RelayRegistration relay;
  relay.deviceID = "d1";
  Device plain{"Phone", false, Date(), "p1", std::nullopt};
  Device relayed{"Pad", true, Date(), "p1", relay};
  std::map<std::string, Device> before{{"aa", plain}, {"bb", relayed}, {"cc", plain}};
  std::map<std::string, Device> after{{"cc", plain}};
  auto removed = routes::removedDevices(before, after);
  EXPECT_EQ(removed, (std::map<std::string, Device>{{"aa", plain}, {"bb", relayed}}));
  EXPECT_EQ(routes::relayRegistrations(removed).size(), 1u);
  EXPECT_TRUE(routes::relayRegistrations(routes::removedDevices(before, before)).empty());
}

TEST(RouteHelpers, HandOffRunsWithoutHoldingTheRoute) {
  asio::io_context io;
  auto flag = std::make_shared<int>(0);
  auto task = [](std::shared_ptr<int> f) -> asio::awaitable<void> {
    *f = 1;
    throw std::runtime_error("push failed");  // stays with the task
    co_return;
  };
  test::await(io, routes::handOff(task(flag)));
  io.restart();
  io.poll();
  EXPECT_EQ(*flag, 1);
}

}  // namespace
}  // namespace tarnwick
