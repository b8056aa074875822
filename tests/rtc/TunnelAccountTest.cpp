// The tunnel's account side in this program's private network namespace: the composed service on
// webrtcbin at the signaling and account stand-in, signed in to an account; our dialling phone on
// webrtcbin, a phone of the same account. It pairs without a code, passes through the relay servers
// the account hands out (a real coturn behind the stand-in's TURN answer), and reaches only the site
// ports the site watcher allows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Actor.hpp"
#include "base/Json.hpp"
#include "connect/AccountClient.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/GstRtc.hpp"
#include "connect/PeerStore.hpp"
#include "connect/PhoneConnection.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingClient.hpp"
#include "support/Await.hpp"
#include "support/Children.hpp"
#include "support/ConnectService.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct PhoneLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~PhoneLoop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A phone of the account "dev@example.com", dialling the composed service's tunnel.
struct AccountPhone {
  explicit AccountPhone(test::ConnectService& s, const std::string& email = "dev@example.com") {
    const std::string file = "phone-identity-" + email;
    std::string why;
    auto rtc = makeGstRtc(&why);
    if (!rtc) throw std::runtime_error(why);
    context = std::make_shared<RtcContext>(std::move(rtc));
    identity = std::make_shared<const DeviceIdentity>(DeviceIdentity::load(s.home().path() / file));
    client = std::make_shared<const SignalingClient>(s.standin().base(), identity, pool.executor());
    AccountClient account(s.standin().base(), identity, pool.executor());
    test::await(loop.io.get_executor(), account.requestCode(email));
    auto code = s.standin().control("GET", "codes").at(email).get<std::string>();
    test::await(loop.io.get_executor(), account.verify(email, code, "iphone", "Anna's iPhone"));
    relays = test::await(loop.io.get_executor(), account.turn());
    auto direct = s.direct();
    mac = PhoneEndpoint::Mac{direct->identity().id(), direct->identity().publicKey()};
  }
  std::shared_ptr<PhoneConnection> dial(PhoneEndpoint::Dial d, std::vector<std::string> ice = {}) {
    PhoneEndpoint endpoint(context, identity, PhoneEndpoint::Signaling::of(client), mac, std::move(ice),
                           loop.io.get_executor());
    return test::await(loop.io.get_executor(), endpoint.connect(d));
  }

  BlockingPool pool{2};
  PhoneLoop loop;
  std::shared_ptr<RtcContext> context;
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<const SignalingClient> client;
  std::vector<std::string> relays;
  PhoneEndpoint::Mac mac;
};

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

PhoneEndpoint::Dial introduce(bool relayOnly = false) {
  PhoneEndpoint::Dial d;
  d.introduce = true;
  d.timeout = 20s;
  d.relayOnly = relayOnly;
  return d;
}

}  // namespace

TEST(TunnelAccount, APhoneOfTheAccountIsPairedWithoutACode) {
  test::ConnectService s(
      test::ConnectService::Options{.ice = {}, .webrtcbin = true, .accountEmail = "dev@example.com"});
  AccountPhone phone(s);
  auto connection = phone.dial(introduce());
  ASSERT_NE(connection, nullptr);
  auto pinned = s.direct()->peers()->all();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].id, phone.identity->id());
  EXPECT_TRUE(anyLineHas(s.direct()->status().recent, "paired " + phone.identity->id().substr(0, 8)));
  connection->close();

  // A phone of another account is not let in.
  AccountPhone stranger(s, "else@example.com");
  PhoneEndpoint::Dial quick = introduce();
  quick.timeout = 5s;
  EXPECT_THROW(stranger.dial(quick), std::exception);
  EXPECT_TRUE(anyLineHas(s.direct()->status().recent, "rejected " + stranger.identity->id().substr(0, 8)));
  EXPECT_EQ(s.direct()->peers()->all().size(), 1u);
}

TEST(TunnelAccount, TheAccountsRelayServersCarryARelayOnlyPhone) {
  test::TempHome scratch;
  const int turnPort = test::freePort();
  test::Child coturn(
      "/usr/bin/turnserver",
      {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
       "--listening-port=" + std::to_string(turnPort), "--use-auth-secret", "--static-auth-secret=turn-secret",
       "--realm=tarnwick.test", "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli", "--min-port=40000",
       "--max-port=40100", "--pidfile=" + (scratch.path() / "turn.pid").string(),
       "--log-file=" + (scratch.path() / "turn.log").string(), "--simple-log"},
      scratch.path());
  ASSERT_TRUE(test::eventually([&] { return listening(turnPort); }, 10s)) << "turnserver did not start";
  json::Value turn{{"secret", "turn-secret"},
                   {"ttl", 3600},
                   {"user", "tarnwick"},
                   {"urls", {"turn:127.0.0.1:" + std::to_string(turnPort) + "?transport=udp"}}};
  test::ConnectService s(test::ConnectService::Options{
      .ice = {}, .webrtcbin = true, .standinConfig = json::Value{{"turn", turn}}, .accountEmail = "dev@example.com"});
  auto direct = s.direct();
  ASSERT_TRUE(
      test::eventually([&] { return anyLineHas(direct->status().recent, "relay ready (1 relay addresses)"); }, 10s));
  auto ice = direct->iceServers();
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_TRUE(ice[0].starts_with("turn:") &&
              ice[0].ends_with("@127.0.0.1:" + std::to_string(turnPort) + "?transport=udp"))
      << ice[0];

  AccountPhone phone(s);
  ASSERT_EQ(phone.relays.size(), 1u);
  auto connection = phone.dial(introduce(true), phone.relays);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(test::eventually(
      [&] { return anyLineHas(direct->status().recent, "relay \u00B7 phone seen at relay IPv4 127.0.x.x"); }, 10s))
      << json::encode(json::Value(direct->status().recent));
  connection->close();
}

namespace {

asio::awaitable<std::vector<SiteRow>> oneSite(int port) { co_return std::vector<SiteRow>{{false, "detected", port}}; }

}  // namespace

TEST(TunnelAccount, ASiteChannelReachesAnAllowedPortOnly) {
  test::TempHome sites;
  sites.writeFile("www/hello.txt", "hello from the site\n");
  const int allowed = test::freePort(), other = test::freePort();
  test::Child site("/usr/bin/python3", {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(allowed)},
                   sites.path() / "www");
  test::Child elsewhere("/usr/bin/python3",
                        {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(other)},
                        sites.path() / "www");
  ASSERT_TRUE(test::eventually([&] { return listening(allowed) && listening(other); }, 10s));
  test::ConnectService s(
      test::ConnectService::Options{.ice = {}, .webrtcbin = true, .accountEmail = "dev@example.com"});
  auto direct = s.direct();
  direct->watchSites([allowed] { return oneSite(allowed); }, static_cast<uint16_t>(s.port()));
  ASSERT_TRUE(test::eventually([&] { return direct->allowsSitePort(static_cast<uint16_t>(allowed)); }, 10s));

  AccountPhone phone(s);
  auto connection = phone.dial(introduce());
  ASSERT_NE(connection, nullptr);
  test::Client reached(connection->localPort(static_cast<uint16_t>(allowed)));
  auto page = reached.get("/hello.txt", std::nullopt);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello from the site\n");
  test::Client refused(connection->localPort(static_cast<uint16_t>(other)));
  auto none = refused.request("GET", "/hello.txt", std::nullopt, std::nullopt, 5);
  EXPECT_EQ(none.status, 0) << none.body;
  connection->close();
}
