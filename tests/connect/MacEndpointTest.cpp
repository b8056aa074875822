// The computer's end of the tunnel over the scripted back end and a scripted signaling service: the
// listen loop's back-off and reopening on an injected clock, the reconnect trigger, the envelope
// checks in their order, the answer, the peer states and the channel labels.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Date.hpp"
#include "connect/Candidates.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/MacEndpoint.hpp"
#include "connect/PairingProof.hpp"
#include "connect/PeerStore.hpp"
#include "connect/ReconnectTrigger.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingTestSupport.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeRtc.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using tarnwick::test::eventually;
using tarnwick::test::FakeRtc;
using K = EndpointEvent::Kind;
namespace fs = std::filesystem;

namespace {

const std::string kOfferedSdp =
    "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\n"
    "a=candidate:1 1 UDP 2122 192.168.1.30 40000 typ host\r\n"
    "a=candidate:2 1 UDP 2122 100.64.0.9 40001 typ host\r\n"
    "a=candidate:3 1 UDP 2122 fd7a:115c:a1e0::9 40002 typ host\r\n";
const std::string kRemote = "a=candidate:1 1 UDP 2122 192.168.1.20 50000 typ host";

// The scripted signaling service: how each listen goes, and what was sent.
struct Script {
  enum class Listen { failAtOnce, readyThenEnd, stayOpen };
  std::mutex lock;
  Listen mode = Listen::stayOpen;
  std::vector<double> listenedAt;  // the clock's monotonic time of each listen
  std::vector<std::shared_ptr<ListenStream::Queue>> queues;
  std::vector<Envelope> sent;
  std::shared_ptr<Clock> clock;
};

asio::awaitable<void> scriptSend(std::shared_ptr<Script> script, Envelope e) {
  std::lock_guard guard(script->lock);
  script->sent.push_back(std::move(e));
  co_return;
}

class MacEndpointTest : public ::testing::Test {
 protected:
  MacEndpointTest() {
    auto owned = std::make_unique<FakeRtc>();
    fake_ = owned.get();
    context_ = std::make_shared<RtcContext>(std::move(owned));
    script_->clock = clock_;
  }
  ~MacEndpointTest() override {
    if (endpoint_) test::await(io_.get_executor(), endpoint_->stop());
    endpoint_.reset();
    work_.reset();
    io_.stop();
    runner_.join();
    context_->stop();
  }

  MacEndpoint& make(std::shared_ptr<Clock> clock = nullptr, std::optional<fs::path> pins = std::nullopt) {
    MacEndpoint::Signaling s;
    auto script = script_;
    s.listen = [script](Executor consumer) {
      auto queue = std::make_shared<ListenStream::Queue>(consumer, CancelToken(), 5s);
      std::lock_guard guard(script->lock);
      script->listenedAt.push_back(script->clock->monotonic());
      script->queues.push_back(queue);
      if (script->mode == Script::Listen::failAtOnce) {
        queue->finish(std::make_exception_ptr(ConnectError::peerFailed("refused")));
      } else {
        queue->push({std::string(), Envelope::ready()});
        if (script->mode == Script::Listen::readyThenEnd) queue->finish(nullptr);
      }
      return ListenStream(queue);
    };
    s.send = [script](Envelope e) { return scriptSend(script, std::move(e)); };
    store_ = std::make_shared<PeerStore>(pins);
    MacEndpoint::Parts p;
    p.context = context_;
    p.identity = mac_;
    p.signaling = std::move(s);
    p.store = store_;
    p.iceServers = {"stun:127.0.0.1:3478"};
    p.forwardPort = forward_.local_endpoint().port();
    auto pairingCalls = pairingCalls_;
    auto good = goodCode_;
    auto macId = mac_->id();
    p.pairing = [pairingCalls, good, macId](std::string proof, std::string key, std::string nonce) {
      return checkProof(pairingCalls, *good, macId, std::move(proof), std::move(key), std::move(nonce));
    };
    p.io = io_.get_executor();
    p.clock = clock ? clock : Clock::system();
    endpoint_ = MacEndpoint::make(std::move(p));
    endpoint_->setOnEvent([this](const EndpointEvent& e) {
      std::lock_guard guard(eventLock_);
      events_.push_back(e);
    });
    return *endpoint_;
  }

  static asio::awaitable<bool> checkProof(std::shared_ptr<std::atomic<int>> calls, std::string code, std::string macId,
                                          std::string proof, std::string key, std::string nonce) {
    ++*calls;
    co_return pairingProof::checkCode(proof, code, key, macId, nonce);
  }

  std::vector<EndpointEvent> events() {
    std::lock_guard guard(eventLock_);
    return events_;
  }
  EndpointEvent lastEvent() {
    auto all = events();
    return all.empty() ? EndpointEvent{} : all.back();
  }
  size_t listens() {
    std::lock_guard guard(script_->lock);
    return script_->listenedAt.size();
  }
  std::vector<Envelope> sent() {
    std::lock_guard guard(script_->lock);
    return script_->sent;
  }

  Envelope offer(const DeviceIdentity& signer, bool withKey, std::optional<std::string> code,
                 Date at = Clock::system()->now(), std::string from = "") {
    std::string nonce = PhoneEndpoint::newId();
    std::optional<std::string> key;
    std::optional<std::string> proof;
    if (withKey) key = phone_->publicKey();
    if (code) proof = pairingProof::makeFromCode(*code, phone_->publicKey(), mac_->id(), nonce);
    auto e = Envelope::make(Envelope::Kind::offer, from.empty() ? phone_->id() : from, mac_->id(), "SESSION-1",
                            "v=0\r\n", key, proof, at, nonce);
    e.signature = signer.sign(e.signedBytes());
    return e;
  }
  Envelope plain(Envelope::Kind kind) {
    auto e = Envelope::make(kind, phone_->id(), mac_->id(), "SESSION-1", std::nullopt, std::nullopt, std::nullopt,
                            Clock::system()->now(), PhoneEndpoint::newId());
    e.signature = phone_->sign(e.signedBytes());
    return e;
  }

  // Handles one envelope to its end; an offer's peer gets its local description as it appears.
  void handle(Envelope e, std::string relayed = "") {
    if (relayed.empty()) relayed = e.from;
    const int before = fake_->lastPeer();
    auto f = test::start(io_.get_executor(), endpoint_->handle(relayed, std::move(e)));
    while (f.wait_for(5ms) != std::future_status::ready) {
      int pc = fake_->lastPeer();
      if (pc != before && pc != answered_) {
        answered_ = pc;
        fake_->setLocalDescription(pc, kOfferedSdp);
        fake_->emitGathering(pc, 2);
      }
    }
    f.get();
  }

  // Waits until the loop has asked for `n` listens; false when it did not within 5 s.
  bool listened(size_t n) {
    return eventually([&] { return listens() >= n; }, 5s);
  }

  FakeRtc* fake_;
  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<const DeviceIdentity> phone_ = test::connect::newIdentity();
  std::shared_ptr<const DeviceIdentity> mac_ = test::connect::newIdentity();
  std::shared_ptr<const DeviceIdentity> other_ = test::connect::newIdentity();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<std::atomic<int>> pairingCalls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> goodCode_ = std::make_shared<std::string>("brave-otter-42");
  std::shared_ptr<PeerStore> store_;
  std::mutex eventLock_;
  std::vector<EndpointEvent> events_;
  int answered_ = -1;
  test::TempHome home_;
  // Where "tcp" channels lead: a listener whose connections wait in its backlog.
  asio::io_context local_;
  asio::ip::tcp::acceptor forward_{local_, {asio::ip::address_v4::loopback(), 0}};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
  std::shared_ptr<MacEndpoint> endpoint_;
};

// --- the listen loop -----------------------------------------------------------------------------

class ListenLoop : public MacEndpointTest {
 protected:
  // Steps the clock a second at a time until the next listen; the seconds it took.
  int nextWait() {
    const size_t before = listens();
    for (int waited = 1; waited <= 60; ++waited) {
      if (!eventually([&] { return clock_->sleepers() == 1; }, 5s)) return -1;
      clock_->advance(1);
      if (eventually([&] { return listens() > before; }, 50ms)) return waited;
    }
    return -1;
  }
};

TEST_F(ListenLoop, FailuresBeforeTheMarkerBackOffUpToThirtySeconds) {
  script_->mode = Script::Listen::failAtOnce;
  make(clock_).start();
  ASSERT_TRUE(listened(1));
  std::vector<int> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(nextWait());
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
}

TEST_F(ListenLoop, AStreamThatWasReadyIsRetriedAfterOneSecondThenTwo) {
  script_->mode = Script::Listen::readyThenEnd;
  make(clock_).start();
  ASSERT_TRUE(listened(1));
  {
    std::lock_guard guard(script_->lock);
    script_->mode = Script::Listen::failAtOnce;
  }
  EXPECT_EQ(nextWait(), 1);
  EXPECT_EQ(nextWait(), 2);
}

TEST_F(ListenLoop, ReopeningDuringAStreamOrAWaitListensAtOnce) {
  make(clock_).start();
  ASSERT_TRUE(listened(1));
  // An open stream is dropped and a new one opened without any time passing.
  endpoint_->reopenListen();
  ASSERT_TRUE(listened(2));
  EXPECT_TRUE(script_->queues[0]->token().cancelled());
  {
    std::lock_guard guard(script_->lock);
    script_->mode = Script::Listen::failAtOnce;
  }
  endpoint_->reopenListen();
  ASSERT_TRUE(listened(3));
  for (int expected : {1, 2, 4, 8}) ASSERT_EQ(nextWait(), expected);
  // Now in the 16-second wait: a reopen ends it at once and resets the back-off.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }, 5s));
  const size_t before = listens();
  endpoint_->reopenListen();
  ASSERT_TRUE(listened(before + 1));
  EXPECT_EQ(nextWait(), 1);
}

TEST_F(ListenLoop, StopEndsTheLoopAndItsStream) {
  make(clock_).start();
  ASSERT_TRUE(listened(1));
  test::await(io_.get_executor(), endpoint_->stop());
  EXPECT_TRUE(script_->queues[0]->token().cancelled());
  EXPECT_EQ(endpoint_->reconnect().waiting(), 0u);
  endpoint_->reopenListen();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listens(), 1u);
}

// --- the reconnect trigger -------------------------------------------------------------------------

TEST(ReconnectTriggerTest, EachWaiterIsWokenOnceAndACancelledOneNeverWaits) {
  asio::io_context io;
  ReconnectTrigger trigger;
  // A generation that already moved answers at once.
  trigger.signal();
  EXPECT_TRUE(test::await(io, trigger.wait(0)));

  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(test::start(io.get_executor(), trigger.wait(1)));
  io.restart();
  io.poll();
  EXPECT_EQ(trigger.waiting(), 3u);
  trigger.signal();
  io.restart();
  io.poll();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_EQ(trigger.waiting(), 0u);

  // Cancelled while stored: woken with false and taken out.
  asio::cancellation_signal stored;
  std::optional<bool> storedResult;
  asio::co_spawn(io, trigger.wait(2),
                 asio::bind_cancellation_slot(stored.slot(), [&](std::exception_ptr, bool r) { storedResult = r; }));
  io.restart();
  io.poll();
  EXPECT_EQ(trigger.waiting(), 1u);
  stored.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(storedResult, false);
  EXPECT_EQ(trigger.waiting(), 0u);

  // Cancelled before it was stored: it never waits.
  asio::cancellation_signal early;
  std::optional<bool> earlyResult;
  asio::co_spawn(io, trigger.wait(2),
                 asio::bind_cancellation_slot(early.slot(), [&](std::exception_ptr, bool r) { earlyResult = r; }));
  early.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(earlyResult, false);
  EXPECT_EQ(trigger.waiting(), 0u);
}

// --- envelopes -----------------------------------------------------------------------------------

TEST_F(MacEndpointTest, EnvelopesFromPhonesWithoutAPinnedKey) {
  make();
  struct Case {
    const char* name;
    std::function<void()> send;
    EndpointEvent expected;
    int pairingCalls;
  };
  const std::string p = phone_->id();
  const Case cases[] = {
      {"relayed as another device",
       [&] { handle(offer(*phone_, true, *goodCode_), other_->id()); },
       {K::rejected, p, "sender mismatch"},
       0},
      {"a bye", [&] { handle(plain(Envelope::Kind::bye)); }, {K::rejected, p, "not paired"}, 0},
      {"an answer", [&] { handle(plain(Envelope::Kind::answer)); }, {K::rejected, p, "not paired"}, 0},
      {"an offer without a key",
       [&] { handle(offer(*phone_, false, std::nullopt)); },
       {K::rejected, p, "not paired"},
       0},
      {"a key of another id",
       [&] { handle(offer(*other_, true, *goodCode_, Clock::system()->now(), other_->id())); },
       {K::rejected, other_->id(), "not paired"},
       0},
      {"badly signed, right proof",
       [&] { handle(offer(*other_, true, *goodCode_)); },
       {K::rejected, p, "badSignature"},
       0},
      {"stale, right proof",
       [&] { handle(offer(*phone_, true, *goodCode_, Clock::system()->now().addingSeconds(-61))); },
       {K::rejected, p, "stale"},
       0},
      {"a wrong proof",
       [&] { handle(offer(*phone_, true, std::string("wrong-code-11"))); },
       {K::rejected, p, "not paired"},
       1},
      {"a key without a proof and no account test",
       [&] { handle(offer(*phone_, true, std::nullopt)); },
       {K::rejected, p, "not paired"},
       1},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(lastEvent(), c.expected) << c.name;
    EXPECT_EQ(pairingCalls_->load(), c.pairingCalls) << c.name;
  }
  EXPECT_TRUE(store_->all().empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fake_->lastPeer(), -1) << "no peer for a refused envelope";

  // A replayed offer is refused by its nonce even when its proof is right.
  auto right = offer(*phone_, true, *goodCode_);
  handle(right);
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::paired, p, ""}));
  handle(right);
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::rejected, p, "replayed"}));
}

TEST_F(MacEndpointTest, AProvenPhoneIsPinnedAndAnsweredSigned) {
  make();
  handle(offer(*phone_, true, *goodCode_));
  auto pinned = store_->all();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].id, phone_->id());
  EXPECT_EQ(pinned[0].name, "iPhone");
  EXPECT_EQ(pinned[0].phoneID, std::nullopt);
  EXPECT_EQ(events(), (std::vector<EndpointEvent>{{K::paired, phone_->id(), ""}}));

  auto answers = sent();
  ASSERT_EQ(answers.size(), 1u);
  const Envelope& a = answers[0];
  EXPECT_EQ(a.kind, Envelope::Kind::answer);
  EXPECT_EQ(a.from, mac_->id());
  EXPECT_EQ(a.to, phone_->id());
  EXPECT_EQ(a.session, "SESSION-1");
  EXPECT_EQ(a.nonce.size(), 36u);
  EXPECT_EQ(a.nonce.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ(a.publicKey, std::nullopt);
  EXPECT_EQ(a.proof, std::nullopt);
  EXPECT_EQ(a.sdp, candidates::removingOverlay(kOfferedSdp));
  EXPECT_EQ(a.sdp->find("100.64.0.9"), std::string::npos);
  EXPECT_EQ(a.sdp->find("fd7a:"), std::string::npos);
  EXPECT_TRUE(DeviceIdentity::verify(a.signature, a.signedBytes(), mac_->publicKey()));
  EXPECT_EQ(fake_->remoteDescription(fake_->lastPeer()), "v=0\r\n");
  EXPECT_EQ(fake_->lastConfiguration().iceServers, (std::vector<std::string>{"stun:127.0.0.1:3478"}));

  // Pinned now: it redials without a proof, and a key it carries changes nothing.
  handle(offer(*phone_, false, std::nullopt));
  EXPECT_EQ(sent().size(), 2u);
  handle(offer(*other_, true, *goodCode_));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::rejected, phone_->id(), "badSignature"}));
  handle(plain(Envelope::Kind::answer));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::rejected, phone_->id(), "unexpected answer"}));
}

TEST_F(MacEndpointTest, APairingThatCannotBeSavedIsNotAnswered) {
  fs::create_directories(home_.state() / "connect-peers.json");
  make(nullptr, home_.state() / "connect-peers.json");
  handle(offer(*phone_, true, *goodCode_));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::failed, phone_->id(), "could not save pairing"}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(MacEndpointTest, AFailedAnswerIsAnEvent) {
  make();
  fake_->rejectRemoteDescriptions(true);
  handle(offer(*phone_, true, *goodCode_));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::failed, phone_->id(), "peerFailed(\"remote description rejected\")"}));
  fake_->rejectRemoteDescriptions(false);
  fake_->failNextCreate(-3);
  handle(offer(*phone_, false, std::nullopt));
  EXPECT_EQ(lastEvent().kind, K::failed);
  EXPECT_NE(lastEvent().detail.find("could not create the peer connection"), std::string::npos);
}

// --- peers and channels --------------------------------------------------------------------------

TEST_F(MacEndpointTest, StatesOfTheCurrentAndOfAReplacedPeer) {
  make();
  handle(offer(*phone_, true, *goodCode_));
  const int first = fake_->lastPeer();
  fake_->emitState(first, 2);
  ASSERT_TRUE(eventually([&] { return lastEvent().kind == K::connected; }, 5s));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::connected, phone_->id(), "unknown \u00B7 phone seen at ?"}));

  // A second offer replaces the first peer, whose late failure is not the phone's current one.
  handle(offer(*phone_, false, std::nullopt));
  const int second = fake_->lastPeer();
  ASSERT_NE(first, second);
  EXPECT_TRUE(fake_->everClosed(first));
  fake_->setSelectedPair(second,
                         std::make_pair(std::string("a=candidate:9 1 UDP 1 192.168.1.30 40000 typ host"), kRemote));
  fake_->emitState(second, 2);
  ASSERT_TRUE(eventually([&] { return lastEvent().detail.starts_with("direct"); }, 5s));
  EXPECT_EQ(lastEvent(),
            (EndpointEvent{K::connected, phone_->id(), "direct \u00B7 phone seen at host IPv4 192.168.x.x"}));
  EXPECT_EQ(endpoint_->connection(phone_->id())->pc(), second);

  // A bye ends the current peer.
  handle(plain(Envelope::Kind::bye));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::closed, phone_->id(), ""}));
  EXPECT_EQ(endpoint_->connection(phone_->id()), nullptr);
  EXPECT_TRUE(fake_->everClosed(second));
}

TEST_F(MacEndpointTest, AReplacedPeersLateFailureIsNotTheCurrentOne) {
  make();
  handle(offer(*phone_, true, *goodCode_));
  const int first = fake_->lastPeer();
  // Still alive elsewhere (as a channel's pipe might keep it) when its failure comes late.
  std::shared_ptr<Peer> held = endpoint_->connection(phone_->id());
  ASSERT_NE(held, nullptr);
  handle(offer(*phone_, false, std::nullopt));
  const int second = fake_->lastPeer();
  fake_->emitState(second, 2);
  ASSERT_TRUE(eventually([&] { return lastEvent().kind == K::connected; }, 5s));
  EXPECT_TRUE(lastEvent().current);
  fake_->emitState(first, 4);
  ASSERT_TRUE(eventually([&] { return lastEvent().kind == K::failed; }, 5s));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::failed, phone_->id(), "", false}));
  EXPECT_EQ(endpoint_->connection(phone_->id())->pc(), second);
  fake_->emitState(second, 5);
  ASSERT_TRUE(eventually([&] { return lastEvent().kind == K::closed; }, 5s));
  EXPECT_EQ(lastEvent(), (EndpointEvent{K::closed, phone_->id(), "", true}));
  EXPECT_EQ(endpoint_->connection(phone_->id()), nullptr);
}

TEST_F(MacEndpointTest, ChannelsAreServedByTheirLabel) {
  asio::ip::tcp::acceptor site(local_, {asio::ip::address_v4::loopback(), 0});
  const uint16_t sitePort = site.local_endpoint().port();
  make();
  endpoint_->setAllowSitePort([sitePort](uint16_t port) { return port == sitePort; });
  handle(offer(*phone_, true, *goodCode_));
  const int pc = fake_->lastPeer();
  struct Case {
    std::string label;
    bool served;
  };
  const std::vector<Case> cases = {
      {"tcp-7", true},
      {"tcp", true},
      {"tcpx", true},
      {"TCP-7", false},
      {"Tcp", false},
      {"ssh", false},
      {"site:", false},
      {"site:abc", false},
      {"site:70000", false},
      {"site:" + std::to_string(forward_.local_endpoint().port()), false},
      {"site:5173", false},
      {"site:" + std::to_string(sitePort), true},
      {"site:0" + std::to_string(sitePort), false},
      {"tcp-" + std::string(251, 'x'), true},
  };
  size_t pipes = 0;
  for (const auto& c : cases) {
    int dc = fake_->openRemoteChannel(pc, c.label);
    fake_->sync();
    if (c.served) ++pipes;
    // A refused channel is closed, and then let go of (its handle deleted).
    auto refused = [&] { return fake_->closed(dc) || fake_->deletedChannels().count(dc) == 1; };
    ASSERT_TRUE(eventually([&] { return c.served ? endpoint_->pipeCount() == pipes : refused(); }, 5s)) << c.label;
    if (c.served) EXPECT_FALSE(refused()) << c.label;
  }
  // The echo channels, and the probe on "ctl" only.
  int ctl = fake_->openRemoteChannel(pc, "ctl");
  int echo = fake_->openRemoteChannel(pc, "echo");
  fake_->emitOpen(ctl);
  fake_->emitOpen(echo);
  fake_->emitMessage(ctl, "mirrow:pair?");
  ASSERT_TRUE(eventually([&] { return fake_->sent(ctl) == "mirrow:pair="; }, 5s)) << fake_->sent(ctl);
  fake_->setSelectedPair(pc, std::make_pair(std::string("a=candidate:9 1 UDP 1 192.168.1.30 40000 typ host"), kRemote));
  fake_->emitMessage(ctl, "mirrow:pair?");
  ASSERT_TRUE(eventually([&] { return fake_->sent(ctl) == "mirrow:pair=mirrow:pair=" + kRemote; }, 5s));
  fake_->emitMessage(ctl, "mirrow:pair? ");
  fake_->emitMessage(echo, "mirrow:pair?");
  ASSERT_TRUE(eventually([&] { return fake_->sent(echo) == "mirrow:pair?"; }, 5s));
  ASSERT_TRUE(eventually([&] { return fake_->sent(ctl).ends_with(kRemote + "mirrow:pair? "); }, 5s));
  // A channel's close drops its pipe; a revoke forgets the key and closes the peer.
  int tcp = fake_->openRemoteChannel(pc, "tcp-9");
  ASSERT_TRUE(eventually([&] { return endpoint_->pipeCount() == pipes + 1; }, 5s));
  fake_->emitClosed(tcp);
  ASSERT_TRUE(eventually([&] { return endpoint_->pipeCount() == pipes; }, 5s));
  endpoint_->revoke(phone_->id());
  EXPECT_EQ(store_->key(phone_->id()), std::nullopt);
  EXPECT_EQ(endpoint_->connection(phone_->id()), nullptr);
  EXPECT_TRUE(fake_->everClosed(pc));
}

TEST_F(MacEndpointTest, ARevokeThatCannotBeSavedKeepsThePeer) {
  fs::path pins = home_.state() / "connect-peers.json";
  make(nullptr, pins);
  handle(offer(*phone_, true, *goodCode_));
  ASSERT_EQ(store_->all().size(), 1u);
  fs::remove(pins);
  fs::create_directories(pins);
  EXPECT_ANY_THROW(endpoint_->revoke(phone_->id()));
  EXPECT_NE(endpoint_->connection(phone_->id()), nullptr);
}

}  // namespace
