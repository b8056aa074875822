// `tarnwick builds-url` as the developer runs it: the private install page's address from the
// configuration's public address and build secret, or the pairing text without one.
#include <gtest/gtest.h>

#include <string>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "core/Config.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

TEST(BuildsURLE2E, ThePageAddressOrThePairingText) {
  TempHome home;
  auto unpaired = runTarnwick({"builds-url"});
  EXPECT_EQ(unpaired.status, 1);
  EXPECT_EQ(unpaired.out, "");
  EXPECT_EQ(unpaired.err, "Pair this Mac with tarnwick pair before publishing builds.\n");

  Config::savePublicURL("https://mac.tail1234.ts.net:8443", home.path());
  const std::string secret = json::parse(home.readFile(".tarnwick/config.json"))["buildSecret"];
  ASSERT_EQ(secret.size(), 32u);
  auto paired = runTarnwick({"builds-url"});
  EXPECT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out, "https://mac.tail1234.ts.net:8443/b/" + secret + "/\n");
  // Nothing is made on disk for it.
  EXPECT_FALSE(std::filesystem::exists(home.state() / "builds"));
}

}  // namespace
}  // namespace tarnwick::test
