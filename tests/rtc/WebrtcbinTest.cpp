// Our webrtcbin peer against the phones' WebRTC stacks from npm, both directions, in the private
// network namespace that tests/rtc/netns makes for this program (loopback only).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "connect/ConnectError.hpp"
#include "connect/GstRtc.hpp"
#include "connect/Peer.hpp"
#include "connect/RtcContext.hpp"
#include "http/Target.hpp"
#include "rtc/NodePhone.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using RtcJson = nlohmann::json;
using tarnwick::test::eventually;
using tarnwick::test::NodePhone;

namespace {

// What our side saw, filled from the library's threads.
struct WebrtcbinSeen {
  std::mutex lock;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::string received;
  std::atomic<int> lows = 0;
  std::atomic<int> closes = 0;
  std::atomic<int> opens = 0;

  std::string text() {
    std::lock_guard guard(lock);
    return received;
  }
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard guard(lock);
    for (auto& c : channels)
      if (c->label() == label) return c;
    return nullptr;
  }
};

class WebrtcbinTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto rtc = makeGstRtc(&why);
    ASSERT_TRUE(rtc) << why;
    context_ = std::make_shared<RtcContext>(std::move(rtc));
    phone_ = std::make_unique<NodePhone>(GetParam());
  }
  void TearDown() override {
    phone_.reset();
    peer_.reset();
    // What an owner does: end the callbacks and the frees on its own thread before letting go.
    if (context_) context_->stop();
    std::weak_ptr<RtcContext> weak = context_;
    seen_.reset();
    context_.reset();
    // Nothing of the test keeps the back end, so its real end ran.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 10s));
  }

  void watch(const std::shared_ptr<DataChannel>& c) {
    // Weakly: the record holds the channels, so a strong capture would keep every back end alive.
    std::weak_ptr<WebrtcbinSeen> weak = seen_;
    c->setOnMessage([weak](std::string bytes) {
      if (auto seen = weak.lock()) {
        std::lock_guard guard(seen->lock);
        seen->received += bytes;
      }
    });
    c->setOnBufferedLow([weak] {
      if (auto seen = weak.lock()) ++seen->lows;
    });
    c->setOnClose([weak] {
      if (auto seen = weak.lock()) ++seen->closes;
    });
    c->setOnOpen([weak] {
      if (auto seen = weak.lock()) ++seen->opens;
    });
    std::lock_guard guard(seen_->lock);
    seen_->channels.push_back(c);
  }

  std::string complete(bool untilPublic) {
    asio::io_context io;
    return test::await(io, peer_->completeLocalDescription(3s, untilPublic));
  }
  static void apply(const std::shared_ptr<Peer>& peer, const std::string& sdp, const std::string& type) {
    asio::io_context io;
    test::await(io, peer->setRemoteDescription(sdp, type));
  }

  // The phone offers, we answer: the tunnel's own direction.
  void phoneOffers() {
    peer_ = Peer::make(context_, {});
    std::weak_ptr<Peer> weak = peer_;
    peer_->setOnChannel([this](std::shared_ptr<DataChannel> c) {
      if (c->label() == "refused") {
        c->close();
        return;
      }
      watch(c);
    });
    phone_->send({{"op", "offer"}});
    auto offer = phone_->waitEvent("offer");
    ASSERT_TRUE(offer) << phone_->log();
    apply(peer_, offer->at("sdp").get<std::string>(), "offer");
    std::string answer = complete(true);
    ASSERT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    phone_->send({{"op", "answer"}, {"sdp", answer}});
    ASSERT_TRUE(phone_->waitEvent("open", "ctl")) << phone_->log();
    ASSERT_TRUE(eventually([&] { return seen_->channel("ctl") != nullptr; }, 5s));
  }

  // We offer, the phone answers.
  void weOffer() {
    peer_ = Peer::make(context_, {});
    auto ctl = peer_->createChannel("ctl");
    watch(ctl);
    std::string offer = complete(false);
    ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    phone_->send({{"op", "accept"}, {"sdp", offer}});
    auto answer = phone_->waitEvent("answer");
    ASSERT_TRUE(answer) << phone_->log();
    apply(peer_, answer->at("sdp").get<std::string>(), "answer");
    ASSERT_TRUE(eventually([&] { return seen_->opens.load() >= 1; }, 10s)) << phone_->log();
    ASSERT_TRUE(phone_->waitEvent("channel", "ctl")) << phone_->log();
  }

  // A channel the phone opened on a live peer reached us, and (node-datachannel) opened there too.
  // @roamhq/wrtc never reports a channel open that it made after the first one, not even towards
  // another @roamhq/wrtc peer, so with it only our side is checked.
  void phoneOpened(const std::string& label) {
    EXPECT_TRUE(eventually([&] { return seen_->channel(label) != nullptr; }, 10s)) << phone_->log();
    if (GetParam() == "ndc") EXPECT_TRUE(phone_->waitEvent("open", label)) << phone_->log();
  }

  void bytesBothWays() {
    auto ctl = seen_->channel("ctl");
    ASSERT_TRUE(ctl);
    const std::string hello("hello\0phone", 11);
    phone_->send({{"op", "send"}, {"label", "ctl"}, {"b64", base64::encode(hello)}});
    EXPECT_TRUE(eventually([&] { return seen_->text() == hello; }, 5s)) << seen_->text();
    const std::string back("\x00\x01\xfe\xff", 4);
    EXPECT_TRUE(ctl->send(back));
    auto got = phone_->waitEvent("message", "ctl");
    ASSERT_TRUE(got) << phone_->log();
    EXPECT_EQ(got->at("b64").get<std::string>(), base64::encode(back));
  }

  std::shared_ptr<RtcContext> context_;
  std::unique_ptr<NodePhone> phone_;
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<WebrtcbinSeen> seen_ = std::make_shared<WebrtcbinSeen>();
};

}  // namespace

namespace {

// How many of this process's threads carry the name.
int webrtcbinThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

size_t processThreads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

}  // namespace

// The last references to a peer and its context go on the loop thread, inside a callback: the back end
// and its deleter still end, without waiting on themselves.
TEST(WebrtcbinEnd, APeerAndContextDroppedInACallbackStillEnd) {
  std::string why;
  auto rtc = makeGstRtc(&why);
  ASSERT_TRUE(rtc) << why;
  struct Held {
    std::mutex lock;
    std::shared_ptr<RtcContext> context;
    std::shared_ptr<Peer> peer;
  };
  auto held = std::make_shared<Held>();
  held->context = std::make_shared<RtcContext>(std::move(rtc));
  std::weak_ptr<RtcContext> weakContext = held->context;
  held->peer = Peer::make(held->context, {});
  EXPECT_EQ(webrtcbinThreadsNamed("rtc-loop"), 1);
  EXPECT_EQ(webrtcbinThreadsNamed("rtc-deleter"), 1);
  auto go = std::make_shared<std::promise<void>>();
  auto dropped = std::make_shared<std::promise<void>>();
  std::shared_future<void> started = go->get_future().share();
  held->peer->setOnState([held, started, dropped](Peer::State s) {
    if (s != Peer::State::closed) return;
    started.wait();  // until the test holds nothing
    std::shared_ptr<Peer> peer;
    std::shared_ptr<RtcContext> context;
    {
      std::lock_guard guard(held->lock);
      peer = std::move(held->peer);
      context = std::move(held->context);
    }
    peer.reset();
    context.reset();
    dropped->set_value();
  });
  {
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard guard(held->lock);
      peer = held->peer;
    }
    peer->close();
  }
  go->set_value();
  ASSERT_EQ(dropped->get_future().wait_for(10s), std::future_status::ready);
  held.reset();  // the handler's copy goes with the peer's handlers
  EXPECT_TRUE(eventually([&] { return weakContext.expired(); }, 10s));
  EXPECT_TRUE(eventually([&] { return webrtcbinThreadsNamed("rtc-loop") == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return webrtcbinThreadsNamed("rtc-deleter") == 0; }, 10s));
}

// A callback that causes another sees it delivered after it returns, not inside it.
TEST(WebrtcbinEnd, ACallbackCausedByACallbackComesAfterIt) {
  std::string why;
  auto rtc = makeGstRtc(&why);
  ASSERT_TRUE(rtc) << why;
  auto context = std::make_shared<RtcContext>(std::move(rtc));
  auto peer = Peer::make(context, {});
  auto a = peer->createChannel("a");
  auto b = peer->createChannel("b");
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard guard(lock);
    order.push_back(what);
  };
  std::weak_ptr<DataChannel> weakB = b;
  a->setOnClose([&, weakB] {
    note("a begins");
    if (auto other = weakB.lock()) other->close();
    note("a ends");
  });
  b->setOnClose([&] { note("b"); });
  a->close();
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard guard(lock);
        return order.size() == 3;
      },
      10s));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"a begins", "a ends", "b"}));
  }
  a->setOnClose(nullptr);
  b->setOnClose(nullptr);
  a.reset();
  b.reset();
  peer.reset();
  context->stop();
}

TEST_P(WebrtcbinTest, ThePhoneOffersAndCtlCarriesBytesBothWays) {
  phoneOffers();
  if (HasFatalFailure()) return;
  bytesBothWays();
  EXPECT_EQ(peer_->state(), Peer::State::connected);
  auto pair = peer_->selectedPair();
  ASSERT_TRUE(pair);
  // Loopback, over IPv4 or IPv6 as the phone's stack prefers.
  EXPECT_TRUE(pair->second.find(" 127.0.0.1 ") != std::string::npos || pair->second.find(" ::1 ") != std::string::npos)
      << pair->second;
  EXPECT_EQ(peer_->kind(), ConnectionKind::direct);
}

TEST_P(WebrtcbinTest, WeOfferAndCtlCarriesBytesBothWays) {
  weOffer();
  if (HasFatalFailure()) return;
  bytesBothWays();
}

TEST_P(WebrtcbinTest, BufferedLowFiresAndBulkArrivesWhole) {
  phoneOffers();
  if (HasFatalFailure()) return;
  auto ctl = seen_->channel("ctl");
  ctl->setLowThreshold(1 << 20);
  const std::string chunk(64 * 1024, 'q');
  const size_t total = 8 << 20;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sent < total && std::chrono::steady_clock::now() < deadline) {
    if (ctl->bufferedAmount() > (4u << 20)) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    ASSERT_TRUE(ctl->send(chunk));
    sent += chunk.size();
  }
  ASSERT_EQ(sent, total);
  auto done = phone_->wait(
      [&](const RtcJson& e) { return e.value("ev", "") == "received" && e.value("bytes", size_t(0)) >= total; }, 60s);
  EXPECT_TRUE(done) << phone_->log();
  EXPECT_GE(seen_->lows.load(), 1);
  // And from the phone.
  phone_->send({{"op", "bulk"}, {"label", "ctl"}, {"bytes", 4 << 20}});
  EXPECT_TRUE(eventually([&] { return seen_->text().size() == (4u << 20); }, 60s)) << seen_->text().size();
}

TEST_P(WebrtcbinTest, ARefusedLabelClosesOnThePhone) {
  phoneOffers();
  if (HasFatalFailure()) return;
  // The channel that must go on is opened before the refusal. webrtcbin 1.22 forgets a closed channel
  // only when its own close ends, which can come after the phone's, and a stream id the phone reuses
  // meanwhile lands on the dead channel and is lost inside webrtcbin; that is the library's fault and
  // not what this test is about.
  phone_->send({{"op", "open"}, {"label", "tcp-1"}});
  phoneOpened("tcp-1");
  phone_->send({{"op", "open"}, {"label", "refused"}});
  EXPECT_TRUE(phone_->waitEvent("closed", "refused", 10s)) << phone_->log();
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& c : peer_->channels())
          if (c->label() == "refused") return false;
        return true;
      },
      10s));
  // The other channels go on.
  EXPECT_NE(seen_->channel("tcp-1"), nullptr);
  bytesBothWays();
}

TEST_P(WebrtcbinTest, ThePhoneClosingItsPeerClosesOursAndOurChannels) {
  phoneOffers();
  if (HasFatalFailure()) return;
  std::atomic<int> ended = 0;
  peer_->setOnState([&](Peer::State s) {
    if (s == Peer::State::failed || s == Peer::State::closed || s == Peer::State::disconnected) ++ended;
  });
  phone_->send({{"op", "close-peer"}});
  // About a second on a quiet machine; the bound leaves room for a loaded one.
  EXPECT_TRUE(eventually([&] { return seen_->closes.load() >= 1 && ended.load() >= 1; }, 5s))
      << "closes " << seen_->closes.load() << " state " << Peer::stateText(peer_->state());
  EXPECT_TRUE(eventually([&] { return peer_->channels().empty(); }, 2s));
}

// The phone's peer itself reads closed only once its own checks time out (node-datachannel not within
// 12 s of the delete); its channels close at once.
TEST_P(WebrtcbinTest, OurClosingThePeerClosesThePhonesChannels) {
  phoneOffers();
  if (HasFatalFailure()) return;
  phone_->send({{"op", "open"}, {"label", "tcp-1"}});
  phoneOpened("tcp-1");
  peer_->close();
  EXPECT_TRUE(phone_->waitEvent("closed", "ctl", 2s)) << phone_->log();
  EXPECT_TRUE(phone_->waitEvent("closed", "tcp-1", 2s)) << phone_->log();
}

TEST_P(WebrtcbinTest, ANewChannelOnALivePeerOpensBothWays) {
  phoneOffers();
  if (HasFatalFailure()) return;
  phone_->send({{"op", "open"}, {"label", "tcp-1"}});
  phoneOpened("tcp-1");
  auto ours = peer_->createChannel("tcp-2");
  watch(ours);
  EXPECT_TRUE(phone_->waitEvent("open", "tcp-2")) << phone_->log();
  EXPECT_TRUE(eventually([&] { return seen_->opens.load() >= 1; }, 10s));
}

// webrtcbin keeps a closed channel's two ends (its sending end has a streaming thread of its own)
// unless they are taken out: a peer would grow with every channel it ever had. Channels the phone
// opens and closes on one peer leave no thread behind.
TEST_P(WebrtcbinTest, ClosedChannelsLeaveNoThreadsBehind) {
  phoneOffers();
  if (HasFatalFailure()) return;
  const size_t before = processThreads();
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    // Each closed on both sides before the next opens (quick reuse has a test of its own).
    const std::string theirs = "tcp-" + std::to_string(i);
    phone_->send({{"op", "open"}, {"label", theirs}});
    ASSERT_TRUE(eventually([&] { return seen_->channel(theirs) != nullptr; }, 10s)) << phone_->log();
    const int closes = seen_->closes.load();
    phone_->send({{"op", "close"}, {"label", theirs}});
    ASSERT_TRUE(eventually([&] { return seen_->closes.load() > closes; }, 10s)) << theirs;
  }
  // A few idle threads of GStreamer's pool may linger; a thread per channel would be 30.
  EXPECT_TRUE(eventually([&] { return processThreads() <= before + 6; }, 10s))
      << before << " threads before, " << processThreads() << " after";
  // And the peer still carries.
  bytesBothWays();
}

TEST_P(WebrtcbinTest, BadInputIsRefusedWithoutACrash) {
  // An ICE server text webrtcbin cannot take.
  try {
    Peer::make(context_, {"http://not-a-relay.example"});
    ADD_FAILURE() << "no failure";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e.message(), "could not create the peer connection (-1)");
  }
  // A description past 64 KiB, and one that is no SDP.
  auto other = Peer::make(context_, {});
  for (const std::string& sdp : {"v=0\r\n" + std::string(70 * 1024, 'a'), std::string("not an sdp")}) {
    try {
      apply(other, sdp, "offer");
      ADD_FAILURE() << "no failure";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.message(), "remote description rejected");
    }
  }
  // Sends on a closed channel; a 255-byte label.
  phoneOffers();
  if (HasFatalFailure()) return;
  auto ctl = seen_->channel("ctl");
  ctl->close();
  EXPECT_TRUE(eventually([&] { return seen_->closes.load() >= 1; }, 5s));
  EXPECT_FALSE(ctl->send("late"));
  EXPECT_FALSE(ctl->isOpen());
  const std::string label(255, 'l');
  auto longOne = peer_->createChannel(label);
  EXPECT_TRUE(phone_->waitEvent("channel", label)) << phone_->log();
}

namespace {

// coturn on loopback in this namespace, with TURN REST credentials (a shared secret).
class WebrtcbinTurn {
 public:
  static constexpr const char* kSecret = "tarnwick-test-secret";

  WebrtcbinTurn() {
    {
      asio::io_context io;
      asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port_ = probe.local_endpoint().port();
    }
    std::vector<std::string> argv = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--allow-loopback-peers",
                                     "--use-auth-secret",
                                     std::string("--static-auth-secret=") + kSecret,
                                     "--realm=tarnwick.test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--log-file=stdout",
                                     "--min-port=40000",
                                     "--max-port=40999"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("turnserver", args.data());
      ::_exit(127);
    }
  }
  ~WebrtcbinTurn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Whether it listens (its TCP listener beside the UDP one).
  bool ready() {
    return eventually(
        [&] {
          asio::io_context io;
          asio::ip::tcp::socket s(io);
          asio::error_code ec;
          s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
          return !ec;
        },
        10s, 50ms);
  }

  // A user name "<expiry>:phone" whose credential (base64 of HMAC-SHA1) has "/", "+" and "=", and the
  // ICE server text with both percent-encoded.
  std::string server() const {
    // An expiry a day ahead (coturn refuses one far in the future as unknown).
    const long now = static_cast<long>(::time(nullptr));
    for (long expiry = now + 86400;; ++expiry) {
      std::string user = std::to_string(expiry) + ":phone";
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      HMAC(EVP_sha1(), kSecret, static_cast<int>(std::strlen(kSecret)),
           reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &size);
      std::string credential = base64::encode(std::string(reinterpret_cast<char*>(mac), size));
      if (credential.find('/') == std::string::npos || credential.find('+') == std::string::npos ||
          credential.find('=') == std::string::npos)
        continue;
      return "turn:" + encodePathSegment(user) + ":" + encodePathSegment(credential) +
             "@127.0.0.1:" + std::to_string(port_) + "?transport=udp";
    }
  }

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

TEST_P(WebrtcbinTest, ARelayOnlyPhoneConnectsThroughCoturn) {
  WebrtcbinTurn turn;
  ASSERT_TRUE(turn.ready()) << "coturn (turnserver) did not start";
  const std::string server = turn.server();
  phone_ = std::make_unique<NodePhone>(GetParam(), RtcJson{{"iceServers", {server}}, {"relay", true}});
  peer_ = Peer::make(context_, {server});
  peer_->setOnChannel([this](std::shared_ptr<DataChannel> c) { watch(c); });
  phone_->send({{"op", "offer"}});
  auto offer = phone_->waitEvent("offer", "", 20s);
  ASSERT_TRUE(offer) << phone_->log();
  ASSERT_NE(offer->at("sdp").get<std::string>().find(" typ relay"), std::string::npos) << offer->dump();
  apply(peer_, offer->at("sdp").get<std::string>(), "offer");
  std::string answer = complete(false);
  // Our own allocation with the same credentials: the texts reached webrtcbin decoded.
  EXPECT_NE(answer.find(" typ relay"), std::string::npos) << answer;
  phone_->send({{"op", "answer"}, {"sdp", answer}});
  ASSERT_TRUE(phone_->waitEvent("open", "ctl", 20s)) << phone_->log();
  ASSERT_TRUE(eventually([&] { return seen_->channel("ctl") != nullptr; }, 10s));
  bytesBothWays();
  // node-datachannel (libjuice) offers only its relayed candidate but still sends checks from its host
  // socket, so libnice may pick that as a peer-reflexive pair on loopback; @roamhq/wrtc keeps to the relay.
  if (GetParam() == "wrtc")
    EXPECT_EQ(peer_->kind(), ConnectionKind::relay) << peer_->remoteCandidate().value_or("(no pair)");
}

INSTANTIATE_TEST_SUITE_P(Phones, WebrtcbinTest, ::testing::Values("ndc", "wrtc"));

namespace {

// Our own phone side and our own answering side, each a webrtcbin back end of its own, in this process.
struct WebrtcbinPairSide {
  std::shared_ptr<RtcContext> context;
  std::shared_ptr<Peer> peer;

  WebrtcbinPairSide() {
    std::string why;
    auto rtc = makeGstRtc(&why);
    if (!rtc) throw std::runtime_error(why);
    context = std::make_shared<RtcContext>(std::move(rtc));
  }
  ~WebrtcbinPairSide() {
    peer.reset();
    context->stop();
  }
};

// What the answering side saw, by label; filled from the library's threads.
struct WebrtcbinPairSeen {
  std::mutex lock;
  std::map<std::string, std::string> received;
  std::map<std::string, int> closes;
  std::vector<std::shared_ptr<DataChannel>> channels;

  std::string text(const std::string& label) {
    std::lock_guard guard(lock);
    auto it = received.find(label);
    return it == received.end() ? "" : it->second;
  }
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard guard(lock);
    for (auto& c : channels)
      if (c->label() == label) return c;
    return nullptr;
  }
  int closed(const std::string& label) {
    std::lock_guard guard(lock);
    return closes[label];
  }
};

std::string webrtcbinPairComplete(const std::shared_ptr<Peer>& peer) {
  asio::io_context io;
  return test::await(io, peer->completeLocalDescription(3s, false));
}

void webrtcbinPairApply(const std::shared_ptr<Peer>& peer, const std::string& sdp, const std::string& type) {
  asio::io_context io;
  test::await(io, peer->setRemoteDescription(sdp, type));
}

}  // namespace

// The answering side closes each channel first (the service ended the connection), and our phone
// side opens its next channel the moment its own end is closed: the stream number it reuses reaches
// the answering side while that one may still be closing the old channel. Every new channel must still
// be a channel of its own there, carry its bytes and stay open; and neither side keeps a thread per
// closed channel.
TEST(WebrtcbinPair, AStreamReusedAtOnceIsANewChannel) {
  WebrtcbinPairSide phone, mac;
  auto seen = std::make_shared<WebrtcbinPairSeen>();
  std::weak_ptr<WebrtcbinPairSeen> weakSeen = seen;
  mac.peer = Peer::make(mac.context, {});
  mac.peer->setOnChannel([weakSeen](std::shared_ptr<DataChannel> c) {
    auto seen = weakSeen.lock();
    if (!seen) return;
    const std::string label = c->label();
    c->setOnMessage([weakSeen, label](std::string bytes) {
      if (auto s = weakSeen.lock()) {
        std::lock_guard guard(s->lock);
        s->received[label] += bytes;
      }
    });
    c->setOnClose([weakSeen, label] {
      if (auto s = weakSeen.lock()) {
        std::lock_guard guard(s->lock);
        ++s->closes[label];
      }
    });
    std::lock_guard guard(seen->lock);
    seen->channels.push_back(c);
  });
  phone.peer = Peer::make(phone.context, {});
  auto ctl = phone.peer->createChannel("ctl");
  webrtcbinPairApply(mac.peer, webrtcbinPairComplete(phone.peer), "offer");
  webrtcbinPairApply(phone.peer, webrtcbinPairComplete(mac.peer), "answer");
  ASSERT_TRUE(eventually([&] { return ctl->isOpen() && seen->channel("ctl"); }, 10s));

  // Each round: the phone opens "tcp-<i>" and sends its number; the answering side, once it has the
  // bytes, closes it; the phone's close handler opens the next one at once.
  constexpr int kRounds = 40;
  struct Rounds {
    std::mutex lock;
    std::vector<std::shared_ptr<DataChannel>> ours;  // the phone's, kept until the end
    std::function<void(int)> open;
  };
  auto rounds = std::make_shared<Rounds>();
  std::weak_ptr<Rounds> weakRounds = rounds;
  rounds->open = [weakRounds, peer = phone.peer](int i) {
    auto r = weakRounds.lock();
    if (!r || i >= kRounds) return;
    const std::string label = "tcp-" + std::to_string(i);
    auto c = peer->createChannel(label);
    std::weak_ptr<DataChannel> weak = c;
    // On a live association the channel may be open before its open handler is set: the pipes' way.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto sendOnce = [weak, label, sent] {
      auto self = weak.lock();
      if (self && !sent->exchange(true)) self->send(label);
    };
    c->setOnOpen(sendOnce);
    if (c->isOpen()) sendOnce();
    c->setOnClose([weakRounds, i] {
      if (auto r = weakRounds.lock()) r->open(i + 1);
    });
    std::lock_guard guard(r->lock);
    r->ours.push_back(c);
  };
  const size_t before = processThreads();
  rounds->open(0);
  for (int i = 0; i < kRounds; ++i) {
    const std::string label = "tcp-" + std::to_string(i);
    ASSERT_TRUE(eventually([&] { return seen->text(label) == label; }, 10s))
        << label << " carried \"" << seen->text(label) << "\"";
    auto theirs = seen->channel(label);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(seen->closed(label), 0) << label << " closed before we closed it";
    theirs->close();
  }
  std::shared_ptr<DataChannel> last;
  {
    std::lock_guard guard(rounds->lock);
    EXPECT_EQ(rounds->ours.size(), static_cast<size_t>(kRounds));
    last = rounds->ours.back();
  }
  // The last one's close reached the phone.
  EXPECT_TRUE(eventually([&] { return !last->isOpen(); }, 10s));
  // A few idle threads of GStreamer's pool may linger; a thread per channel and side would be 80.
  EXPECT_TRUE(eventually([&] { return processThreads() <= before + 8; }, 10s))
      << before << " threads before, " << processThreads() << " after";
  // And the peers still carry.
  ASSERT_TRUE(ctl->send("still"));
  EXPECT_TRUE(eventually([&] { return seen->text("ctl") == "still"; }, 5s)) << seen->text("ctl");
  rounds.reset();
  std::lock_guard guard(seen->lock);
  for (auto& c : seen->channels) {
    c->setOnMessage(nullptr);
    c->setOnClose(nullptr);
  }
}
