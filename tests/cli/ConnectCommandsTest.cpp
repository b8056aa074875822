// `tarnwick account` and `tarnwick direct` through the real executable against the service composed
// in this process (its tunnel on a scripted WebRTC back end, the maker's service played by the Node
// stand-in, the owner's answer set by the test), and against a stopped service.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "Harness.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "client/ServiceClient.hpp"
#include "connect/AccountClient.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/PeerStore.hpp"
#include "support/Await.hpp"
#include "support/ConnectService.hpp"

namespace tarnwick::test {
namespace {

std::string lines(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& l : list) out += l + "\n";
  return out;
}

std::string requestsTo(ConnectService& s, const std::string& path) {
  std::string bodies;
  for (const auto& r : s.standin().requests())
    if (r.at("path") == path) bodies += (r.at("body").is_string() ? r.at("body").get<std::string>() : "") + "\n";
  return bodies;
}

TEST(ConnectCommands, AccountShapesAndWhatTheyPrint) {
  ConnectService s;
  auto none = runTarnwick({"account"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"signedIn\":false}\n");

  auto sent = runTarnwick({"account", "sign-in", "dev@example.com"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"sent\":true}\n");
  EXPECT_EQ(requestsTo(s, "/v1/auth/email/start"), "{\"email\":\"dev@example.com\"}\n");

  auto wrong = runTarnwick({"account", "verify", "dev@example.com", "000000x"});
  EXPECT_EQ(wrong.status, 0);
  EXPECT_EQ(wrong.out, "{\"error\":\"wrong_code\"}\n");

  auto code = s.standin().control("GET", "codes").at("dev@example.com").get<std::string>();
  auto verified = runTarnwick({"account", "--json", "verify", "dev@example.com", code});
  ASSERT_EQ(verified.status, 0) << verified.err;
  auto summary = json::parse(verified.out);
  EXPECT_EQ(summary.at("device"), s.direct()->identity().id());

  // A phone of the account, then the summary in words.
  BlockingPool pool(1);
  auto phone = std::make_shared<const connect::DeviceIdentity>(
      connect::DeviceIdentity::software(std::string(31, '\0') + "\x09"));
  connect::AccountClient client(s.standin().base(), phone, pool.executor());
  asio::io_context io;
  test::await(io, client.requestCode("dev@example.com"));
  auto phoneCode = s.standin().control("GET", "codes").at("dev@example.com").get<std::string>();
  test::await(io, client.verify("dev@example.com", phoneCode, "iphone", "Anna's iPhone"));
  const std::string mac = s.direct()->identity().id();
  const std::string want = lines({"Signed in as dev@example.com", "  Mac · Test Mac (this Mac) · " + mac,
                                  "  iPhone · Anna's iPhone · " + phone->id()});
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> summaries = {
      {"no words", {"account"}},
      {"status", {"account", "status"}},
      {"another word", {"account", "whoami"}},
      {"sign-in without an address", {"account", "sign-in"}},
      {"verify without a code", {"account", "verify", "dev@example.com"}},
      {"remove without an id", {"account", "remove"}},
  };
  const std::string codesBefore = requestsTo(s, "/v1/auth/email/start");
  for (const auto& c : summaries) {
    auto r = runTarnwick(c.args);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, want) << c.name;
  }
  EXPECT_EQ(requestsTo(s, "/v1/auth/email/start"), codesBefore);

  auto removed = runTarnwick({"account", "remove", phone->id()});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, lines({"Signed in as dev@example.com", "  Mac · Test Mac (this Mac) · " + mac}));

  auto deleted = runTarnwick({"account", "delete", "--please", "now"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "{\"signedIn\":false}\n");

  auto apple = runTarnwick({"account", "apple", "apple-token-accepted"});
  EXPECT_EQ(apple.status, 0) << apple.err;
  EXPECT_EQ(apple.out, lines({"Apple account", "  Mac · Test Mac (this Mac) · " + mac}));
}

TEST(ConnectCommands, DirectStatusInviteAndRevoke) {
  ConnectService s;
  auto direct = s.direct();
  const std::string head = "Tarnwick Connect: on · Mac " + direct->identity().id() + " · software key · signaling " +
                           s.standin().base() + "\n";
  for (int i = 0; i < 40; ++i) direct->record("event " + std::to_string(i));
  auto recent = direct->status().recent;
  std::string tail;
  for (size_t i = recent.size() - 15; i < recent.size(); ++i) tail += "  " + recent[i] + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"direct"}, {"direct", "status"}, {"direct", "whatever"}, {"direct", "revoke"}}) {
    auto r = runTarnwick(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head + "No phones paired over Connect yet.\n" + tail) << args.back();
  }
  auto raw = runTarnwick({"direct", "--json"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(json::parse(raw.out), direct->status().toJson());

  std::string anna = s.pairPhone("Anna");
  const std::string key = connect::DeviceIdentity::software(std::string(31, '\0') + "\x05").publicKey();
  auto pinned = s.api().post("/v1/direct/pin", json::encode(json::Value{{"publicKey", base64::encode(key)}}), anna);
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  const auto pin = direct->peers()->all().at(0);
  auto shown = runTarnwick({"direct"});
  EXPECT_EQ(shown.out.substr(0, head.size()), head);
  EXPECT_NE(shown.out.find("\nPaired: Anna · " + pin.id + " · " + pin.pairedAt.iso() + "\n"), std::string::npos)
      << shown.out;

  // The QR code of the link, then the code line; the link itself only with "--link" ("--json" changes
  // nothing here).
  auto invite = runTarnwick({"direct", "invite", "--json", "--link"});
  ASSERT_EQ(invite.status, 0) << invite.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < invite.out.size();) {
    size_t end = invite.out.find('\n', at);
    if (end == std::string::npos) end = invite.out.size();
    lines.push_back(invite.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 3u) << invite.out;
  const std::string link = lines.back(), codeLine = lines[lines.size() - 2];
  EXPECT_TRUE(link.starts_with("mirrow://direct?m=" + direct->identity().id())) << link;
  const size_t c = link.find("&c=") + 3;
  const std::string code = link.substr(c, link.find('&', c) - c);
  EXPECT_EQ(
      codeLine,
      "Scan this with the iPhone Camera (or Tarnwick › Inbox › ⋯ › Tarnwick Connect test › Paste). One-time code: " +
          code + " (10 minutes).");
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("\x1b[30;107m") && lines[i].ends_with("\x1b[0m"))
        << "QR row " << i << ": " << lines[i];
  }
  auto plain = runTarnwick({"direct", "invite"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("mirrow://"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\nScan this with the iPhone Camera"), std::string::npos) << plain.out;

  s.ownerSays(false);
  auto refused = runTarnwick({"direct", "invite"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, std::string(ClientError::response(403, R"({"error":"not_confirmed"})").what()) + "\n");

  auto unknown = runTarnwick({"direct", "revoke", "ffffff"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, std::string(ClientError::response(404, R"({"error":"not_found"})").what()) + "\n");
  auto revoked = runTarnwick({"direct", "revoke", pin.id.substr(0, 6), "extra"});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked. That phone can't open a Connect tunnel again without pairing.\n");
  EXPECT_TRUE(direct->peers()->all().empty());
}

TEST(ConnectCommands, ATunnelThatIsOffAndAStoppedService) {
  ConnectService s(ConnectService::Options{.tunnel = false});
  auto off = runTarnwick({"direct"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Tarnwick Connect is off. Create ~/.tarnwick/connect.json to try it.\n");
  auto noTunnel = runTarnwick({"account"});
  EXPECT_EQ(noTunnel.status, 1);
  EXPECT_EQ(noTunnel.err, std::string(ClientError::response(404, R"({"error":"not_found"})").what()) + "\n");

  s.stop();
  const std::string notRunning = std::string(ClientError::unavailable().what()) + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"account"},
                                                                {"account", "sign-in", "a@b"},
                                                                {"direct"},
                                                                {"direct", "invite"},
                                                                {"direct", "revoke", "abcdef"}}) {
    auto r = runTarnwick(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notRunning) << args.back();
  }
}

}  // namespace
}  // namespace tarnwick::test
