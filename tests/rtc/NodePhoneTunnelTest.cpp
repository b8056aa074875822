// Phones written apart from our C++ (node-datachannel and @roamhq/wrtc, driven through phone.js with
// envelopes and pairing proofs made by node:crypto) against the service composed as `serve` composes
// it, its tunnel on webrtcbin listening at the signaling stand-in, in this program's private network
// namespace: pairing by code, the API over "tcp-n" channels, bye, and the pinned phone's redial.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "connect/PeerStore.hpp"
#include "rtc/NodePhone.hpp"
#include "rtc/TunnelService.hpp"
#include "support/ConnectStandin.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

using namespace tarnwick;
using namespace std::chrono_literals;
using tarnwick::test::NodePhone;

namespace {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on a channel of its own; the answer is whatever the channel carried until it closed.
HttpAnswer overChannel(NodePhone& phone, const std::string& label, const std::string& request) {
  phone.send({{"op", "http"}, {"label", label}, {"b64", base64::encode(request)}});
  auto response = phone.waitEvent("response", label, 15s);
  if (!response) return {0, "no answer on " + label + "; the phone said:\n" + phone.log()};
  std::string bytes = base64::decode(response->at("b64").get<std::string>()).value_or("");
  HttpAnswer answer;
  auto blank = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || blank == std::string::npos) return {0, bytes};
  answer.status = std::stoi(bytes.substr(9, 3));
  answer.body = bytes.substr(blank + 4);
  return answer;
}

std::string request(const std::string& method, const std::string& path, const std::string& key,
                    const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!key.empty()) r += "Authorization: Bearer " + key + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

bool recentHas(connect::Direct& direct, const std::string& text) {
  for (const auto& line : direct.status().recent)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

int recentCount(connect::Direct& direct, const std::string& text) {
  int n = 0;
  for (const auto& line : direct.status().recent)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

class NodePhoneTunnel : public ::testing::TestWithParam<std::string> {};

TEST_P(NodePhoneTunnel, PairsByCodeReadsTheInboxSaysByeAndRedialsPinned) {
  test::TunnelService tunnelService;
  auto& standin = tunnelService.standin;
  auto& service = tunnelService.service;
  test::Client api(tunnelService.port);
  auto direct = service->direct()->get();
  ASSERT_NE(direct, nullptr);
  const json::Value macAt{{"op", "listen"},
                          {"base", standin.base()},
                          {"mac", direct->identity().id()},
                          {"macKey", base64::encode(direct->identity().publicKey())}};

  auto code = api.post("/v1/pair/code", "", service->config().token);
  ASSERT_EQ(code.status, 201) << code.body;
  const std::string pairingCode = code.json().at("code").get<std::string>();

  std::string pkcs8;
  std::string id;
  std::string key;
  {
    NodePhone phone(GetParam());
    phone.send(macAt);
    auto ready = phone.waitEvent("ready");
    ASSERT_TRUE(ready) << phone.log();
    id = ready->at("id").get<std::string>();
    pkcs8 = ready->at("pkcs8").get<std::string>();
    phone.send({{"op", "dial"}, {"code", pairingCode}});
    ASSERT_TRUE(phone.waitEvent("answered", "", 20s)) << phone.log();
    ASSERT_TRUE(phone.waitEvent("open", "ctl", 20s)) << phone.log();

    auto pinned = direct->peers()->all();
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].id, id);
    EXPECT_EQ(pinned[0].name, "iPhone");
    ASSERT_TRUE(test::eventually([&] { return direct->status().live == 1; }, 10s));
    EXPECT_TRUE(recentHas(*direct, "paired " + id.substr(0, 8)));
    EXPECT_TRUE(recentHas(*direct, "connected " + id.substr(0, 8)));

    // The code traded for a key through the tunnel, and the key reads the inbox, each request on a
    // channel of its own.
    auto paired = overChannel(
        phone, "tcp-1",
        request("POST", "/v1/pair", "", json::encode(json::Value{{"code", pairingCode}, {"name", "Anna"}})));
    ASSERT_EQ(paired.status, 201) << paired.body;
    key = json::parse(paired.body).at("key").get<std::string>();
    auto items = overChannel(phone, "tcp-2", request("GET", "/v1/items", key));
    ASSERT_EQ(items.status, 200) << items.body;
    EXPECT_EQ(json::parse(items.body).at("items"), api.get("/v1/items", key).json().at("items"));
    auto refused = overChannel(phone, "tcp-3", request("GET", "/v1/items", "not-a-key"));
    EXPECT_EQ(refused.status, 401) << refused.body;

    phone.send({{"op", "bye"}});
    ASSERT_TRUE(test::eventually([&] { return recentHas(*direct, "closed " + id.substr(0, 8)); }, 10s)) << phone.log();
    EXPECT_TRUE(test::eventually([&] { return direct->status().live == 0; }, 10s));
  }

  // The same phone again, pinned now: no key, no proof.
  NodePhone again(GetParam(), nlohmann::json{{"pkcs8", pkcs8}});
  again.send(macAt);
  auto ready = again.waitEvent("ready");
  ASSERT_TRUE(ready) << again.log();
  ASSERT_EQ(ready->at("id").get<std::string>(), id);
  again.send({{"op", "dial"}});
  ASSERT_TRUE(again.waitEvent("answered", "", 20s)) << again.log();
  ASSERT_TRUE(again.waitEvent("open", "ctl", 20s)) << again.log();
  EXPECT_TRUE(test::eventually([&] { return recentCount(*direct, "connected " + id.substr(0, 8)) == 2; }, 10s));
  EXPECT_EQ(recentCount(*direct, "paired " + id.substr(0, 8)), 1);
  EXPECT_EQ(direct->peers()->all().size(), 1u);
  auto health = overChannel(again, "tcp-1", request("GET", "/v1/health", key));
  EXPECT_EQ(health.status, 200) << health.body;
  service->stop();
}

INSTANTIATE_TEST_SUITE_P(Phones, NodePhoneTunnel, ::testing::Values("ndc", "wrtc"));

}  // namespace
