// Pairing and paired phones through the real `tarnwick serve`. Issuing a code needs the owner, and no
// polkit agent runs here, so the executable refuses it; the whole exchange runs in-process with an
// injected confirmer (ComposedTest.cpp).
#include <gtest/gtest.h>

#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

TEST(PairingE2E, CodeNeedsTheOwner) {
  TempHome home;
  Service service(home);
  std::string phone = service.seedPhone("Pixel");
  service.start();

  auto r = service.post("/v1/pair/code", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"not_confirmed"})");
  EXPECT_EQ(service.post("/v1/pair/code", "", phone).status, 401);

  // No code is pending, so every exchange is a wrong code; the body is read leniently and no key is
  // needed.
  for (const char* body : {"", "not json", R"({"code":"calm-otter-07","name":"Pixel"})", R"({"name":"x"})"}) {
    SCOPED_TRACE(body);
    auto e = service.client().request("POST", "/v1/pair", std::string(body), std::nullopt);
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.body, R"({"error":"bad_code"})");
  }
  EXPECT_EQ(service.client().get("/v1/pair", std::nullopt).status, 401);
  EXPECT_EQ(service.get("/v1/pair").status, 404);

  // Without a tunnel the account pairing does not exist, whatever the body.
  auto account = service.client().request("POST", "/v1/pair/account", std::string("{}"), std::nullopt);
  EXPECT_EQ(account.status, 404);
  EXPECT_EQ(account.body, R"({"error":"not_found"})");
}

TEST(PairingE2E, PhonesAreTheMacsBusiness) {
  TempHome home;
  Service service(home);
  std::string pixelID, otherID;
  std::string pixel = service.seedPhone("Pixel", &pixelID);
  std::string other = service.seedPhone("Tablet", &otherID);
  service.start();

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/phones"}, {"POST", "/v1/phones/remove"}, {"POST", "/v1/pair/code"}}) {
    SCOPED_TRACE(path);
    auto r = service.client().request(method, path, std::string(R"({"nameOrID":"Tablet"})"), pixel);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  }

  auto list = service.get("/v1/phones");
  ASSERT_EQ(list.status, 200);
  auto l = list.json();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["id"], pixelID);
  EXPECT_EQ(l[0]["name"], "Pixel");
  EXPECT_FALSE(l[0].contains("keyHash"));

  // The phone registers its push device; removing the phone removes it too.
  std::string token = std::string(62, 'c') + "abcdef";
  ASSERT_EQ(
      service.post("/v1/devices", R"({"apnsToken":")" + token + R"(","name":"Pixel","sandbox":true})", pixel).status,
      200);
  ASSERT_EQ(
      service.post("/v1/devices", R"({"apnsToken":")" + std::string(64, 'd') + R"(","name":"Mac","sandbox":true})")
          .status,
      200);
  ASSERT_EQ(service.get("/v1/devices").json().size(), 2u);

  EXPECT_EQ(service.post("/v1/phones/remove", R"({"nameOrID":"Nobody"})").status, 404);
  EXPECT_EQ(service.post("/v1/phones/remove", R"({})").status, 400);
  auto removed = service.post("/v1/phones/remove", R"({"nameOrID":"Pixel"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"ok":true})");

  EXPECT_EQ(service.get("/v1/health", pixel).status, 401);
  EXPECT_EQ(service.get("/v1/health", other).status, 200);
  auto devices = service.get("/v1/devices").json();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Mac");
  l = service.get("/v1/phones").json();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["id"], otherID);

  // By id as well.
  EXPECT_EQ(service.post("/v1/phones/remove", R"({"nameOrID":")" + otherID + R"("})").status, 200);
  EXPECT_EQ(service.get("/v1/phones").body, "[]");
}

}  // namespace
}  // namespace tarnwick::test
