#pragma once
// A store and a push service on one io_context thread, with a manual clock, for the push tests. The
// test thread drives them with sync() and watches the fakes.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PushTestSupport.hpp"
#include "base/Base64.hpp"
#include "base/Date.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

class PushHarness {
  // First, so that it outlives the services whose strands and tasks it holds.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> logs_;

 public:
  struct Options {
    std::shared_ptr<APNSTransport> apple;
    std::shared_ptr<RelayPushTransport> relay;
    PushSettings settings;
    bool appleKey = true;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  };

  explicit PushHarness(Options options) : work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    if (options.appleKey) {
      auto key = makeP256Key(home.path(), "apns");
      std::filesystem::create_directories(home.state());
      std::filesystem::copy_file(key.pkcs8, home.state() / "apns.p8");
      publicKey = key.publicKey;
    }
    settings = options.settings;
    clock = options.clock;
    store = std::make_shared<Store>(io_.get_executor(), home.path(),
                                    StoreOptions{.clock = clock, .relayOrigin = settings.relayOrigin});
    push = std::make_shared<PushService>(
        io_.get_executor(), config, home.path(), store, options.apple, options.relay,
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          logs_.push_back(line);
        },
        clock, settings);
  }

  ~PushHarness() {
    work_.reset();
    io_.stop();
    thread_.join();
    push.reset();
    store.reset();
  }

  template <class T>
  T sync(asio::awaitable<T> a) {
    return await(io_.get_executor(), std::move(a));
  }

  asio::io_context& io() { return io_; }

  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // A relay registration that is valid for a day at the clock's time.
  RelayRegistration relayRegistration(std::string deviceID, std::string key = std::string(32, 'k')) const {
    return RelayRegistration{settings.relayOrigin,
                             std::move(deviceID),
                             std::string(64, 'e'),
                             clock->now().floorSeconds() + 86400,
                             "9b2b2c3d-1111-4222-8333-944455556666",
                             base64::encode(key)};
  }

  void registerDevice(const std::string& token, bool sandbox = false,
                      std::optional<RelayRegistration> relay = std::nullopt) {
    sync(store->registerDevice(token, "Phone " + token.substr(0, 4), sandbox, clock->now(), std::nullopt, relay));
  }
  std::map<std::string, Device> devices() { return sync(store->registeredDevices()); }

  Item create(Item::Kind kind, std::string title, std::optional<std::string> delivery = std::nullopt) {
    auto request = CreateRequest::make(std::move(title), std::nullopt, std::nullopt,
                                       From{Agent::claude, "Claude", "web", std::nullopt});
    request.delivery = std::move(delivery);
    return sync(store->create(request, kind, clock->now()));
  }

  TempHome home;
  std::shared_ptr<ManualClock> clock;
  APNSConfig config{"~/.tarnwick/apns.p8", "KEY1234567", "TEAM123456", "dev.mirrow.app"};
  PushSettings settings;
  std::filesystem::path publicKey;
  std::shared_ptr<Store> store;
  std::shared_ptr<PushService> push;
};

}  // namespace tarnwick::test
