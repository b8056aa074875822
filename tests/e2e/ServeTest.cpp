// `tarnwick serve` itself: the banner, the failure report when the port is taken, and the small
// endpoints a phone calls while it sets itself up (health, presence, push devices, push status).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

TEST(ServeE2E, BannerIsTheOnlyOutput) {
  TempHome home;
  Service service(home);
  service.start();
  EXPECT_EQ(service.out(), std::string(Service::kBanner) + std::to_string(service.port()) + ".\n");

  auto health = service.get("/v1/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"name":"Test Mac","ok":true,"version":"0.1.0"})");
  EXPECT_EQ(service.client().get("/v1/health", std::nullopt).status, 401);
  EXPECT_EQ(service.client().get("/v1/health", "0000").status, 401);
  EXPECT_EQ(service.client().request("POST", "/v1/health", "{}", service.masterKey()).status, 404);
}

TEST(ServeE2E, TakenPortIsAFailureWithoutBanner) {
  TempHome home;
  Service service(home);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(service.port()));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  service.launch();
  auto status = service.waitExit(std::chrono::seconds(20));
  close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(service.out(), "");
  EXPECT_FALSE(service.err().empty());
  EXPECT_EQ(service.err().back(), '\n');
}

TEST(ServeE2E, Presence) {
  TempHome home;
  Service service(home);
  std::string phone = service.seedPhone("Pixel");
  service.start();

  EXPECT_EQ(service.get("/v1/presence").body, R"({"mode":"automatic"})");
  EXPECT_EQ(service.get("/v1/presence", phone).body, R"({"mode":"automatic"})");

  struct Case {
    std::string body;
    bool fromPhone;
    int status;
  };
  for (const auto& c : std::vector<Case>{{R"({"mode":"away"})", true, 401},
                                         {R"({"mode":"Away"})", false, 400},
                                         {R"({"mode":"gone"})", false, 400},
                                         {R"({})", false, 400},
                                         {"", false, 400},
                                         {R"({"mode":"desk"})", false, 200}}) {
    SCOPED_TRACE(c.body);
    auto r = c.fromPhone ? service.post("/v1/presence", c.body, phone) : service.post("/v1/presence", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(service.get("/v1/presence", phone).body, R"({"mode":"desk"})");
  // A phone is refused before its body is read.
  EXPECT_EQ(service.post("/v1/presence", "not json", phone).status, 401);

  // The mode survives a restart.
  service.stop();
  service.start();
  EXPECT_EQ(service.get("/v1/presence").body, R"({"mode":"desk"})");
}

TEST(ServeE2E, PushDevices) {
  TempHome home;
  Service service(home);
  std::string phone = service.seedPhone("Pixel");
  std::string tablet = service.seedPhone("Tablet");
  service.start();

  std::string tokenA = std::string(64, 'a') + "0123ab";
  std::string tokenB = std::string(64, 'b') + "4567cd";
  EXPECT_EQ(
      service.post("/v1/devices", R"({"apnsToken":")" + tokenA + R"(","name":"Pixel","sandbox":true})", phone).body,
      R"({"ok":true})");
  EXPECT_EQ(service.post("/v1/devices", R"({"apnsToken":")" + tokenB + R"(","name":" Desk ","sandbox":false})").status,
            200);

  for (const auto& b : std::vector<std::string>{"", "{}", R"({"apnsToken":"","name":"x","sandbox":true})",
                                                R"({"apnsToken":"abc","name":"x","sandbox":true})",  // odd length
                                                R"({"apnsToken":"zz","name":"x","sandbox":true})",   // not hex
                                                R"({"apnsToken":"aa","name":"   ","sandbox":true})",
                                                R"({"apnsToken":"aa","name":"x","sandbox":"yes"})"}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(service.post("/v1/devices", b).status, 400);
  }

  auto list = service.get("/v1/devices", phone);
  ASSERT_EQ(list.status, 200);
  auto l = list.json();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["tokenEnd"], "0123ab");
  EXPECT_EQ(l[0]["name"], "Pixel");
  EXPECT_EQ(l[1]["tokenEnd"], "4567cd");
  EXPECT_EQ(l[1]["name"], " Desk ");
  EXPECT_EQ(list.body.find(tokenA), std::string::npos);

  auto status = service.get("/v1/push-status", phone);
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.json().contains("mode"));
  EXPECT_TRUE(status.json().contains("devices"));

  // Removal takes the token in any letter case; an unknown valid token is no failure.
  std::string upper = tokenA;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/" + upper, std::nullopt, phone).body, R"({"ok":true})");
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/" + upper, std::nullopt, phone).status, 200);
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/xyz", std::nullopt, phone).status, 400);
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices", std::nullopt, phone).status, 404);
  l = service.get("/v1/devices").json();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["tokenEnd"], "4567cd");

  // A phone changes only its own registrations; another phone's, or the Mac's, is no device to it.
  std::string tokenC = std::string(64, 'e') + "89abcd";
  ASSERT_EQ(
      service.post("/v1/devices", R"({"apnsToken":")" + tokenC + R"(","name":"Tab","sandbox":true})", tablet).status,
      200);
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/" + tokenC, std::nullopt, phone).status, 404);
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/" + tokenB, std::nullopt, phone).status, 404);
  EXPECT_EQ(
      service.post("/v1/devices", R"({"apnsToken":")" + tokenC + R"(","name":"Mine","sandbox":true})", phone).status,
      404);
  EXPECT_EQ(service.get("/v1/devices").json().size(), 2u);
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/" + tokenC, std::nullopt, tablet).status, 200);
  EXPECT_EQ(service.client().request("DELETE", "/v1/devices/" + tokenB, std::nullopt, service.masterKey()).status, 200);
  EXPECT_EQ(service.get("/v1/devices").body, "[]");

  // The test notification is answered at once and never reaches the inbox.
  EXPECT_EQ(service.post("/v1/test-push", "", phone).body, R"({"ok":true})");
  EXPECT_EQ(service.get("/v1/items").json()["items"].size(), 0u);
}

}  // namespace
}  // namespace tarnwick::test
