// The service composed in-process as `serve` composes it, with an upgrade sink of the test's own
// standing in for the live screen (whose socket is not part of the service yet): its shutdown stops
// an open stream together with a hundred waiting long polls, waits for the stream and for the sink's
// own work, and stays within the service's stop bound.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/WaitGroup.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "core/Store.hpp"
#include "http/Handler.hpp"
#include "http/MessageStream.hpp"
#include "http/WebSocketFrames.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/WebSocketClient.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kComposedStopLimit = 2s;
#else
constexpr auto kComposedStopLimit = 1s;
#endif

// Echoes each stream's messages until it ends, and notes how it ended.
class HoldingSink : public UpgradeSink, public std::enable_shared_from_this<HoldingSink> {
 public:
  // Set before the service starts: the echo tasks run on the service's pool.
  std::optional<Executor> executor;
  std::shared_ptr<WaitGroup> running;
  std::atomic<int> stops{0};
  std::mutex mu;
  std::vector<MessageStream::EndReason> ends;
  std::vector<websocket::Upgrade::Kind> kinds;

  void accept(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade, HTTPRequest) override {
    {
      std::lock_guard lock(mu);
      kinds.push_back(upgrade.kind);
    }
    running->add();
    asio::co_spawn(*executor, echo(std::move(stream), shared_from_this()),
                   [r = running](std::exception_ptr) { r->done(); });
  }

  asio::awaitable<void> stop() override {
    ++stops;
    auto r = running;
    co_await r->wait();
  }

 private:
  static asio::awaitable<void> echo(std::shared_ptr<MessageStream> stream, std::shared_ptr<HoldingSink> self) {
    for (;;) {
      auto received = co_await stream->receive();
      if (auto* end = std::get_if<MessageStream::End>(&received)) {
        std::lock_guard lock(self->mu);
        self->ends.push_back(end->reason);
        co_return;
      }
      auto sending = stream->send(std::get<MessageStream::Message>(std::move(received)));
      co_await std::move(sending);
    }
  }
};

TEST(StreamShutdown, AnOpenStreamAndAHundredLongPollsEndWithTheService) {
  TempHome home;
  FileSeal::setKeyProvider(
      FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
  auto sink = std::make_shared<HoldingSink>();
  Composition::Options options;
  options.port = 0;
  options.threads = 4;
  options.push = false;
  options.upgrades = sink;
  auto service = std::make_unique<Composition>(home.path(), Config::load(home.path()), options);
  sink->executor = service->executor();
  sink->running = WaitGroup::make(service->executor());
  const int port = service->start();
  Client client(port);
  const std::string master = service->config().token;

  auto created = client.post("/v1/ask",
                             R"({"title":"Ship it?","options":["Yes","No"],)"
                             R"("from":{"agent":"claude","name":"Claude","project":"web"}})",
                             master);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"];

  std::string phoneKey;
  {
    asio::io_context io;
    auto now = Date::fromSeconds(static_cast<double>(std::time(nullptr)));
    auto code = test::await(io, service->store()->issuePairingCode(now));
    phoneKey = test::await(io, service->store()->exchangePairingCode(code.code, "Phone", "Mac", now)).key;
  }

  // Without a key the service's router refuses the upgrade; with a phone's key the live screen's
  // stream is handed to the sink and echoes.
  auto [refused, refusal] = test::wsclient::Connection::upgrade(port, "/v1/screen/live", "");
  EXPECT_EQ(refusal.substr(0, 13), "HTTP/1.1 401 ");
  auto [peer, head] = test::wsclient::Connection::upgrade(port, "/v1/screen/live", "Bearer " + phoneKey);
  ASSERT_EQ(head.substr(0, 13), "HTTP/1.1 101 ") << head;
  ASSERT_TRUE(peer.sendAll(test::wsclient::clientFrame(websocket::opcode::text, "live")));
  auto echo = peer.readFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "live");

  std::vector<test::wsclient::Connection> polls;
  for (int i = 0; i < 100; ++i) {
    auto poll = test::wsclient::Connection::connect(port);
    ASSERT_GE(poll.fd(), 0);
    ASSERT_TRUE(poll.sendAll("GET /v1/items/" + id + "/wait?timeout=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "Authorization: Bearer " + master + "\r\n\r\n"));
    polls.push_back(std::move(poll));
  }
  // Every poll has been read and waits: none has an answer yet.
  std::this_thread::sleep_for(300ms);
  for (auto& poll : polls) ASSERT_EQ(poll.readToEnd(1ms), std::nullopt);

  auto begin = std::chrono::steady_clock::now();
  service->stop();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, kComposedStopLimit) << std::chrono::duration<double>(took).count() << " s";

  // The stream was stopped (its connection dropped without a close frame) and its echo task had
  // ended before the sink's stop returned.
  EXPECT_EQ(sink->stops, 1);
  EXPECT_EQ(sink->running->count(), 0u);
  {
    std::lock_guard lock(sink->mu);
    EXPECT_EQ(sink->kinds, std::vector<websocket::Upgrade::Kind>{websocket::Upgrade::Kind::screen});
    EXPECT_EQ(sink->ends, std::vector<MessageStream::EndReason>{MessageStream::EndReason::stopped});
  }
  EXPECT_EQ(peer.readToEnd(2s), std::string());
  // Closed without an answer.
  for (auto& poll : polls) EXPECT_EQ(poll.readToEnd(2s), std::string());
  // The group's timer belongs to the service's pool, which goes with the service.
  sink->running.reset();
}

}  // namespace
}  // namespace tarnwick::test
