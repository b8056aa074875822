#pragma once
// The service composed in this process as `serve` composes it, with its tunnel on a scripted WebRTC
// back end listening at a signaling and account stand-in of its own, and an owner whose answer the
// test sets. For the tunnel and account routes and the commands that call them.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ConnectStandin.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
class Composition;
namespace connect {
class Direct;
}
}  // namespace tarnwick

namespace tarnwick::test {

class ConnectService {
 public:
  struct Options {
    bool tunnel = true;
    std::vector<std::string> ice = {"stun:127.0.0.1:3478", "stun:127.0.0.2:3479"};
    // GStreamer's webrtcbin instead of the scripted back end (in a network namespace of the test's).
    bool webrtcbin = false;
    // The stand-in's settings, and an account this computer is signed in to, before the tunnel starts.
    std::optional<json::Value> standinConfig;
    std::optional<std::string> accountEmail;
  };
  ConnectService() : ConnectService(Options{}) {}
  explicit ConnectService(Options options);
  ~ConnectService();
  ConnectService(const ConnectService&) = delete;
  ConnectService& operator=(const ConnectService&) = delete;

  const TempHome& home() const { return home_; }
  ConnectStandin& standin() { return *standin_; }
  Client api() const { return Client(port_); }
  int port() const { return port_; }
  const std::string& master() const { return master_; }
  // Empty without a tunnel.
  std::shared_ptr<::tarnwick::connect::Direct> direct() const;
  Composition& composition() { return *service_; }

  // What the owner answers from now on, and the reasons asked so far.
  void ownerSays(bool yes) { owner_->yes = yes; }
  std::vector<std::string> reasonsAsked() const;

  // Pairs a phone by code through the routes; its bearer key (and its phone id in `id`).
  std::string pairPhone(const std::string& name, std::string* id = nullptr);
  // Signs this computer in to the stand-in's account under `email` through the routes.
  void signIn(const std::string& email);
  // Stops the stand-in: the account service is unreachable from then on.
  void stopStandin() { standin_.reset(); }
  // Stops the service (idempotent).
  void stop();

  struct Owner {
    std::atomic<bool> yes{true};
    mutable std::mutex lock;
    std::vector<std::string> reasons;
  };

 private:
  TempHome home_;
  std::optional<ConnectStandin> standin_;
  std::optional<Service> config_;  // writes config.json; never started
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::unique_ptr<Composition> service_;
  int port_ = 0;
  std::string master_;
};

}  // namespace tarnwick::test
