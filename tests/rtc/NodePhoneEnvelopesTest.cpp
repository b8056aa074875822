// Envelopes crafted and signed by node:crypto (phone.js) through the signaling stand-in to the service
// composed as `serve` composes it: what a phone that is not paired may send, and what it costs the
// pairing code. Forged, stale, replayed or misaddressed offers never pair and never spend the code's
// attempts; a code serves one phone key only; a pairing that cannot be saved is not answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

int linesWith(connect::Direct& direct, const std::string& text) {
  int n = 0;
  for (const auto& line : direct.status().recent)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

std::string recentText(connect::Direct& direct) {
  std::string all;
  for (const auto& line : direct.status().recent) all += line + "\n";
  return all;
}

struct Phone {
  NodePhone node;
  std::string id;
  Phone(const std::string& library, connect::Direct& direct, const std::string& base) : node(library) {
    node.send({{"op", "listen"},
               {"base", base},
               {"mac", direct.identity().id()},
               {"macKey", base64::encode(direct.identity().publicKey())}});
    auto ready = node.waitEvent("ready");
    if (ready) id = ready->at("id").get<std::string>();
  }
  std::string short8() const { return id.substr(0, 8); }
};

std::string newCode(test::TunnelService& ts) {
  test::Client api(ts.port);
  auto code = api.post("/v1/pair/code", "", ts.service->config().token);
  EXPECT_EQ(code.status, 201) << code.body;
  return code.status == 201 ? code.json().at("code").get<std::string>() : std::string();
}

class NodePhoneEnvelopes : public ::testing::TestWithParam<std::string> {};

TEST_P(NodePhoneEnvelopes, RefusedOffersPairNothingAndLeaveTheCodeItsAttempts) {
  test::TunnelService ts;
  auto direct = ts.service->direct()->get();
  ASSERT_NE(direct, nullptr);
  const std::string code = newCode(ts);
  Phone phone(GetParam(), *direct, ts.standin.base());
  ASSERT_FALSE(phone.id.empty()) << phone.node.log();
  const std::string p = phone.short8();
  const std::string someoneElse = "00112233445566778899aabbccddeeff";

  struct Row {
    const char* what;
    nlohmann::json envelope;
    std::string event;
  };
  const Row rows[] = {
      {"a bye from a phone not paired", {{"kind", "bye"}}, "rejected " + p + " not paired"},
      {"an answer from a phone not paired", {{"kind", "answer"}}, "rejected " + p + " not paired"},
      {"an offer without its key, the proof right",
       {{"kind", "offer"}, {"code", code}},
       "rejected " + p + " not paired"},
      {"forged, the proof right",
       {{"kind", "offer"}, {"key", true}, {"code", code}, {"forged", true}},
       "rejected " + p + " badSignature"},
      {"stale, the proof right",
       {{"kind", "offer"}, {"key", true}, {"code", code}, {"age", 61}},
       "rejected " + p + " stale"},
      {"claiming another phone's id, the proof right",
       {{"kind", "offer"}, {"key", true}, {"code", code}, {"from", someoneElse}},
       "rejected 00112233 sender mismatch"},
  };
  for (const auto& row : rows) {
    const int before = linesWith(*direct, row.event);
    auto command = row.envelope;
    command["op"] = "envelope";
    phone.node.send(command);
    ASSERT_TRUE(phone.node.waitEvent("crafted")) << row.what << "\n" << phone.node.log();
    EXPECT_TRUE(test::eventually([&] { return linesWith(*direct, row.event) == before + 1; }, 10s))
        << row.what << "\n"
        << recentText(*direct);
  }
  // More forged and stale offers with wrong proofs than the code has attempts.
  for (int i = 0; i < 4; ++i) {
    phone.node.send({{"op", "envelope"}, {"kind", "offer"}, {"key", true}, {"code", "wrong"}, {"forged", true}});
    phone.node.send({{"op", "envelope"}, {"kind", "offer"}, {"key", true}, {"code", "wrong"}, {"age", 90}});
  }
  EXPECT_TRUE(test::eventually(
      [&] {
        return linesWith(*direct, "rejected " + p + " badSignature") == 5 &&
               linesWith(*direct, "rejected " + p + " stale") == 5;
      },
      10s))
      << recentText(*direct);
  EXPECT_TRUE(direct->peers()->all().empty());
  EXPECT_EQ(linesWith(*direct, "Z paired "), 0) << recentText(*direct);

  // The code still pairs: none of those cost it an attempt.
  phone.node.send({{"op", "dial"}, {"code", code}});
  ASSERT_TRUE(phone.node.waitEvent("answered", "", 20s)) << phone.node.log() << recentText(*direct);
  ASSERT_EQ(direct->peers()->all().size(), 1u);
  EXPECT_EQ(linesWith(*direct, "paired " + p), 1);

  // The pairing offer again, byte for byte: refused by its nonce, though its proof is right.
  phone.node.send({{"op", "replay"}});
  EXPECT_TRUE(test::eventually([&] { return linesWith(*direct, "rejected " + p + " replayed") == 1; }, 10s))
      << recentText(*direct);

  // A second phone key with a right proof for the same code: the code belongs to the first key now.
  Phone second(GetParam(), *direct, ts.standin.base());
  ASSERT_FALSE(second.id.empty()) << second.node.log();
  second.node.send({{"op", "dial"}, {"code", code}});
  EXPECT_TRUE(
      test::eventually([&] { return linesWith(*direct, "rejected " + second.short8() + " not paired") == 1; }, 20s))
      << recentText(*direct);
  EXPECT_FALSE(second.node.waitEvent("answered", "", 2s)) << second.node.log();
  EXPECT_EQ(direct->peers()->all().size(), 1u);
  ts.service->stop();
}

TEST_P(NodePhoneEnvelopes, APairingThatCannotBeSavedIsNotAnswered) {
  // The pins file's place is taken by a folder.
  test::TunnelService ts(4, [](test::TempHome& home) {
    std::filesystem::create_directories(home.state() / "connect-peers.json" / "in-the-way");
  });
  auto direct = ts.service->direct()->get();
  ASSERT_NE(direct, nullptr);
  const std::string code = newCode(ts);
  Phone phone(GetParam(), *direct, ts.standin.base());
  ASSERT_FALSE(phone.id.empty()) << phone.node.log();
  phone.node.send({{"op", "dial"}, {"code", code}});
  EXPECT_TRUE(test::eventually(
      [&] { return linesWith(*direct, "failed " + phone.short8() + " could not save pairing") == 1; }, 20s))
      << recentText(*direct);
  EXPECT_FALSE(phone.node.waitEvent("answered", "", 3s)) << phone.node.log();
  EXPECT_TRUE(std::filesystem::is_directory(ts.home.state() / "connect-peers.json"));
  // The service goes on serving.
  test::Client api(ts.port);
  EXPECT_EQ(api.get("/v1/health", ts.service->config().token).status, 200);
  ts.service->stop();
}

INSTANTIATE_TEST_SUITE_P(Phones, NodePhoneEnvelopes, ::testing::Values("ndc", "wrtc"));

}  // namespace
