// The dialling side over the scripted back end and a scripted signaling service: what the offer
// carries, which answers count, every way a dial ends, the probes and the local listeners.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Date.hpp"
#include "base/Text.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DataChannel.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/PairingProof.hpp"
#include "connect/Peer.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingTestSupport.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeRtc.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using tarnwick::test::eventually;
using tarnwick::test::FakeRtc;

namespace {

const std::string kPhoneSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"
    "a=candidate:1 1 UDP 2122 192.168.1.20 50000 typ host\r\n"
    "a=candidate:2 1 UDP 2122 100.101.102.103 50001 typ host\r\n"
    "a=candidate:3 1 UDP 2122 2001:db8::1 50002 typ host\r\n";
const std::string kMacSdp =
    "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\n"
    "a=candidate:1 1 UDP 2122 192.168.1.30 40000 typ host\r\n"
    "a=candidate:2 1 UDP 2122 100.64.0.9 40001 typ host\r\n"
    "a=candidate:3 1 UDP 2122 2001:db8::2 40002 typ host\r\n";

// What the scripted signaling service saw and what it answers.
struct PhoneScript {
  std::mutex lock;
  std::vector<Envelope> sent;
  std::shared_ptr<ListenStream::Queue> queue;
  bool readyFirst = true;
  std::function<void(const Envelope&, ListenStream::Queue&)> onOffer;
  std::function<void()> onListen;
};

asio::awaitable<void> phoneScriptSend(std::shared_ptr<PhoneScript> script, Envelope e) {
  std::shared_ptr<ListenStream::Queue> queue;
  std::function<void(const Envelope&, ListenStream::Queue&)> onOffer;
  {
    std::lock_guard guard(script->lock);
    script->sent.push_back(e);
    queue = script->queue;
    onOffer = script->onOffer;
  }
  if (onOffer && queue) onOffer(e, *queue);
  co_return;
}

class PhoneEndpointTest : public ::testing::Test {
 protected:
  PhoneEndpointTest() {
    auto owned = std::make_unique<FakeRtc>();
    fake_ = owned.get();
    context_ = std::make_shared<RtcContext>(std::move(owned));
    // By default the Mac answers at once, signed, and the control channel opens.
    script_->onOffer = [this](const Envelope& offer, ListenStream::Queue& q) {
      q.push({mac_->id(), answerTo(offer)});
      fake_->emitOpen(control());
    };
    script_->onListen = [this] {
      ctl_ = fake_->lastChannel();
      fake_->setLocalDescription(fake_->lastPeer(), kPhoneSdp);
      fake_->emitGathering(fake_->lastPeer(), 2);
    };
  }
  ~PhoneEndpointTest() override {
    // Whatever a test left pending (a pipe on a held socket) ends with the loop.
    work_.reset();
    io_.stop();
    runner_.join();
    context_->stop();
  }

  std::unique_ptr<PhoneEndpoint> endpoint() {
    PhoneEndpoint::Signaling s;
    auto script = script_;
    s.listen = [script](Executor consumer) {
      auto queue = std::make_shared<ListenStream::Queue>(consumer, CancelToken(), 5s);
      {
        std::lock_guard guard(script->lock);
        script->queue = queue;
      }
      if (script->onListen) script->onListen();
      if (script->readyFirst)
        queue->push({std::string(), Envelope::ready()});
      else
        queue->push({"someone", Envelope()});
      return ListenStream(queue);
    };
    s.send = [script](Envelope e) { return phoneScriptSend(script, std::move(e)); };
    return std::make_unique<PhoneEndpoint>(context_, phone_, std::move(s),
                                           PhoneEndpoint::Mac{mac_->id(), mac_->publicKey()},
                                           std::vector<std::string>{}, io_.get_executor());
  }

  Envelope answerTo(const Envelope& offer, const DeviceIdentity* signer = nullptr,
                    std::optional<std::string> session = std::nullopt, Envelope::Kind kind = Envelope::Kind::answer) {
    const DeviceIdentity& by = signer ? *signer : *mac_;
    auto e = Envelope::make(kind, mac_->id(), phone_->id(), session.value_or(offer.session), kMacSdp, std::nullopt,
                            std::nullopt, Clock::system()->now(), PhoneEndpoint::newId());
    e.signature = by.sign(e.signedBytes());
    return e;
  }

  // The newest dial's "ctl".
  int control() { return ctl_.load(); }

  std::shared_ptr<PhoneConnection> dial(PhoneEndpoint& e, PhoneEndpoint::Dial d = quickDial()) {
    return test::await(io_.get_executor(), e.connect(d));
  }
  static PhoneEndpoint::Dial quickDial() {
    PhoneEndpoint::Dial d;
    d.timeout = 2s;
    d.gather = 1s;
    return d;
  }
  ConnectError dialFailure(PhoneEndpoint& e, PhoneEndpoint::Dial d = quickDial()) {
    try {
      dial(e, d);
    } catch (const ConnectError& error) {
      return error;
    }
    ADD_FAILURE() << "the dial did not fail";
    return ConnectError(ConnectError::Case::malformed);
  }
  Envelope offerSent() {
    std::lock_guard guard(script_->lock);
    EXPECT_EQ(script_->sent.size(), 1u);
    return script_->sent.empty() ? Envelope() : script_->sent.back();
  }

  // A local TCP connection to `port`; nothing is sent.
  std::unique_ptr<asio::ip::tcp::socket> connectTo(uint16_t port) {
    auto s = std::make_unique<asio::ip::tcp::socket>(client_);
    s->connect({asio::ip::address_v4::loopback(), port});
    return s;
  }

  FakeRtc* fake_;
  std::atomic<int> ctl_ = -1;
  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<const DeviceIdentity> phone_ = test::connect::newIdentity();
  std::shared_ptr<const DeviceIdentity> mac_ = test::connect::newIdentity();
  std::shared_ptr<PhoneScript> script_ = std::make_shared<PhoneScript>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
  asio::io_context client_;
};

}  // namespace

TEST_F(PhoneEndpointTest, AStreamThatDoesNotBeginWithTheMarkerFailsBeforeAnythingIsGatheredOrSent) {
  script_->readyFirst = false;
  script_->onListen = nullptr;  // no local description at all: gathering would fail otherwise
  auto e = endpoint();
  auto error = dialFailure(*e);
  EXPECT_EQ(error.kind(), ConnectError::Case::peerFailed);
  EXPECT_EQ(error.message(), "signaling unavailable");
  std::lock_guard guard(script_->lock);
  EXPECT_TRUE(script_->sent.empty());
}

TEST_F(PhoneEndpointTest, TheOfferIsSignedAndCarriesKeyAndProofOnlyAsAsked) {
  auto e = endpoint();
  PhoneEndpoint::Dial d = quickDial();
  d.pairingCode = " AB12CD ";
  d.introduce = false;
  auto c = dial(*e, d);
  Envelope offer = offerSent();
  EXPECT_EQ(offer.kind, Envelope::Kind::offer);
  EXPECT_EQ(offer.from, phone_->id());
  EXPECT_EQ(offer.to, mac_->id());
  EXPECT_EQ(offer.session.size(), 36u);
  EXPECT_EQ(offer.session, text::upper(offer.session));
  EXPECT_EQ(offer.nonce, text::upper(offer.nonce));
  EXPECT_NE(offer.session, offer.nonce);
  EXPECT_TRUE(DeviceIdentity::verify(offer.signature, offer.signedBytes(), phone_->publicKey()));
  ASSERT_TRUE(offer.publicKey && offer.proof);
  EXPECT_EQ(*offer.publicKey, phone_->publicKey());
  EXPECT_TRUE(pairingProof::checkCode(*offer.proof, "ab12cd", phone_->publicKey(), mac_->id(), offer.nonce));
  EXPECT_NE(c->port(), 0);
  c->close();

  script_->sent.clear();
  d.pairingCode.reset();
  d.introduce = true;
  c = dial(*e, d);
  offer = offerSent();
  EXPECT_TRUE(offer.publicKey);
  EXPECT_FALSE(offer.proof);
  c->close();

  script_->sent.clear();
  d.introduce = false;
  c = dial(*e, d);
  offer = offerSent();
  EXPECT_FALSE(offer.publicKey);
  EXPECT_FALSE(offer.proof);
}

TEST_F(PhoneEndpointTest, OverlayCandidatesNeverLeaveAndIPv6OnlyWhenAsked) {
  auto e = endpoint();
  auto c = dial(*e);
  Envelope offer = offerSent();
  EXPECT_EQ(offer.sdp->find("100.101.102.103"), std::string::npos);
  EXPECT_NE(offer.sdp->find("2001:db8::1"), std::string::npos);
  EXPECT_EQ(c->offered().size(), 2u);
  // The answer is applied as it came.
  EXPECT_NE(fake_->remoteDescription(c->peer()->pc()).find("2001:db8::2"), std::string::npos);
  c->close();

  script_->sent.clear();
  PhoneEndpoint::Dial d = quickDial();
  d.ipv4Only = true;
  c = dial(*e, d);
  offer = offerSent();
  EXPECT_EQ(offer.sdp->find("2001:db8::1"), std::string::npos);
  EXPECT_EQ(c->offered(), (std::vector<std::string>{"a=candidate:1 1 UDP 2122 192.168.1.20 50000 typ host"}));
  std::string applied = fake_->remoteDescription(c->peer()->pc());
  EXPECT_EQ(applied.find("2001:db8::2"), std::string::npos);
  // An answer's overlay candidates stay: the Mac chose to offer them.
  EXPECT_NE(applied.find("100.64.0.9"), std::string::npos);
}

TEST_F(PhoneEndpointTest, AnswersSignedByAnotherKeyForAnotherSessionAndAByeAreSkippedUntilTheTimeOut) {
  auto stranger = test::connect::newIdentity();
  script_->onOffer = [&](const Envelope& offer, ListenStream::Queue& q) {
    q.push({mac_->id(), answerTo(offer, stranger.get())});
    q.push({mac_->id(), answerTo(offer, nullptr, "0C2F0E4A-0000-4000-8000-000000000000")});
    q.push({mac_->id(), answerTo(offer, nullptr, std::nullopt, Envelope::Kind::bye)});
  };
  auto e = endpoint();
  auto start = std::chrono::steady_clock::now();
  auto error = dialFailure(*e);
  EXPECT_EQ(error.kind(), ConnectError::Case::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(fake_->remoteDescription(fake_->lastPeer()).empty());
}

TEST_F(PhoneEndpointTest, TheStreamEndingWhileWaitingIsClosed) {
  script_->onOffer = [](const Envelope&, ListenStream::Queue& q) { q.finish(nullptr); };
  auto e = endpoint();
  EXPECT_EQ(dialFailure(*e).kind(), ConnectError::Case::closed);
}

TEST_F(PhoneEndpointTest, AnAnswerWhoseChannelNeverOpensTimesOutWithThePeerClosed) {
  script_->onOffer = [this](const Envelope& offer, ListenStream::Queue& q) { q.push({mac_->id(), answerTo(offer)}); };
  auto e = endpoint();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dialFailure(*e).kind(), ConnectError::Case::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // The peer was closed, then let go with the failed attempt.
  EXPECT_TRUE(fake_->everClosed(fake_->lastPeer()));
  EXPECT_TRUE(eventually([&] { return fake_->deletedPeers().count(fake_->lastPeer()) == 1; }, 10s));
}

TEST_F(PhoneEndpointTest, APeerThatFailsBeforeTheChannelOpensIsNoRoute) {
  script_->onOffer = [this](const Envelope& offer, ListenStream::Queue& q) {
    q.push({mac_->id(), answerTo(offer)});
    fake_->emitState(fake_->lastPeer(), 4);
  };
  auto e = endpoint();
  auto error = dialFailure(*e);
  EXPECT_EQ(error.kind(), ConnectError::Case::peerFailed);
  EXPECT_EQ(error.message(), "no route between the devices (ICE/DTLS failed)");
}

TEST_F(PhoneEndpointTest, TheRouteProbeAsksEvenWithoutAPairAndReadsAnEmptyReplyAsNothing) {
  auto e = endpoint();
  auto c = dial(*e);
  const int ctl = control();
  auto probe = c->route(300ms);
  auto r = test::await(io_.get_executor(), std::move(probe));
  EXPECT_EQ(r.kind, ConnectionKind::unknown);
  EXPECT_FALSE(r.mac);
  EXPECT_FALSE(r.phone);
  EXPECT_EQ(fake_->sent(ctl), "mirrow:pair?");

  fake_->setSelectedPair(c->peer()->pc(),
                         std::make_pair(std::string("a=candidate:1 1 UDP 1 192.168.1.20 50000 typ host"),
                                        std::string("a=candidate:9 1 UDP 1 10.0.0.3 4000 typ relay")));
  EXPECT_EQ(c->kind(), ConnectionKind::relay);
  std::thread reply([&] {
    eventually([&] { return fake_->sent(ctl).size() >= 24; }, 5s);
    fake_->emitText(ctl, "mirrow:pair=");
  });
  auto second = c->route(3s);
  r = test::await(io_.get_executor(), std::move(second));
  reply.join();
  EXPECT_EQ(r.kind, ConnectionKind::relay);
  EXPECT_EQ(r.mac, "a=candidate:9 1 UDP 1 10.0.0.3 4000 typ relay");
  EXPECT_FALSE(r.phone);

  std::thread replyWithPair([&] {
    eventually([&] { return fake_->sent(ctl).size() >= 36; }, 5s);
    fake_->emitText(ctl, "mirrow:pair=a=candidate:4 1 UDP 1 100.64.1.1 5000 typ host");
  });
  auto third = c->route(3s);
  r = test::await(io_.get_executor(), std::move(third));
  replyWithPair.join();
  EXPECT_EQ(r.kind, ConnectionKind::overlay);
  EXPECT_EQ(r.phone, "a=candidate:4 1 UDP 1 100.64.1.1 5000 typ host");
}

TEST_F(PhoneEndpointTest, PingWaitsForItsOwnTokenOnly) {
  auto e = endpoint();
  auto c = dial(*e);
  const int ctl = control();
  std::thread echo([&] {
    eventually([&] { return fake_->sent(ctl).size() >= 36; }, 5s);
    std::string token = fake_->sent(ctl);
    fake_->emitText(ctl, "mirrow:pair=late");
    fake_->emitText(ctl, token + " ");
    std::this_thread::sleep_for(50ms);
    fake_->emitMessage(ctl, token);
  });
  auto probe = c->ping(5s);
  auto rtt = test::await(io_.get_executor(), std::move(probe));
  echo.join();
  EXPECT_GE(rtt, 50ms);

  auto silent = c->ping(200ms);
  try {
    test::await(io_.get_executor(), std::move(silent));
    ADD_FAILURE() << "no echo, yet the ping ended";
  } catch (const ConnectError& error) {
    EXPECT_EQ(error.kind(), ConnectError::Case::timeout);
  }

  fake_->refuseSends(ctl, true);
  auto refused = c->ping(5s);
  try {
    test::await(io_.get_executor(), std::move(refused));
    ADD_FAILURE() << "the token was refused, yet the ping ended";
  } catch (const ConnectError& error) {
    EXPECT_EQ(error.kind(), ConnectError::Case::closed);
  }
}

TEST_F(PhoneEndpointTest, LocalConnectionsOpenNumberedChannelsPerListenerAndEndWithClose) {
  auto e = endpoint();
  auto c = dial(*e);
  auto base = fake_->labels().size();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connectTo(c->port()));
    ASSERT_TRUE(eventually([&] { return fake_->labels().size() == base + i + 1; }, 10s));
  }
  fake_->failNextChannel(-3);
  held.push_back(connectTo(c->port()));
  ASSERT_TRUE(eventually([&] { return fake_->labels().size() == base + 3; }, 10s));
  held.push_back(connectTo(c->port()));
  ASSERT_TRUE(eventually([&] { return fake_->labels().size() == base + 4; }, 10s));
  auto labels = fake_->labels();
  EXPECT_EQ(std::vector<std::string>(labels.begin() + base, labels.end()),
            (std::vector<std::string>{"tcp-1", "tcp-2", "tcp-3", "tcp-4"}));
  // The refused one is closed on our side: its read sees the end.
  char byte;
  asio::error_code ec;
  held[2]->read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // A connection whose channel never opened sends nothing; once open, its bytes go.
  const int fourth = fake_->lastChannel();
  asio::write(*held[3], asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_->sent(fourth), "");
  EXPECT_EQ(c->pipeCount(), 3u);
  fake_->emitOpen(fourth);
  EXPECT_TRUE(eventually([&] { return fake_->sent(fourth) == "GET / HTTP/1.1\r\n\r\n"; }, 10s));
  fake_->emitClosed(fourth);
  EXPECT_TRUE(eventually([&] { return c->pipeCount() == 2; }, 10s));

  // Sites: one listener per site port, every channel labelled alike.
  uint16_t site = c->localPort(5173);
  EXPECT_EQ(c->localPort(5173), site);
  EXPECT_NE(site, c->port());
  auto s1 = connectTo(site);
  auto s2 = connectTo(site);
  ASSERT_TRUE(eventually([&] { return fake_->labels().size() == base + 6; }, 10s));
  EXPECT_EQ(fake_->labels().back(), "site:5173");
  EXPECT_EQ(fake_->labels()[base + 4], "site:5173");

  // A second dialled connection counts from 1 again.
  auto other = dial(*e);
  auto again = connectTo(other->port());
  ASSERT_TRUE(eventually([&] { return fake_->lastLabel() == "tcp-1"; }, 10s));

  const uint16_t api = c->port();
  c->close();
  c->close();  // harmless
  EXPECT_TRUE(fake_->peerClosed(c->peer()->pc()));
  auto refused = [&](uint16_t port) {
    asio::ip::tcp::socket s(client_);
    asio::error_code error;
    s.connect({asio::ip::address_v4::loopback(), port}, error);
    return error == asio::error::connection_refused;
  };
  EXPECT_TRUE(eventually([&] { return refused(api) && refused(site); }, 10s));
  try {
    c->localPort(8080);
    ADD_FAILURE() << "a closed connection opened a site";
  } catch (const ConnectError& error) {
    EXPECT_EQ(error.kind(), ConnectError::Case::closed);
  }
}
