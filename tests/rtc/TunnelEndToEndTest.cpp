// The whole tunnel in this program's private network namespace: the service composed as `serve`
// composes it (with this test's owner confirming), its tunnel on webrtcbin listening at the signaling
// stand-in, and our dialling phone on webrtcbin pairing by code and reaching the API over "tcp-n".
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/Actor.hpp"
#include "base/Json.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "connect/GstRtc.hpp"
#include "connect/PeerStore.hpp"
#include "connect/PhoneConnection.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingClient.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "rtc/TunnelService.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/ConnectStandin.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;

namespace {

// The phone's loop, stopped and joined however the test ends.
struct TunnelPhoneLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  ~TunnelPhoneLoop() {
    work.reset();
    io.stop();
    runner.join();
  }
};

TEST(TunnelEndToEnd, APhonePairsByCodeAndReadsTheInboxThroughTheTunnel) {
  test::TunnelService tunnelService;
  auto& home = tunnelService.home;
  auto& standin = tunnelService.standin;
  auto& service = tunnelService.service;
  test::Client api(tunnelService.port);
  auto direct = service->direct()->get();
  ASSERT_NE(direct, nullptr);
  const std::string master = service->config().token;

  auto code = api.post("/v1/pair/code", "", master);
  ASSERT_EQ(code.status, 201) << code.body;
  const std::string pairingCode = code.json().at("code").get<std::string>();

  std::string why;
  auto rtc = makeGstRtc(&why);
  ASSERT_TRUE(rtc) << why;
  auto context = std::make_shared<RtcContext>(std::move(rtc));
  BlockingPool pool(2);
  auto phone = std::make_shared<const DeviceIdentity>(DeviceIdentity::load(home.path() / "phone-identity"));
  auto client = std::make_shared<const SignalingClient>(standin.base(), phone, pool.executor());
  TunnelPhoneLoop loop;
  auto& io = loop.io;
  {
    PhoneEndpoint endpoint(context, phone, PhoneEndpoint::Signaling::of(client),
                           PhoneEndpoint::Mac{direct->identity().id(), direct->identity().publicKey()},
                           std::vector<std::string>{}, io.get_executor());
    PhoneEndpoint::Dial dial;
    dial.pairingCode = pairingCode;
    dial.timeout = 15s;
    auto connection = test::await(io.get_executor(), endpoint.connect(dial));
    ASSERT_NE(connection, nullptr);
    auto pinned = direct->peers()->all();
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].id, phone->id());
    EXPECT_EQ(pinned[0].name, "iPhone");
    ASSERT_TRUE(test::eventually([&] { return direct->status().live == 1; }, 10s));

    // The same code traded for a key (on the computer's own address: the service answers one
    // request per connection), which reads the inbox through the tunnel's first channel, "tcp-1".
    auto paired =
        api.post("/v1/pair", json::encode(json::Value{{"code", pairingCode}, {"name", "Anna"}}), std::nullopt);
    ASSERT_EQ(paired.status, 201) << paired.body;
    const std::string key = paired.json().at("key").get<std::string>();
    test::Client tunnel(connection->port());
    auto items = tunnel.get("/v1/items", key);
    EXPECT_EQ(items.status, 200) << items.body;
    // The same inbox (its "now" may have moved on to the next second meanwhile).
    ASSERT_TRUE(items.json().contains("items")) << items.body;
    EXPECT_EQ(items.json().at("items"), api.get("/v1/items", key).json().at("items"));
    // Each request has a connection and a channel of its own ("tcp-2", "tcp-3", ...): the next ones
    // are answered as well, after their predecessors closed.
    for (int i = 0; i < 3; ++i) {
      auto again = test::Client(connection->port()).get("/v1/health", key);
      EXPECT_EQ(again.status, 200) << "request " << i + 2 << ": " << again.body;
    }
    auto recent = direct->status().recent;
    ASSERT_GE(recent.size(), 3u);
    EXPECT_NE(recent[1].find("paired " + phone->id().substr(0, 8)), std::string::npos) << recent[1];
    EXPECT_NE(recent[2].find("connected " + phone->id().substr(0, 8) + " direct"), std::string::npos) << recent[2];

    // The service stops promptly with the phone still connected.
    const auto before = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
}

int listenRequests(const test::ConnectStandin& standin) {
  int n = 0;
  for (const auto& record : standin.requests()) {
    if (record.at("method") == "GET" && record.at("path") == "/v1/listen") ++n;
  }
  return n;
}

// A new address (a network change, in this program's own namespace) makes the listening tunnel open a
// new signaling stream at once instead of waiting for the old one to fail.
TEST(TunnelEndToEnd, ANetworkChangeReopensTheListenStream) {
  test::TunnelService tunnelService(2);
  auto& standin = tunnelService.standin;
  auto& service = tunnelService.service;
  ASSERT_TRUE(test::eventually([&] { return listenRequests(standin) == 1; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(listenRequests(standin), 1) << "nothing changed, so the stream stays";
  ASSERT_EQ(std::system("/usr/sbin/ip addr add 10.78.0.1/24 dev lo"), 0);
  EXPECT_TRUE(test::eventually([&] { return listenRequests(standin) == 2; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(listenRequests(standin), 2) << "one change, one new stream";
  ASSERT_EQ(std::system("/usr/sbin/ip addr del 10.78.0.1/24 dev lo"), 0);
  service->stop();
}

}  // namespace
