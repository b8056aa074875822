// The tunnel manager's work beside the endpoint: the account summary and its cache, the same-account
// phone test, the relay-server refresher, the site-port watcher, the invitation link, the build relay
// and the memory of account proofs. The maker's service is the Node stand-in; time is a manual clock.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Actor.hpp"
#include "base/Base64.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "connect/AccountClient.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/PeerStore.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/ConnectStandin.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

std::shared_ptr<const DeviceIdentity> softwareIdentity(int n) {
  return std::make_shared<const DeviceIdentity>(DeviceIdentity::software(std::string(30, '\0') + "\x01" + char(n)));
}

// A tunnel manager on the stand-in, without an endpoint.
struct Manager {
  explicit Manager(std::shared_ptr<const DeviceIdentity> id = softwareIdentity(1),
                   std::vector<std::string> ice = {"stun:127.0.0.1:3478"}) {
    identity = std::move(id);
    Direct::Settings settings{standin.base(), std::move(ice), true};
    Direct::Options options;
    options.clock = clock;
    options.blocking = pool.executor();
    options.io = loop.io.get_executor();
    direct =
        std::make_shared<Direct>(home.path(), settings, identity, std::make_shared<PeerStore>(std::nullopt), options);
  }
  ~Manager() {
    if (direct) test::await(loop.io.get_executor(), direct->stop());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test::await(loop.io.get_executor(), std::move(task));
  }
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : standin.requests())
      if (r.at("path") == path) ++n;
    return n;
  }
  // Signs `who` in to the stand-in's account of `email` as a device of `kind`.
  void signIn(std::shared_ptr<const DeviceIdentity> who, const std::string& email, const std::string& kind) {
    AccountClient client(standin.base(), who, pool.executor());
    run(client.requestCode(email));
    auto code = standin.control("GET", "codes").at(email).get<std::string>();
    run(client.verify(email, code, kind, kind == "mac" ? "Test Mac" : "Anna's iPhone"));
  }

  test::TempHome home;
  test::ConnectStandin standin;
  BlockingPool pool{2};
  Loop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<Direct> direct;
};

}  // namespace

TEST(DirectAccount, TheSummaryIsCachedForThirtySecondsFailuresToo) {
  Manager m;
  EXPECT_FALSE(m.run(m.direct->accountSummary(false)));
  EXPECT_FALSE(m.run(m.direct->accountSummary(false)));
  EXPECT_EQ(m.requestsTo("/v1/me"), 1u);
  m.signIn(m.identity, "dev@example.com", "mac");
  EXPECT_FALSE(m.run(m.direct->accountSummary(false))) << "the failure stands for 30 s";
  m.clock->advance(30);
  auto summary = m.run(m.direct->accountSummary(false));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->device, m.identity->id());
  EXPECT_EQ(m.requestsTo("/v1/me"), 2u);
  EXPECT_TRUE(m.run(m.direct->accountSummary(true)));
  EXPECT_EQ(m.requestsTo("/v1/me"), 3u);
  m.direct->forgetAccountCache();
  EXPECT_TRUE(m.run(m.direct->accountSummary(false)));
  EXPECT_EQ(m.requestsTo("/v1/me"), 4u);
}

TEST(DirectAccount, OnlyPhonesOfTheAccountAreAccountPhones) {
  Manager m;
  m.signIn(m.identity, "dev@example.com", "mac");
  auto phone = softwareIdentity(2);
  auto otherMac = softwareIdentity(3);
  auto stranger = softwareIdentity(4);
  m.signIn(phone, "dev@example.com", "iphone");
  m.signIn(otherMac, "dev@example.com", "mac");
  m.signIn(stranger, "else@example.com", "iphone");
  // With nothing cached the account is asked once, whatever the answer.
  size_t before = m.requestsTo("/v1/me");
  EXPECT_FALSE(m.run(m.direct->isAccountPhone(stranger->id())));
  EXPECT_EQ(m.requestsTo("/v1/me"), before + 1);
  m.direct->forgetAccountCache();
  before = m.requestsTo("/v1/me");
  EXPECT_TRUE(m.run(m.direct->isAccountPhone(phone->id())));
  EXPECT_EQ(m.requestsTo("/v1/me"), before + 1);
  const size_t asked = m.requestsTo("/v1/me");
  EXPECT_TRUE(m.run(m.direct->isAccountPhone(phone->id())));
  EXPECT_EQ(m.requestsTo("/v1/me"), asked) << "a cached yes costs no request";
  EXPECT_FALSE(m.run(m.direct->isAccountPhone(otherMac->id())));
  EXPECT_FALSE(m.run(m.direct->isAccountPhone(stranger->id())));
  EXPECT_FALSE(m.run(m.direct->isAccountPhone(m.identity->id())));

  // A phone added a second ago is found although the cache, filled 10 s ago, does not list it.
  m.clock->advance(10);
  auto fresh = softwareIdentity(5);
  m.signIn(fresh, "dev@example.com", "iphone");
  EXPECT_TRUE(m.run(m.direct->isAccountPhone(fresh->id())));
}

TEST(DirectAccount, TheRelayRefresherWaitsForAnAccountThenHandsOverTheRelays) {
  Manager m;
  m.standin.config(json::Value{{"turn",
                                {{"secret", "s"},
                                 {"ttl", 3600},
                                 {"user", "u"},
                                 {"urls", {"turns:a.example:443", "turns:b.example:443", "turn:127.0.0.1:3478"}}}}});
  m.direct->watchTurn();
  ASSERT_TRUE(test::eventually([&] { return m.requestsTo("/v1/me") == 1 && m.clock->sleepers() == 1; }, 10s));
  m.clock->advance(299);
  EXPECT_EQ(m.requestsTo("/v1/me"), 1u);
  m.clock->advance(1);
  ASSERT_TRUE(test::eventually([&] { return m.requestsTo("/v1/me") == 2 && m.clock->sleepers() == 1; }, 10s));
  EXPECT_EQ(m.requestsTo("/v1/turn"), 0u);
  EXPECT_TRUE(m.direct->status().recent.empty()) << "no line without an account";
  EXPECT_EQ(m.direct->iceServers(), (std::vector<std::string>{"stun:127.0.0.1:3478"}));

  m.signIn(m.identity, "dev@example.com", "mac");
  m.clock->advance(300);
  ASSERT_TRUE(test::eventually([&] { return m.requestsTo("/v1/turn") == 1 && m.clock->sleepers() == 1; }, 10s));
  auto recent = m.direct->status().recent;
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].substr(21), "relay ready (3 relay addresses)");
  auto ice = m.direct->iceServers();
  ASSERT_EQ(ice.size(), 4u);
  EXPECT_EQ(ice[0], "stun:127.0.0.1:3478");
  EXPECT_TRUE(ice[1].starts_with("turns:") && ice[2].starts_with("turns:") && ice[3].starts_with("turn:"));

  // Six hours until the next, and a refused one keeps the relays.
  m.clock->advance(300);
  EXPECT_EQ(m.requestsTo("/v1/turn"), 1u);
  m.standin.script(json::Value{{"path", "/v1/turn"}, {"status", 500}, {"body", "{}"}});
  m.clock->advance(21'300);
  ASSERT_TRUE(test::eventually([&] { return m.requestsTo("/v1/turn") == 2 && m.clock->sleepers() == 1; }, 10s));
  EXPECT_EQ(m.direct->iceServers(), ice);
  EXPECT_EQ(m.direct->status().recent.size(), 1u);
  m.clock->advance(300);
  ASSERT_TRUE(test::eventually([&] { return m.requestsTo("/v1/turn") == 3; }, 10s));

  const auto before = std::chrono::steady_clock::now();
  test::await(m.loop.io.get_executor(), m.direct->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(m.clock->sleepers(), 0u);
}

TEST(DirectAccount, SitePortsComeFromDiscoveredServersAndLocalSavedSites) {
  struct Case {
    const char* name;
    std::vector<SiteRow> rows;
    std::set<uint16_t> ports;
  };
  const std::vector<Case> cases = {
      {"discovered, local saved, remote saved",
       {{false, "detected", 3000}, {true, "localOnly", 5173}, {true, "saved", 8080}},
       {3000, 5173}},
      {"the service's own port", {{false, "detected", 7317}, {false, "detected", 4000}}, {4000}},
      {"a local saved site without a port", {{true, "localOnly", std::nullopt}}, {}},
      {"out of range", {{false, "detected", 70000}, {false, "detected", -1}, {false, "detected", 65535}}, {65535}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Direct::sitePortsOf(c.rows, 7317), c.ports) << c.name;
}

namespace {

struct Listings {
  std::mutex lock;
  std::deque<std::optional<std::vector<SiteRow>>> next;  // nothing: the listing fails
  std::atomic<int> asked{0};
};

asio::awaitable<std::vector<SiteRow>> listingOf(std::shared_ptr<Listings> l) {
  ++l->asked;
  std::optional<std::vector<SiteRow>> rows;
  {
    std::lock_guard guard(l->lock);
    if (!l->next.empty()) {
      rows = l->next.front();
      l->next.pop_front();
    }
  }
  if (!rows) throw std::runtime_error("no listing");
  co_return *rows;
}

}  // namespace

TEST(DirectAccount, TheSiteWatcherKeepsTheLastGoodListing) {
  Manager m;
  auto listings = std::make_shared<Listings>();
  listings->next = {std::vector<SiteRow>{{false, "detected", 3000}, {true, "localOnly", 5173}}, std::nullopt,
                    std::vector<SiteRow>{{false, "detected", 4000}}};
  EXPECT_FALSE(m.direct->allowsSitePort(3000));
  m.direct->watchSites([listings] { return listingOf(listings); }, 7317);
  ASSERT_TRUE(test::eventually([&] { return listings->asked == 1 && m.clock->sleepers() == 1; }, 10s));
  EXPECT_TRUE(m.direct->allowsSitePort(3000));
  EXPECT_TRUE(m.direct->allowsSitePort(5173));
  EXPECT_FALSE(m.direct->allowsSitePort(7317));
  m.clock->advance(10);
  ASSERT_TRUE(test::eventually([&] { return listings->asked == 2 && m.clock->sleepers() == 1; }, 10s));
  EXPECT_TRUE(m.direct->allowsSitePort(3000)) << "a failed listing keeps the ports";
  m.clock->advance(9);
  EXPECT_EQ(listings->asked, 2);
  m.clock->advance(1);
  ASSERT_TRUE(test::eventually([&] { return listings->asked == 3 && m.clock->sleepers() == 1; }, 10s));
  EXPECT_FALSE(m.direct->allowsSitePort(3000));
  EXPECT_TRUE(m.direct->allowsSitePort(4000));
}

TEST(DirectAccount, InviteLinksEncodeEveryReservedCharacter) {
  // A key whose Base64 holds "+" and "/" (65 bytes always end in "=").
  std::shared_ptr<const DeviceIdentity> identity;
  for (int n = 1; n < 200 && !identity; ++n) {
    auto candidate = softwareIdentity(n);
    auto b64 = base64::encode(candidate->publicKey());
    if (b64.find('+') != std::string::npos && b64.find('/') != std::string::npos) identity = candidate;
  }
  ASSERT_TRUE(identity);
  Manager m(identity, {"stun:127.0.0.1:3478", "turn:u:p@127.0.0.1:3478"});
  const std::string link = m.direct->invite("123456", "Anna's Mac, 2");
  const std::string b64 = base64::encode(identity->publicKey());
  std::string key = Direct::percentEncode(b64);
  EXPECT_NE(key.find("%2B"), std::string::npos);
  EXPECT_NE(key.find("%2F"), std::string::npos);
  EXPECT_TRUE(key.ends_with("%3D"));
  EXPECT_EQ(link, "mirrow://direct?m=" + identity->id() + "&k=" + key +
                      "&s=" + Direct::percentEncode(m.standin.base()) +
                      "&i=stun%3A127.0.0.1%3A3478%2Cturn%3Au%3Ap%40127.0.0.1%3A3478&c=123456&n=Anna%27s%20Mac%2C%202");
  EXPECT_EQ(Direct::percentEncode("a-b.c_d~e é"), "a-b.c_d~e%20%C3%A9");
}

namespace {

struct Lookups {
  std::atomic<int> asked{0};
  fs::path file;
};

asio::awaitable<LocalBuild> lookupOf(std::shared_ptr<Lookups> l, std::string url) {
  ++l->asked;
  if (url != "https://mac.local/b/app") throw ServiceError::notFound();
  co_return LocalBuild{l->file, "com.example.app", "1.2", "Example"};
}

}  // namespace

TEST(DirectAccount, ABuildIsRelayedOncePerFileStateAndEightMinutes) {
  Manager m;
  auto lookups = std::make_shared<Lookups>();
  lookups->file = m.home.path() / "app.ipa";
  m.home.writeFile("app.ipa", std::string(100'000, 'x'));
  test::touchAt(lookups->file, Date::fromSeconds(1'700'000'000));
  BuildLookup lookup = [lookups](std::string url) { return lookupOf(lookups, std::move(url)); };
  auto first = m.run(m.direct->relay("https://mac.local/b/app", lookup));
  EXPECT_TRUE(first.starts_with("itms-services://")) << first;
  auto second = m.run(m.direct->relay("https://mac.local/b/app", lookup));
  EXPECT_EQ(second, first);
  EXPECT_EQ(m.requestsTo("/v1/builds"), 1u);
  auto lines = m.direct->status().recent;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(21), "relayed Example 1.2 for install");

  test::touchAt(lookups->file, Date::fromSeconds(1'700'000'001));
  m.run(m.direct->relay("https://mac.local/b/app", lookup));
  EXPECT_EQ(m.requestsTo("/v1/builds"), 2u);
  m.clock->advance(480);
  m.run(m.direct->relay("https://mac.local/b/app", lookup));
  EXPECT_EQ(m.requestsTo("/v1/builds"), 3u);

  // Failures pass unchanged and store nothing.
  try {
    m.run(m.direct->relay("https://mac.local/b/other", lookup));
    ADD_FAILURE() << "an unknown link relayed";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::notFound);
  }
  m.home.writeFile("app.ipa", std::string(100'001, 'x'));
  m.standin.script(json::Value{{"path", "/v1/builds"}, {"status", 503}, {"body", "{}"}});
  EXPECT_THROW(m.run(m.direct->relay("https://mac.local/b/app", lookup)), std::exception);
  m.run(m.direct->relay("https://mac.local/b/app", lookup));
  EXPECT_EQ(m.requestsTo("/v1/builds"), 5u);
  EXPECT_EQ(m.direct->status().recent.size(), 4u);
}

TEST(DirectAccount, AnAcceptedProofIsRememberedForFourMinutes) {
  Manager m;
  EXPECT_TRUE(m.direct->takeAccountProof("d", "100", "sig"));
  EXPECT_FALSE(m.direct->takeAccountProof("d", "100", "sig"));
  EXPECT_TRUE(m.direct->takeAccountProof("d", "100", "sig2"));
  m.clock->advance(239);
  EXPECT_FALSE(m.direct->takeAccountProof("d", "100", "sig"));
  m.clock->advance(1);
  EXPECT_TRUE(m.direct->takeAccountProof("d", "100", "sig"));
}
