#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "PushTestSupport.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "push/APNSToken.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

APNSConfig configFor(std::string keyPath) {
  return APNSConfig{std::move(keyPath), "KEY1234567", "TEAM123456", "dev.mirrow.app"};
}

// Verifies tokens with Debian's python3-jwt against the public key; prints one line
// "<alg> <kid> <iss> <iat>" per token.
constexpr const char* kVerify = R"(
import sys, jwt
key = open(sys.argv[1]).read()
for token in sys.argv[2:]:
    header = jwt.get_unverified_header(token)
    claims = jwt.decode(token, key, algorithms=["ES256"])
    print(header["alg"], header["kid"], claims["iss"], claims["iat"])
)";

}  // namespace

TEST(APNSConfig, KeyLocationAndStatus) {
  test::TempHome home;
  const fs::path h = home.path();
  struct Case {
    std::string keyPath;
    fs::path expected;
  };
  const Case cases[] = {
      {"~", h},
      {"~/.tarnwick/apns.p8", h / ".tarnwick/apns.p8"},
      {"~//etc/apns.p8", h / "etc/apns.p8"},
      {"keys/apns.p8", h / "keys/apns.p8"},
      {"keys/../other/./apns.p8", h / "other/apns.p8"},
      {"/etc/tarnwick/../apns.p8", "/etc/apns.p8"},
  };
  for (const Case& c : cases) EXPECT_EQ(apns::keyURL(configFor(c.keyPath), h), c.expected) << c.keyPath;

  // The home folder is a folder: no key.
  EXPECT_FALSE(apns::hasKey(configFor("~"), h));
  EXPECT_EQ(apns::status(configFor("~"), h), "Phone notifications: off (no Apple key)");
  EXPECT_FALSE(apns::hasKey(configFor("keys/apns.p8"), h));
  home.writeFile("keys/apns.p8", "x");
  EXPECT_TRUE(apns::hasKey(configFor("keys/apns.p8"), h));
  EXPECT_EQ(apns::status(configFor("keys/apns.p8"), h), "Phone notifications: on");
}

TEST(APNSToken, SignedTokensVerifyIndependently) {
  test::TempHome home;
  auto key = test::makeP256Key(home.path(), "apns");
  // Both key forms; many tokens, so that some r or s values are shorter than 32 bytes and need padding.
  for (const fs::path& file : {key.pkcs8, key.sec1}) {
    std::string pem = *files::read(file);
    std::vector<std::string> args{key.publicKey.string()};
    for (int i = 0; i < 150; ++i)
      args.push_back(apns::signES256(pem, "KEY1234567", "TEAM123456", Date::fromSeconds(1'600'000'000.9 + i)));
    std::string out = test::python(kVerify, args);
    std::string expected;
    for (int i = 0; i < 150; ++i) expected += "ES256 KEY1234567 TEAM123456 " + std::to_string(1'600'000'000 + i) + "\n";
    EXPECT_EQ(out, expected) << file;
  }
}

TEST(APNSToken, HeaderAndClaimsAreSortedJSON) {
  test::TempHome home;
  auto key = test::makeP256Key(home.path(), "apns");
  std::string token = apns::signES256(home.readFile("apns.p8"), "K/1", "T", Date::fromSeconds(12));
  auto dot = token.find('.');
  auto dot2 = token.find('.', dot + 1);
  // {"alg":"ES256","kid":"K\/1"} and {"iat":12,"iss":"T"} in base64url without padding.
  EXPECT_EQ(token.substr(0, dot), "eyJhbGciOiJFUzI1NiIsImtpZCI6IktcLzEifQ");
  EXPECT_EQ(token.substr(dot + 1, dot2 - dot - 1), "eyJpYXQiOjEyLCJpc3MiOiJUIn0");
  EXPECT_EQ(token.size() - dot2 - 1, 86u);  // 64 bytes of signature
}

TEST(APNSToken, UnusableKeysAreRefused) {
  test::TempHome home;
  const fs::path d = home.path();
  test::runOrThrow("/usr/bin/openssl",
                   {"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", (d / "p384.pem").string()});
  test::runOrThrow("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", (d / "ed.pem").string()});
  auto key = test::makeP256Key(d, "good");
  test::runOrThrow("/usr/bin/openssl", {"pkcs8", "-topk8", "-in", key.sec1.string(), "-passout", "pass:secret", "-out",
                                        (d / "locked.p8").string()});
  for (const char* name : {"p384.pem", "ed.pem", "locked.p8", "good.pub"}) {
    EXPECT_THROW(apns::signES256(home.readFile(name), "K", "T", Date::fromSeconds(1)), std::runtime_error) << name;
  }
  EXPECT_THROW(apns::signES256("not a key", "K", "T", Date::fromSeconds(1)), std::runtime_error);
}

TEST(APNSToken, DERSignatureBecomesPaddedRAndS) {
  // r = 1 (one byte), s = 32 bytes of 0xff (33 in DER, with its leading zero).
  std::string der = std::string("\x30\x26\x02\x01\x01\x02\x21\x00", 8) + std::string(32, '\xff');
  std::string raw = apns::rawSignature(der);
  EXPECT_EQ(raw, std::string(31, '\0') + "\x01" + std::string(32, '\xff'));
  EXPECT_THROW(apns::rawSignature("\x30\x00"), std::runtime_error);
  // An r of 33 significant bytes does not fit.
  std::string tooLong =
      std::string("\x30\x27\x02\x22\x01", 5) + std::string(33, '\x01') + std::string("\x02\x01\x01", 3);
  EXPECT_THROW(apns::rawSignature(tooLong), std::runtime_error);
}

TEST(APNSToken, CachedForLessThan3000Seconds) {
  test::TempHome home;
  fs::create_directories(home.state());
  auto key = test::makeP256Key(home.state(), "apns");
  fs::rename(key.pkcs8, home.state() / "apns.p8");
  APNSTokenProvider provider(configFor("~/.tarnwick/apns.p8"), home.path());
  const Date t0 = Date::fromSeconds(1'800'000'000);
  std::string first = provider.token(t0);
  // With the key file gone, only a cached token can be answered.
  fs::remove(home.state() / "apns.p8");
  EXPECT_EQ(provider.token(t0.addingSeconds(2999)), first);
  EXPECT_EQ(provider.token(t0.addingSeconds(2999.999)), first);
  EXPECT_THROW(provider.token(t0.addingSeconds(3000)), std::runtime_error);
  EXPECT_THROW(provider.token(t0.addingSeconds(-1)), std::runtime_error);  // issued "in the future"
  // A failure caches nothing; the key's return is picked up at the next call.
  key = test::makeP256Key(home.state(), "again");
  fs::rename(key.pkcs8, home.state() / "apns.p8");
  std::string second = provider.token(t0.addingSeconds(3000));
  EXPECT_NE(second, first);
  EXPECT_EQ(provider.token(t0.addingSeconds(5999)), second);
}
