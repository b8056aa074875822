#include "support/ConnectService.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/Actor.hpp"
#include "base/Json.hpp"
#include "connect/AccountClient.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/FakeRtc.hpp"

namespace tarnwick::test {

namespace {

asio::awaitable<bool> ownerAnswers(std::shared_ptr<ConnectService::Owner> owner, std::string reason) {
  {
    std::lock_guard guard(owner->lock);
    owner->reasons.push_back(reason);
  }
  co_return owner->yes.load();
}

}  // namespace

ConnectService::ConnectService(Options options) {
  FileSeal::setKeyProvider(
      FileSeal::keychainProvider(platform::Keychain::fileStore(home_.path() / ".local" / "share" / "tarnwick")));
  standin_.emplace();
  config_.emplace(home_);
  master_ = config_->masterKey();
  json::Value settings{{"signaling", standin_->base()}, {"ice", options.ice}};
  if (!options.tunnel) settings["enabled"] = false;
  home_.writeFile(".tarnwick/connect.json", json::encode(settings));
  Composition::Options o;
  auto owner = owner_;
  o.confirmer = [owner](std::string reason) { return ownerAnswers(owner, std::move(reason)); };
  o.port = 0;
  o.threads = 4;
  o.push = false;
  // Only webrtcbin runs in a network namespace of the test's: elsewhere the tunnel's site discovery
  // would ask every other test's servers.
  o.tunnelDiscovery = options.webrtcbin;
  if (options.standinConfig) standin_->config(*options.standinConfig);
  if (options.accountEmail) {
    auto identity = std::make_shared<const connect::DeviceIdentity>(
        connect::DeviceIdentity::load(home_.state() / "connect-identity"));
    BlockingPool pool(1);
    connect::AccountClient client(standin_->base(), identity, pool.executor());
    asio::io_context io;
    await(io, client.requestCode(*options.accountEmail));
    auto code = standin_->control("GET", "codes").at(*options.accountEmail).get<std::string>();
    await(io, client.verify(*options.accountEmail, code, "mac", "Test Mac"));
  }
  service_ = std::make_unique<Composition>(home_.path(), Config::load(home_.path()), o);
  port_ = service_->start();
  // The command line finds the service where it listens.
  auto config = json::parse(home_.readFile(".tarnwick/config.json"));
  config["port"] = port_;
  home_.writeFile(".tarnwick/config.json", json::encode(config));
  if (options.webrtcbin)
    service_->startTunnel();
  else
    service_->startTunnel([] { return std::unique_ptr<connect::Rtc>(std::make_unique<FakeRtc>()); });
}

ConnectService::~ConnectService() {
  stop();
  FileSeal::setKeyProvider(nullptr);
}

void ConnectService::stop() {
  if (service_) service_->stop();
}

std::shared_ptr<::tarnwick::connect::Direct> ConnectService::direct() const { return service_->direct()->get(); }

std::vector<std::string> ConnectService::reasonsAsked() const {
  std::lock_guard guard(owner_->lock);
  return owner_->reasons;
}

std::string ConnectService::pairPhone(const std::string& name, std::string* id) {
  auto code = api().post("/v1/pair/code", "", master_);
  EXPECT_EQ(code.status, 201) << code.body;
  auto paired =
      api().post("/v1/pair", json::encode(json::Value{{"code", code.json().at("code")}, {"name", name}}), std::nullopt);
  EXPECT_EQ(paired.status, 201) << paired.body;
  std::string key = paired.json().value("key", "");
  if (id) {
    auto phones = api().get("/v1/phones", master_).json();
    for (const auto& p : phones)
      if (p.at("name") == name) *id = p.at("id").get<std::string>();
  }
  return key;
}

void ConnectService::signIn(const std::string& email) {
  auto sent = api().post("/v1/account/code", json::encode(json::Value{{"email", email}}), master_);
  ASSERT_EQ(sent.status, 202) << sent.body;
  auto codes = standin_->control("GET", "codes");
  auto verified =
      api().post("/v1/account/verify", json::encode(json::Value{{"email", email}, {"code", codes.at(email)}}), master_);
  ASSERT_EQ(verified.status, 200) << verified.body;
  ASSERT_TRUE(verified.json().contains("devices")) << verified.body;
}

}  // namespace tarnwick::test
