// POST /v1/builds/relay through the real service: a paired phone hands the install link of a build
// published on this Mac to the maker's build relay (the signaling stand-in) and gets the relay's
// link; a second ask within the link's life uploads nothing; the Mac, bodies that do not decode,
// links that name no stored build and a service without a tunnel are refused, and the relay's own
// refusal is passed on as a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "core/Config.hpp"
#include "support/ConnectStandin.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBase = "https://mac.tail1234.ts.net:8443";

class BuildRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.writeFile(".tarnwick/connect.json",
                   json::encode(json::Value{{"signaling", standin.base()}, {"ice", json::Value::array()}}));
    phone = service.seedPhone("Phone");
    service.start();
    // The tunnel comes up after the listener; its first log line says it is there.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.state() / "connect.log"); }, 10s));
    Config::savePublicURL(kBase, home.path());
  }

  // Publishes `bytes` as "My App" 1.2 through the Mac's route; the item's install link.
  std::string publish(const std::string& bytes) {
    home.writeFile("out/App.ipa", bytes);
    const json::Value request = {{"path", (home.path() / "out/App.ipa").string()},
                                 {"name", "My App"},
                                 {"bundleID", "com.example.my-app"},
                                 {"version", "1.2"}};
    auto r = service.post("/v1/builds/publish", json::encode(request));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["build"]["installUrl"];
  }
  Reply relay(const std::string& link, const std::string& key) const {
    return service.post("/v1/builds/relay", json::encode(json::Value{{"installUrl", link}}), key);
  }
  std::vector<json::Value> uploads() const {
    std::vector<json::Value> out;
    for (const auto& r : standin.requests())
      if (r["method"] == "POST" && r["path"] == "/v1/builds") out.push_back(r);
    return out;
  }
  std::string secret() const { return json::parse(home.readFile(".tarnwick/config.json"))["buildSecret"]; }

  ConnectStandin standin;
  TempHome home;
  Service service{home};
  std::string phone;
};

TEST_F(BuildRelayE2E, APhoneGetsTheRelaysLinkForAPublishedBuildOnce) {
  const std::string bytes = crypto::randomBytes(700'001);
  const std::string link = publish(bytes);
  auto r = relay(link, phone);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string expected = "itms-services://?action=download-manifest&url=https%3A%2F%2Fbuilds.example.invalid%2F" +
                               crypto::sha256Hex(bytes) + ".plist";
  EXPECT_EQ(r.json(), json::Value({{"installUrl", expected}}));

  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["verified"].get<bool>()) << sent[0].dump();
  EXPECT_EQ(sent[0]["bodySha256"], crypto::sha256Hex(bytes));
  EXPECT_EQ(sent[0]["url"], "/v1/builds?bundle=com.example.my-app&version=1.2&title=My%20App");

  // Asked again: the same link, nothing uploaded.
  auto again = relay(link, phone);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["installUrl"], expected);
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_NE(home.readFile(".tarnwick/connect.log").find(" relayed My App 1.2 for install\n"), std::string::npos)
      << home.readFile(".tarnwick/connect.log");
}

TEST_F(BuildRelayE2E, RefusedRelaysUploadNothing) {
  const std::string link = publish("ipa bytes");
  const std::string manifestPrefix = std::string(kBase) + "/b/" + secret() + "/";
  auto linkTo = [](const std::string& manifest) {
    // The manifest address inside the link, encoded once more as the link carries it.
    std::string encoded;
    for (unsigned char c : manifest) {
      bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
      if (plain) {
        encoded += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    return "itms-services://?action=download-manifest&url=" + encoded;
  };
  struct Case {
    std::string what;
    std::string body;
    bool fromPhone;
    int status;
  };
  const std::vector<Case> cases = {
      {"the Mac itself", json::encode(json::Value{{"installUrl", link}}), false, 401},
      {"no JSON", "install", true, 400},
      {"no link", "{}", true, 400},
      {"a link of another type", R"({"installUrl":7})", true, 400},
      {"not an install link", json::encode(json::Value{{"installUrl", manifestPrefix + "My%20App/manifest.plist"}}),
       true, 404},
      {"another secret",
       json::encode(json::Value{
           {"installUrl", linkTo(std::string(kBase) + "/b/" + std::string(32, 'a') + "/My%20App/manifest.plist")}}),
       true, 404},
      {"a build never published",
       json::encode(json::Value{{"installUrl", linkTo(manifestPrefix + "Other/manifest.plist")}}), true, 404},
      {"the package, not the manifest",
       json::encode(json::Value{{"installUrl", linkTo(manifestPrefix + "My%20App/My%20App.ipa")}}), true, 404},
      {"a way out of the folder",
       json::encode(json::Value{{"installUrl", linkTo(manifestPrefix + "..%2F..%2Fmanifest.plist")}}), true, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.fromPhone ? service.post("/v1/builds/relay", c.body, phone) : service.post("/v1/builds/relay", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_TRUE(uploads().empty());

  // The relay refuses the upload: a failure of the service's, and nothing kept, so the next ask
  // uploads again.
  standin.script({{"path", "/v1/builds"}, {"status", 413}, {"body", R"({"error":"too_large"})"}});
  auto refused = relay(link, phone);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json(), json::Value({{"error", "internal_error"}}));
  auto later = relay(link, phone);
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(uploads().size(), 2u);
}

TEST(BuildRelayWithoutTunnel, APhoneIsAnsweredNotFoundAndTheMacUnauthorized) {
  TempHome home;
  Service service(home);
  const std::string phone = service.seedPhone("Phone");
  service.start();
  const std::string body = json::encode(json::Value{{"installUrl", "itms-services://?url=x"}});
  EXPECT_EQ(service.post("/v1/builds/relay", body, phone).status, 404);
  EXPECT_EQ(service.post("/v1/builds/relay", body).status, 401);
}

}  // namespace
}  // namespace tarnwick::test
