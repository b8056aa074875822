// Router.handle in process: the entry table over a real store with a paired phone, the delivery
// decision, and what the router does with a cancelled request.
#include <gtest/gtest.h>

#include "MasterKey.hpp"
#include "RouterCases.hpp"
#include "api/Delivery.hpp"
#include "api/HealthRoutes.hpp"
#include "api/InboxRoutes.hpp"
#include "api/Router.hpp"
#include "core/CPUGuardCounts.hpp"
#include "core/Presence.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
    RouterParts parts;
    parts.counts = counts;
    parts.downloads = [](std::string path) { return download(std::move(path)); };
    router.emplace(store, test::kMasterKey, test::probeTable(), parts);
    auto code = test::await(io, store->issuePairingCode(clock->now()));
    phoneKey = test::await(io, store->exchangePairingCode(code.code, "Test phone", "Test Mac", clock->now())).key;
  }

  static asio::awaitable<HTTPResponse> download(std::string path) {
    co_return HTTPResponse("build " + path, "text/plain", 200);
  }

  HTTPResponse send(const test::RouterCase& c) {
    HTTPRequest r;
    r.method = c.method;
    r.target = c.target;
    r.body = c.requestBody;
    switch (c.key) {
      case test::Key::none:
        break;
      case test::Key::master:
        r.headers["authorization"] = "Bearer " + test::kMasterKey;
        break;
      case test::Key::phone:
        r.headers["authorization"] = "Bearer " + phoneKey;
        break;
      case test::Key::wrong:
        r.headers["authorization"] = "Bearer " + std::string(64, 'b');
        break;
    }
    return test::await(io, router->handle(std::move(r))).response;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store;
  std::shared_ptr<CPUGuardCounts> counts = std::make_shared<CPUGuardCounts>();
  std::optional<Router> router;
  std::optional<double> idle;
  std::string phoneKey;
};

TEST_F(RouterTest, EntryTable) {
  for (const auto& c : test::routerCases()) {
    auto response = send(c);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.content(), c.body) << c.method << " " << c.target;
  }
}

// A table of real families (the phones' inbox and the health route) sits behind the same entry.
TEST_F(RouterTest, StandardTableIsBehindTheSameEntry) {
  auto table = std::make_shared<RouteTable>();
  auto presence = std::make_shared<const Presence>(Presence::Confirmer());
  auto delivery = std::make_shared<const Delivery>(store, [this] { return idle; });
  table->install<InboxRoutes>(store, nullptr, delivery, presence, inbox::Handoffs{}, clock);
  table->install<HealthRoutes>("Mac");
  Router plain(store, test::kMasterKey, std::move(table));
  auto send = [&](std::string target, std::optional<std::string> key) {
    HTTPRequest r;
    r.method = "GET";
    r.target = std::move(target);
    if (key) r.headers["authorization"] = "Bearer " + *key;
    return test::await(io, plain.handle(std::move(r))).response.status;
  };
  EXPECT_EQ(send("/v1/items", std::nullopt), 401);
  EXPECT_EQ(send("/v1/nothing-here", test::kMasterKey), 404);
  EXPECT_EQ(send("/b/x", std::nullopt), 404);
  EXPECT_EQ(send("/health?a", std::nullopt), 400);
}

TEST_F(RouterTest, EveryRequestThatParsesIsCounted) {
  counts->take();
  send({"GET", "/v1/items/123/wait", test::Key::none, 0, ""});
  send({"GET", "/v1/items/123/wait", test::Key::master, 0, ""});
  send({"GET", "/health?a&a", test::Key::none, 0, ""});
  send({"GET", "/v1/it%zz", test::Key::master, 0, ""});
  EXPECT_EQ(counts->take(), (std::map<std::string, int64_t>{{"v1/items/*/wait", 2}, {"health", 1}}));
}

TEST_F(RouterTest, WithoutAStoreNoKeyIsAccepted) {
  Router storeless(nullptr, test::kMasterKey, test::probeTable());
  HTTPRequest r;
  r.method = "GET";
  r.target = "/v1/items";
  r.headers["authorization"] = "Bearer " + test::kMasterKey;
  EXPECT_EQ(test::await(io, storeless.handle(r)).response.status, 401);
}

asio::awaitable<HTTPResponse> cancelled(RouteCall call) {
  (void)call;
  throw Cancelled();
  co_return HTTPResponse();
}

TEST_F(RouterTest, ACancelledRequestIsNotAnswered) {
  auto table = std::make_shared<RouteTable>();
  table->add("GET", "/v1/gone", cancelled);
  Router r(store, test::kMasterKey, table);
  HTTPRequest request;
  request.method = "GET";
  request.target = "/v1/gone";
  request.headers["authorization"] = "Bearer " + test::kMasterKey;
  EXPECT_THROW(test::await(io, r.handle(request)), Cancelled);
}

TEST_F(RouterTest, DeliveryFollowsTheCallerAndThePresence) {
  struct Case {
    PresenceMode mode;
    std::optional<double> idle;
    bool phone;
    std::optional<std::string> asked;
    std::string delivery;
  };
  Case cases[] = {
      {PresenceMode::away, 0, false, "mac", "phone"},
      {PresenceMode::desk, 0, true, std::nullopt, "phone"},
      {PresenceMode::desk, 1000, false, std::nullopt, "mac"},
      {PresenceMode::desk, 0, false, "phone", "phone"},
      {PresenceMode::automatic, 10, false, std::nullopt, "mac"},
      {PresenceMode::automatic, 500, false, std::nullopt, "phone"},
      {PresenceMode::automatic, std::nullopt, false, "mac", "phone"},  // unknown idle time
  };
  for (const auto& c : cases) {
    test::await(io, store->setPresenceMode(c.mode));
    idle = c.idle;
    CreateRequest request;
    request.title = "t";
    request.delivery = c.asked;
    Delivery delivery(store, [this] { return idle; });
    auto routed = test::await(io, delivery.routed(request, c.phone));
    EXPECT_EQ(routed.delivery, c.delivery) << json::encode(c.mode) << " " << c.phone;
  }
}

}  // namespace
}  // namespace tarnwick
