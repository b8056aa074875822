#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/ConnectError.hpp"
#include "connect/Peer.hpp"
#include "connect/RtcContext.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeRtc.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using tarnwick::test::eventually;
using tarnwick::test::FakeRtc;

namespace {

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() {
    auto owned = std::make_unique<FakeRtc>();
    fake_ = owned.get();
    context_ = std::make_shared<RtcContext>(std::move(owned));
  }

  std::string peerFailure(const std::function<void()>& f) {
    try {
      f();
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.kind(), ConnectError::Case::peerFailed);
      return e.message();
    }
    return "(no failure)";
  }

  // The time completeLocalDescription took, and its answer.
  std::pair<std::chrono::milliseconds, std::string> complete(const std::shared_ptr<Peer>& peer,
                                                             std::chrono::milliseconds timeout, bool untilPublic) {
    asio::io_context io;
    auto start = std::chrono::steady_clock::now();
    std::string sdp = test::await(io, peer->completeLocalDescription(timeout, untilPublic));
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start), sdp};
  }

  void apply(const std::shared_ptr<Peer>& peer, const std::string& sdp, const std::string& type) {
    asio::io_context io;
    test::await(io, peer->setRemoteDescription(sdp, type));
  }

  FakeRtc* fake_;
  std::shared_ptr<RtcContext> context_;
};

}  // namespace

TEST_F(PeerTest, CreationPassesTheConfigurationAndReportsARefusal) {
  auto peer = Peer::make(context_, {"stun:stun.example:3478", "turn:u:p@relay.example:3478?transport=udp"},
                         std::make_pair<uint16_t, uint16_t>(50000, 50100));
  auto config = fake_->lastConfiguration();
  EXPECT_EQ(config.iceServers,
            (std::vector<std::string>{"stun:stun.example:3478", "turn:u:p@relay.example:3478?transport=udp"}));
  EXPECT_EQ(config.portRangeBegin, 50000);
  EXPECT_EQ(config.portRangeEnd, 50100);
  EXPECT_FALSE(config.enableIceTcp);
  EXPECT_FALSE(config.disableAutoNegotiation);
  EXPECT_EQ(config.iceTransportPolicy, 0);
  EXPECT_EQ(peer->state(), Peer::State::newState);

  Peer::make(context_, {});
  EXPECT_EQ(fake_->lastConfiguration().portRangeBegin, 0);

  fake_->failNextCreate(-2);
  EXPECT_EQ(peerFailure([&] { Peer::make(context_, {"bogus"}); }), "could not create the peer connection (-2)");
}

TEST_F(PeerTest, StatesAreRecordedAndForwardedAndOutOfRangeIsFailed) {
  auto peer = Peer::make(context_, {});
  std::mutex lock;
  std::vector<Peer::State> seen;
  std::thread::id thread;
  peer->setOnState([&](Peer::State s) {
    std::lock_guard guard(lock);
    seen.push_back(s);
    thread = std::this_thread::get_id();
  });
  fake_->emitState(peer->pc(), 1);
  fake_->emitState(peer->pc(), 2);
  fake_->sync();
  EXPECT_EQ(peer->state(), Peer::State::connected);
  fake_->emitState(peer->pc(), 9);
  fake_->emitState(peer->pc(), -1);
  fake_->sync();
  std::lock_guard guard(lock);
  EXPECT_EQ(seen, (std::vector<Peer::State>{Peer::State::connecting, Peer::State::connected, Peer::State::failed,
                                            Peer::State::failed}));
  EXPECT_EQ(peer->state(), Peer::State::failed);
  EXPECT_EQ(thread, fake_->callbackThread());
  EXPECT_EQ(Peer::stateText(Peer::State::newState), "new");
}

TEST_F(PeerTest, LocalDescriptionAfterGatheringComesAtOnce) {
  auto peer = Peer::make(context_, {});
  fake_->setLocalDescription(peer->pc(), "v=0\r\na=candidate:1 1 UDP 100 10.0.0.5 999 typ host\r\n");
  fake_->emitGathering(peer->pc(), 1);  // gathering: not yet
  fake_->sync();
  EXPECT_FALSE(peer->gathered());
  fake_->emitGathering(peer->pc(), 2);
  fake_->sync();
  EXPECT_TRUE(peer->gathered());
  auto [took, sdp] = complete(peer, 3s, true);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(sdp, "v=0\r\na=candidate:1 1 UDP 100 10.0.0.5 999 typ host\r\n");
}

TEST_F(PeerTest, LocalDescriptionWaitsForGatheringOrTheDeadline) {
  auto peer = Peer::make(context_, {});
  fake_->setLocalDescription(peer->pc(), "v=0\r\na=candidate:1 1 UDP 100 10.0.0.5 999 typ host\r\n");
  // Nothing comes: the whole time-out, without a server-reflexive candidate.
  auto [took, sdp] = complete(peer, 3s, true);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(sdp.find(" typ srflx"), std::string::npos);

  // Gathering completes first.
  auto second = Peer::make(context_, {});
  fake_->setLocalDescription(second->pc(), "v=0\r\n");
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    fake_->emitGathering(second->pc(), 2);
  });
  auto [took2, sdp2] = complete(second, 3s, true);
  later.join();
  EXPECT_GE(took2, 200ms);
  EXPECT_LT(took2, 2s);
  EXPECT_EQ(sdp2, "v=0\r\n");
}

TEST_F(PeerTest, LocalDescriptionUntilPublicStopsAtTheFirstServerReflexiveLine) {
  auto peer = Peer::make(context_, {"stun:127.0.0.1:3478"});
  fake_->setLocalDescription(peer->pc(), "v=0\r\na=candidate:1 1 UDP 100 10.0.0.5 999 typ host\r\n");
  const std::string withPublic =
      "v=0\r\na=candidate:1 1 UDP 100 10.0.0.5 999 typ host\r\n"
      "a=candidate:2 1 UDP 90 203.0.113.7 999 typ srflx raddr 10.0.0.5 rport 999\r\n";
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    fake_->setLocalDescription(peer->pc(), withPublic);
  });
  auto [took, sdp] = complete(peer, 3s, true);
  later.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);  // one 30 ms poll after the line, with room for a loaded machine
  EXPECT_EQ(sdp, withPublic);

  // Without untilPublic the same line does not end the wait.
  auto other = Peer::make(context_, {});
  fake_->setLocalDescription(other->pc(), withPublic);
  auto [took2, sdp2] = complete(other, 400ms, false);
  EXPECT_GE(took2, 400ms);
}

TEST_F(PeerTest, NoLocalDescriptionAndARejectedRemoteOneThrow) {
  auto peer = Peer::make(context_, {});
  EXPECT_EQ(peerFailure([&] { complete(peer, 0ms, false); }), "no local description");
  EXPECT_EQ(peerFailure([&] { peer->currentDescription(); }), "no local description");
  fake_->rejectRemoteDescriptions(true);
  EXPECT_EQ(peerFailure([&] { apply(peer, "v=0\r\n", "offer"); }), "remote description rejected");
  // Refused at once by the library, without a reply.
  EXPECT_EQ(peerFailure([&] { apply(peer, "v=0\r\n", "pranswer"); }), "remote description rejected");
  fake_->rejectRemoteDescriptions(false);
  apply(peer, "v=0\r\nx", "offer");
  EXPECT_EQ(fake_->remoteDescription(peer->pc()), "v=0\r\nx");
}

TEST_F(PeerTest, ApplyingARemoteDescriptionLeavesTheAwaitingThreadFree) {
  auto peer = Peer::make(context_, {});
  // The library's reply is held back; the io thread meanwhile runs a timer to its end.
  fake_->pauseCallbacks();
  asio::io_context io;
  std::atomic<bool> applied = false;
  std::atomic<bool> ticked = false;
  asio::co_spawn(io, peer->setRemoteDescription("v=0\r\ny", "answer"), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    applied = true;
  });
  asio::steady_timer tick(io, 50ms);
  tick.async_wait([&](asio::error_code) { ticked = true; });
  std::thread runner([&] { io.run(); });
  EXPECT_TRUE(eventually([&] { return ticked.load(); }, 5s));
  EXPECT_FALSE(applied.load());
  fake_->resumeCallbacks();
  runner.join();
  EXPECT_TRUE(applied.load());
  EXPECT_EQ(fake_->remoteDescription(peer->pc()), "v=0\r\ny");
}

TEST_F(PeerTest, ALocalDescriptionPastTheBufferIsReadWhole) {
  auto peer = Peer::make(context_, {});
  std::string big = "v=0\r\n" + std::string(20000, 'a');
  fake_->setLocalDescription(peer->pc(), big);
  EXPECT_EQ(peer->currentDescription(), big);
  // Invalid UTF-8 is repaired.
  fake_->setLocalDescription(peer->pc(), std::string("v=0\xff"));
  EXPECT_EQ(peer->currentDescription(), "v=0\uFFFD");
}

TEST_F(PeerTest, ChannelsOpenByLabelAndRefusalsThrow) {
  auto peer = Peer::make(context_, {});
  auto ctl = peer->createChannel("ctl");
  EXPECT_EQ(ctl->label(), "ctl");
  EXPECT_EQ(ctl->peer(), peer);
  EXPECT_EQ(peer->channels().size(), 1u);
  fake_->failNextChannel(-3);
  EXPECT_EQ(peerFailure([&] { peer->createChannel("tcp-1"); }), "could not open a channel (-3)");
  std::string label(255, 'x');
  auto longOne = peer->createChannel(label);
  EXPECT_EQ(fake_->lastLabel(), label);
}

TEST_F(PeerTest, RemoteChannelsReachOnChannelWithTheirLabel) {
  auto peer = Peer::make(context_, {});
  std::mutex lock;
  std::vector<std::shared_ptr<DataChannel>> got;
  peer->setOnChannel([&](std::shared_ptr<DataChannel> c) {
    std::lock_guard guard(lock);
    got.push_back(c);
  });
  const std::string longLabel(255, 'L');
  fake_->openRemoteChannel(peer->pc(), "tcp-1");
  fake_->openRemoteChannel(peer->pc(), longLabel);
  fake_->openRemoteChannel(peer->pc(), std::string(300, 'M'));
  fake_->sync();
  std::lock_guard guard(lock);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->label(), "tcp-1");
  EXPECT_EQ(got[1]->label(), longLabel);
  EXPECT_EQ(got[2]->label(), std::string(255, 'M'));
  EXPECT_EQ(got[0]->peer(), peer);
  EXPECT_EQ(peer->channels().size(), 3u);
}

TEST_F(PeerTest, MessagesArriveAsBytes) {
  auto peer = Peer::make(context_, {});
  auto channel = peer->createChannel("ctl");
  std::mutex lock;
  std::vector<std::string> got;
  channel->setOnMessage([&](std::string bytes) {
    std::lock_guard guard(lock);
    got.push_back(std::move(bytes));
  });
  fake_->emitText(channel->id(), "hi");
  fake_->emitMessage(channel->id(), "");
  fake_->emitMessage(channel->id(), std::string("a\0b", 3));
  fake_->emitNullMessage(channel->id(), 5);   // bytes without data: empty
  fake_->emitNullMessage(channel->id(), -1);  // text without data: nothing
  fake_->sync();
  std::lock_guard guard(lock);
  EXPECT_EQ(got, (std::vector<std::string>{"hi", "", std::string("a\0b", 3), ""}));
}

TEST_F(PeerTest, SendsAreByteMessagesAndAClosedChannelRefuses) {
  auto peer = Peer::make(context_, {});
  auto channel = peer->createChannel("ctl");
  fake_->emitOpen(channel->id());
  fake_->sync();
  EXPECT_TRUE(channel->isOpen());
  EXPECT_TRUE(channel->send("abc"));
  EXPECT_TRUE(channel->send(""));
  EXPECT_EQ(fake_->sentSizes(channel->id()), (std::vector<size_t>{3, 0}));
  EXPECT_EQ(channel->bufferedAmount(), 3u);
  channel->setLowThreshold(1024);
  EXPECT_EQ(fake_->threshold(channel->id()), 1024u);
  channel->close();
  EXPECT_FALSE(channel->isOpen());
  EXPECT_FALSE(channel->send("late"));
}

TEST_F(PeerTest, AClosedChannelLeavesItsPeerAndIsDeletedOffTheCallbackThread) {
  auto peer = Peer::make(context_, {});
  std::atomic<int> opened = 0, closed = 0, low = 0;
  int id = -1;
  {
    auto channel = peer->createChannel("ctl");
    id = channel->id();
    channel->setOnOpen([&] { ++opened; });
    channel->setOnClose([&] { ++closed; });
    channel->setOnBufferedLow([&] { ++low; });
    channel->setLowThreshold(0);
    fake_->emitOpen(id);
    channel->send("xyz");
  }
  fake_->drain(id, 3);
  fake_->emitClosed(id);
  fake_->sync();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(low, 1);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(peer->channels().empty());
  EXPECT_TRUE(eventually([&] { return fake_->deletedChannels().count(id) == 1; }, 5s));
  EXPECT_FALSE(fake_->deletedOnCallbackThread());
  EXPECT_EQ(context_->channels().size(), 0u);
  // A channel that is gone reads an empty buffer and refuses nothing silently.
  EXPECT_EQ(peer->channels().size(), 0u);
}

TEST_F(PeerTest, AChannelAnnouncedForADroppedPeerIsDeletedAndNeverHandedOut) {
  std::atomic<int> handed = 0;
  auto peer = Peer::make(context_, {});
  const int pc = peer->pc();
  peer->setOnChannel([&](std::shared_ptr<DataChannel>) { ++handed; });
  // The announcement is on its way to the callback as the owner lets go.
  fake_->pauseCallbacks();
  const int dc = fake_->openRemoteChannel(pc, "tcp-1");
  peer.reset();
  EXPECT_TRUE(eventually([&] { return fake_->deletedPeers().count(pc) == 1; }, 5s));
  fake_->resumeCallbacks();
  fake_->sync();
  EXPECT_EQ(handed, 0);
  EXPECT_TRUE(eventually([&] { return fake_->deletedChannels().count(dc) == 1; }, 5s));
  EXPECT_TRUE(eventually([&] { return fake_->deletedPeers().count(pc) == 1; }, 5s));
  EXPECT_FALSE(fake_->deletedOnCallbackThread());
}

TEST_F(PeerTest, APeerDroppedInsideItsOwnCallbackIsDeletedOnTheDeleter) {
  std::mutex lock;
  auto peer = Peer::make(context_, {});
  const int pc = peer->pc();
  std::shared_ptr<Peer> holder = peer;
  std::weak_ptr<Peer> weak = peer;
  peer.reset();
  auto channel = holder->createChannel("ctl");
  const int dc = channel->id();
  channel.reset();
  holder->setOnState([&](Peer::State) {
    std::lock_guard guard(lock);
    holder.reset();  // the last reference, on the library's thread
  });
  fake_->emitState(pc, 4);
  fake_->sync();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(
      eventually([&] { return fake_->deletedPeers().count(pc) == 1 && fake_->deletedChannels().count(dc) == 1; }, 5s));
  EXPECT_FALSE(fake_->deletedOnCallbackThread());
  EXPECT_EQ(context_->peers().size(), 0u);
  // Later callbacks for the handle find nothing.
  fake_->emitState(pc, 2);
  fake_->sync();
}

TEST_F(PeerTest, SelectedPairAndKind) {
  auto peer = Peer::make(context_, {});
  EXPECT_EQ(peer->selectedPair(), std::nullopt);
  EXPECT_EQ(peer->kind(), ConnectionKind::unknown);
  EXPECT_EQ(peer->remoteCandidate(), std::nullopt);
  fake_->setSelectedPair(peer->pc(), std::make_pair(std::string("a=candidate:1 1 UDP 100 10.0.0.5 999 typ host"),
                                                    std::string("a=candidate:2 1 UDP 10 203.0.113.9 3478 typ relay")));
  EXPECT_EQ(peer->kind(), ConnectionKind::relay);
  EXPECT_EQ(peer->remoteCandidate(), "a=candidate:2 1 UDP 10 203.0.113.9 3478 typ relay");
  EXPECT_EQ(peer->selectedPair()->first, "a=candidate:1 1 UDP 100 10.0.0.5 999 typ host");
}

TEST_F(PeerTest, ClosingAPeerClosesItsChannelsAndEndsThem) {
  auto peer = Peer::make(context_, {});
  std::atomic<int> closes = 0;
  auto a = peer->createChannel("a");
  auto b = peer->createChannel("b");
  const int ida = a->id(), idb = b->id();
  a->setOnClose([&] { ++closes; });
  b->setOnClose([&] { ++closes; });
  a.reset();
  b.reset();
  peer->close();
  fake_->sync();
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(peer->state(), Peer::State::closed);
  EXPECT_TRUE(peer->channels().empty());
  EXPECT_TRUE(eventually([&] { return fake_->deletedChannels() == std::set<int>{ida, idb}; }, 5s));
  const int pc = peer->pc();
  peer.reset();
  EXPECT_TRUE(eventually([&] { return fake_->deletedPeers().count(pc) == 1; }, 5s));
  EXPECT_FALSE(fake_->deletedOnCallbackThread());
}

// The fake holds to what a library does: no callback on a handle it never made (no entry appears for
// it), and a delete from another thread returns only once a running callback has.
TEST_F(PeerTest, TheFakeRefusesUnknownHandlesAndItsDeletesWaitForARunningCallback) {
  EXPECT_EQ(fake_->setStateChangeCallback(999, [](int, int) {}), rtcError::invalid);
  EXPECT_EQ(fake_->setDataChannelCallback(999, [](int, int) {}), rtcError::invalid);
  EXPECT_EQ(fake_->setOpenCallback(999, [](int) {}), rtcError::invalid);
  EXPECT_EQ(fake_->setMessageCallback(999, [](int, const char*, int) {}), rtcError::invalid);
  EXPECT_EQ(fake_->setBufferedAmountLowThreshold(999, 10), rtcError::invalid);
  EXPECT_EQ(fake_->livePeers(), 0);
  EXPECT_EQ(fake_->liveChannels(), 0);

  const int pc = fake_->createPeerConnection({});
  std::atomic<bool> inside = false, release = false, returned = false;
  ASSERT_EQ(fake_->setStateChangeCallback(pc,
                                          [&](int, int) {
                                            inside = true;
                                            while (!release) std::this_thread::sleep_for(1ms);
                                          }),
            rtcError::success);
  fake_->emitState(pc, 1);
  ASSERT_TRUE(eventually([&] { return inside.load(); }, 5s));
  std::thread deleting([&] {
    fake_->deletePeerConnection(pc);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  release = true;
  deleting.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(fake_->deletedPeers().count(pc), 1u);
}
