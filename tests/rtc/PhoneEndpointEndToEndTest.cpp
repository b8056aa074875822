// The dialling side for real: our PhoneEndpoint on webrtcbin dials a Mac end played by a
// node-datachannel script (tests/connect/rtc-peers/mac.js) through the signaling stand-in, in the
// private network namespace of this program. The script checks our offer's signature and pairing
// proof itself, answers signed, echoes on "ctl" and pipes "tcp-<n>" and allowed "site:<port>" channels
// to local TCP servers of this test.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Actor.hpp"
#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/GstRtc.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingClient.hpp"
#include "rtc/NodePhone.hpp"
#include "support/Await.hpp"
#include "support/ConnectStandin.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using PhoneJson = nlohmann::json;
using tarnwick::test::eventually;
using tarnwick::test::NodePhone;

namespace {

// A TCP server on 127.0.0.1 that greets each connection with its name and a line end, then echoes.
class PhoneE2eServer {
 public:
  explicit PhoneE2eServer(std::string name) : name_(std::move(name)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~PhoneE2eServer() {
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.cancel(ignored);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run() {
    std::vector<std::thread> echoes;
    while (!stopping_) {
      asio::error_code ec;
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) break;
      ++accepted_;
      echoes.emplace_back([socket, greeting = name_ + "\n"] {
        asio::error_code e;
        asio::write(*socket, asio::buffer(greeting), e);
        char buffer[65536];
        while (!e) {
          size_t n = socket->read_some(asio::buffer(buffer), e);
          if (n > 0) asio::write(*socket, asio::buffer(buffer, n), e);
        }
      });
    }
    for (auto& t : echoes) t.detach();  // each ends with its connection
  }

  std::string name_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

class PhoneEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto rtc = makeGstRtc(&why);
    ASSERT_TRUE(rtc) << why;
    context_ = std::make_shared<RtcContext>(std::move(rtc));
    PhoneJson options = {
        {"base", standin_.base()}, {"forward", api_.port()}, {"sites", {site_.port()}}, {"code", kCode}};
    mac_ = std::make_unique<NodePhone>("mac.js", std::vector<std::string>{options.dump()});
    auto ready = mac_->waitEvent("ready", "", 20s);
    ASSERT_TRUE(ready) << mac_->log();
    macId_ = ready->at("id").get<std::string>();
    macKey_ = base64::decode(ready->at("publicKey").get<std::string>()).value_or("");
    auto key = crypto::p256::PrivateKey::generateCompact();
    phone_ = std::make_shared<const DeviceIdentity>(DeviceIdentity::software(key.scalar()));
    client_ = std::make_shared<const SignalingClient>(standin_.base(), phone_, pool_.executor());
    endpoint_ = std::make_unique<PhoneEndpoint>(context_, phone_, PhoneEndpoint::Signaling::of(client_),
                                                PhoneEndpoint::Mac{macId_, macKey_}, std::vector<std::string>{},
                                                io_.get_executor());
  }
  void TearDown() override {
    endpoint_.reset();
    mac_.reset();
    work_.reset();
    io_.stop();
    runner_.join();
    if (context_) context_->stop();
  }

  static PhoneEndpoint::Dial dialing(std::chrono::milliseconds timeout = 15s) {
    PhoneEndpoint::Dial d;
    d.timeout = timeout;
    d.gather = 3s;
    return d;
  }
  std::shared_ptr<PhoneConnection> dial(PhoneEndpoint::Dial d) {
    return test::await(io_.get_executor(), endpoint_->connect(d));
  }

  // A local connection to `port`, its greeting read.
  std::unique_ptr<asio::ip::tcp::socket> open(uint16_t port, std::string* greeting) {
    auto s = std::make_unique<asio::ip::tcp::socket>(client_io_);
    s->connect({asio::ip::address_v4::loopback(), port});
    std::string line;
    asio::read_until(*s, asio::dynamic_buffer(line), '\n');
    *greeting = line;
    return s;
  }
  static std::string echoed(asio::ip::tcp::socket& s, const std::string& bytes) {
    asio::write(s, asio::buffer(bytes));
    std::string back(bytes.size(), '\0');
    asio::read(s, asio::buffer(back));
    return back;
  }

  static constexpr const char* kCode = "K7Q2XM";
  test::TempHome home_;
  test::ConnectStandin standin_;
  PhoneE2eServer api_{"api"};
  PhoneE2eServer site_{"site"};
  BlockingPool pool_{4};
  std::shared_ptr<RtcContext> context_;
  std::unique_ptr<NodePhone> mac_;
  std::string macId_, macKey_;
  std::shared_ptr<const DeviceIdentity> phone_;
  std::shared_ptr<const SignalingClient> client_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
  asio::io_context client_io_;
  std::unique_ptr<PhoneEndpoint> endpoint_;
};

}  // namespace

TEST_F(PhoneEndToEndTest, ADialWithThePairingCodeCarriesLocalConnectionsToTheMac) {
  PhoneEndpoint::Dial d = dialing();
  d.pairingCode = std::string(" ") + kCode + " ";
  auto c = dial(d);
  auto offer = mac_->waitEvent("offer");
  ASSERT_TRUE(offer) << mac_->log();
  EXPECT_TRUE(offer->at("signatureOk").get<bool>()) << offer->dump();
  EXPECT_TRUE(offer->at("proofOk").get<bool>()) << offer->dump();
  EXPECT_EQ(offer->at("from").get<std::string>(), phone_->id());
  EXPECT_TRUE(c->isConnected() || eventually([&] { return c->isConnected(); }, 10s));
  EXPECT_FALSE(c->offered().empty());

  // The route both ways and a round trip through the Mac's echo.
  auto probe = c->route(10s);
  auto route = test::await(io_.get_executor(), std::move(probe));
  EXPECT_EQ(route.kind, ConnectionKind::direct);
  ASSERT_TRUE(route.mac);
  ASSERT_TRUE(route.phone) << mac_->log();
  EXPECT_EQ(route.phone->rfind("a=candidate:", 0), 0u) << *route.phone;
  auto ping = c->ping(10s);
  auto rtt = test::await(io_.get_executor(), std::move(ping));
  EXPECT_LT(rtt, 10s);

  // Three local connections: "tcp-1", "tcp-2", "tcp-3", each piped to the Mac's forward port.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  for (int i = 1; i <= 3; ++i) {
    std::string greeting;
    held.push_back(open(c->port(), &greeting));
    EXPECT_EQ(greeting, "api\n");
    auto channel = mac_->waitEvent("channel", "tcp-" + std::to_string(i));
    EXPECT_TRUE(channel) << mac_->log();
    const std::string bytes = "request " + std::to_string(i) + std::string(100000, 'x');
    EXPECT_EQ(echoed(*held.back(), bytes), bytes);
  }

  // A site the Mac allows, asked for twice: one local port, "site:<port>" channels.
  uint16_t local = c->localPort(site_.port());
  EXPECT_EQ(c->localPort(site_.port()), local);
  std::string greeting;
  auto s = open(local, &greeting);
  EXPECT_EQ(greeting, "site\n");
  EXPECT_TRUE(mac_->waitEvent("channel", "site:" + std::to_string(site_.port()))) << mac_->log();
  EXPECT_EQ(echoed(*s, "to the site"), "to the site");

  // A site the Mac refuses: its channel closes, and with it our local connection.
  uint16_t refusedPort = c->localPort(1);
  asio::ip::tcp::socket r(client_io_);
  r.connect({asio::ip::address_v4::loopback(), refusedPort});
  EXPECT_TRUE(mac_->waitEvent("refused", "site:1")) << mac_->log();
  char byte;
  asio::error_code ec;
  r.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // Closing ends the local listeners.
  const uint16_t api = c->port();
  c->close();
  EXPECT_TRUE(eventually(
      [&] {
        asio::ip::tcp::socket t(client_io_);
        asio::error_code e;
        t.connect({asio::ip::address_v4::loopback(), api}, e);
        return e == asio::error::connection_refused;
      },
      10s));
}

TEST_F(PhoneEndToEndTest, NoAnswerOrOnesTheMacDidNotSignForThisSessionEndInTimeOutAndTheNextDialCountsFromOne) {
  for (const char* mode : {"silent", "other-key", "other-session", "bye"}) {
    mac_->send({{"op", "mode"}, {"mode", mode}});
    try {
      dial(dialing(3s));
      ADD_FAILURE() << mode << ": the dial succeeded";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.kind(), ConnectError::Case::timeout) << mode << ": " << e.text();
    }
    if (std::string(mode) != "silent") EXPECT_TRUE(mac_->waitEvent("answered")) << mode << "\n" << mac_->log();
  }

  mac_->send({{"op", "mode"}, {"mode", "answer"}});
  PhoneEndpoint::Dial d = dialing();
  d.introduce = true;
  auto first = dial(d);
  auto offer = mac_->waitEvent("offer", "", 10s);
  // The failed dials' offers came first.
  for (int i = 0; i < 4 && offer && !offer->at("hasKey").get<bool>(); ++i) offer = mac_->waitEvent("offer", "", 10s);
  ASSERT_TRUE(offer) << mac_->log();
  EXPECT_TRUE(offer->at("hasKey").get<bool>());
  EXPECT_FALSE(offer->at("hasProof").get<bool>());
  EXPECT_TRUE(offer->at("signatureOk").get<bool>());
  std::string greeting;
  auto a = open(first->port(), &greeting);
  EXPECT_TRUE(mac_->waitEvent("channel", "tcp-1")) << mac_->log();
  first->close();

  // The Mac took the new offer in place of the old; the new connection's listener counts from 1.
  auto second = dial(dialing());
  auto b = open(second->port(), &greeting);
  EXPECT_EQ(greeting, "api\n");
  EXPECT_TRUE(mac_->waitEvent("channel", "tcp-1")) << mac_->log();
  EXPECT_EQ(echoed(*b, "again"), "again");
}
