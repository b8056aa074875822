// Keys and signatures made by openssl and checked by us, and ours checked by openssl.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/Crypto.hpp"
#include "connect/ConnectTestSupport.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/PairingProof.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace tarnwick::test::connect;

namespace {

// The private scalar that `openssl ec -text` prints as "priv:" and indented hex lines.
std::string privOfText(const std::string& text) {
  auto at = text.find("priv:");
  auto end = text.find("pub:");
  std::string hex;
  for (char c : text.substr(at + 5, end - at - 5))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  auto bytes = unhex(hex);
  if (bytes.size() > 32) bytes = bytes.substr(bytes.size() - 32);  // a leading 00 when the top bit is set
  return std::string(32 - bytes.size(), '\0') + bytes;
}

}  // namespace

TEST(OpenSslFixtures, KeysAndSignaturesAgreeBothWays) {
  test::TempHome home;
  auto dir = home.path();
  auto pem = (dir / "key.pem").string();
  runTool("openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", pem});
  auto spki = runTool("openssl", {"ec", "-in", pem, "-pubout", "-conv_form", "uncompressed", "-outform", "DER"});
  runTool("openssl", {"ec", "-in", pem, "-pubout", "-out", (dir / "pub.pem").string()});
  auto point = pointOfSpki(spki);
  ASSERT_EQ(point.size(), 65u);
  ASSERT_EQ(point[0], '\x04');
  auto scalar = privOfText(runTool("openssl", {"ec", "-in", pem, "-noout", "-text"}));
  auto identity = DeviceIdentity::software(scalar);
  EXPECT_EQ(identity.publicKey(), point);

  // openssl signs, we verify.
  std::string data = "mirrow-connect-v1\noffer\nfrom\nto\ns\nn\n12.500\nv=0\r\n\n\n";
  writeBytes(dir / "data", data);
  runTool("openssl", {"dgst", "-sha256", "-sign", pem, "-out", (dir / "theirs.sig").string(), (dir / "data").string()});
  auto theirs = readBytes(dir / "theirs.sig");
  EXPECT_TRUE(DeviceIdentity::verify(theirs, data, point));
  EXPECT_FALSE(DeviceIdentity::verify(theirs, data + "x", point));

  // We sign, openssl verifies; and refuses the same signature over other data.
  writeBytes(dir / "ours.sig", identity.sign(data));
  auto verdict = runTool("openssl", {"dgst", "-sha256", "-verify", (dir / "pub.pem").string(), "-signature",
                                     (dir / "ours.sig").string(), (dir / "data").string()});
  EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;
  writeBytes(dir / "other", data + "x");
  int status = 0;
  runTool("openssl",
          {"dgst", "-sha256", "-verify", (dir / "pub.pem").string(), "-signature", (dir / "ours.sig").string(),
           (dir / "other").string()},
          true, &status);
  EXPECT_NE(status, 0);
}

TEST(OpenSslFixtures, PairingProofIsTheHmacOpensslComputes) {
  test::TempHome home;
  auto key = crypto::p256::PrivateKey::generateCompact().publicKey();
  const std::string mac = "00112233445566778899aabbccddeeff", nonce = "5D1C0A3E-0000-4000-8000-000000000001";
  auto hash = pairingProof::codeHash(" Brave-Otter-42\t");
  writeBytes(home.path() / "message", key + mac + nonce);
  auto out = runTool("openssl",
                     {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "key:" + hash, (home.path() / "message").string()});
  auto hex = out.substr(out.rfind(' ') + 1, 64);
  EXPECT_EQ(crypto::hex(pairingProof::make(hash, key, mac, nonce)), hex) << out;
  EXPECT_EQ(hash, runTool("sh", {"-c", "printf %s brave-otter-42 | openssl dgst -sha256 -r"}).substr(0, 64));
}
