#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/Crypto.hpp"
#include "connect/ConnectError.hpp"
#include "connect/ConnectTestSupport.hpp"
#include "connect/DeviceIdentity.hpp"
#include "platform/Keychain.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace tarnwick::test::connect;
namespace fs = std::filesystem;

namespace {

struct StatOf {
  ino_t inode = 0;
  timespec mtime{};
};
StatOf statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim};
}

std::string storedScalar(const fs::path& file) {
  auto bytes = readBytes(file);
  EXPECT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], '\x02');
  return bytes.substr(1);
}

// A keychain that is locked: every call answers unavailable, and a write is remembered.
class LockedKeychain : public platform::Keychain {
 public:
  int writes = 0;
  Result get(std::string_view, std::string_view) override { return {Status::unavailable, ""}; }
  Status set(std::string_view, std::string_view, std::string_view, std::string_view, bool) override {
    ++writes;
    return Status::unavailable;
  }
  Status remove(std::string_view, std::string_view) override { return Status::unavailable; }
};

}  // namespace

TEST(DeviceIdentity, MissingFileIsCreatedOnceWithParentsAndKeptAfter) {
  test::TempHome home;
  auto file = home.path() / "a" / "b" / "connect-identity";
  auto first = DeviceIdentity::load(file);
  EXPECT_EQ(test::modeOf(file), 0600);
  EXPECT_EQ(first.id().size(), 32u);
  EXPECT_EQ(first.publicKey().size(), 65u);
  EXPECT_FALSE(first.hardwareBacked());
  EXPECT_EQ(DeviceIdentity::id(first.publicKey()), first.id());
  auto scalar = storedScalar(file);
  auto before = statOf(file);

  auto second = DeviceIdentity::load(file);
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(second.publicKey(), first.publicKey());
  auto after = statOf(file);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(storedScalar(file), scalar);
}

TEST(DeviceIdentity, UndecodableStoresAreReplaced) {
  test::TempHome home;
  auto valid = crypto::p256::PrivateKey::generateCompact().scalar();
  struct Case {
    std::string name, bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"tag 0", std::string(1, '\x00') + valid},
      {"tag 1", std::string(1, '\x01') + valid},
      {"tag 3", std::string(1, '\x03') + valid},
      {"tag 2 with 31 bytes", std::string(1, '\x02') + valid.substr(1)},
      {"tag 2 with 33 bytes", std::string(1, '\x02') + valid + "x"},
      {"zero scalar", std::string(1, '\x02') + std::string(32, '\0')},
      {"scalar n", std::string(1, '\x02') + orderN()},
      {"scalar above n", std::string(1, '\x02') + std::string(32, '\xff')},
      {"over 4 KiB", std::string(1, '\x02') + valid + std::string(5000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = home.path() / "connect-identity";
    writeBytes(file, c.bytes);
    ::chmod(file.c_str(), 0644);
    auto identity = DeviceIdentity::load(file);
    auto scalar = storedScalar(file);
    EXPECT_NE(scalar, valid);
    EXPECT_EQ(test::modeOf(file), 0600);
    EXPECT_EQ(DeviceIdentity::software(scalar).id(), identity.id());
  }
}

TEST(DeviceIdentity, StoredSoftwareKeyIsRestored) {
  test::TempHome home;
  auto key = crypto::p256::PrivateKey::generateCompact();
  auto file = home.path() / "connect-identity";
  writeBytes(file, std::string(1, '\x02') + key.scalar());
  auto identity = DeviceIdentity::load(file);
  EXPECT_EQ(identity.publicKey(), key.publicKey());
  EXPECT_EQ(readBytes(file), std::string(1, '\x02') + key.scalar());
}

TEST(DeviceIdentity, UnreadablePathFailsAndWritesNothing) {
  test::TempHome home;
  auto file = home.path() / "connect-identity";
  fs::create_directory(file);
  EXPECT_THROW(DeviceIdentity::load(file), std::system_error);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

TEST(DeviceIdentity, PathUnderAFileFailsWithTheFileSystemError) {
  test::TempHome home;
  writeBytes(home.path() / "plain", "x");
  try {
    DeviceIdentity::load(home.path() / "plain" / "sub" / "connect-identity");
    ADD_FAILURE() << "loaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
  EXPECT_EQ(readBytes(home.path() / "plain"), "x");
}

TEST(DeviceIdentity, NewKeysAreCompactRepresentable) {
  for (int i = 0; i < 500; ++i) {
    auto pub = crypto::p256::PrivateKey::generateCompact().publicKey();
    auto y = pub.substr(33);
    ASSERT_LE(y, subtract(primeP(), y)) << i;  // same-length big-endian: byte order is number order
  }
}

TEST(DeviceIdentity, IdIsTheFirstHalfOfTheKeyHash) {
  auto key = crypto::p256::PrivateKey::generateCompact().publicKey();
  EXPECT_EQ(DeviceIdentity::id(key), crypto::sha256Hex(key).substr(0, 32));
  EXPECT_EQ(DeviceIdentity::id(key), DeviceIdentity::id(key));
  for (size_t i = 0; i < key.size(); i += 16) {
    auto changed = key;
    changed[i] = static_cast<char>(changed[i] ^ 1);
    EXPECT_NE(DeviceIdentity::id(changed), DeviceIdentity::id(key));
  }
}

TEST(DeviceIdentity, VerifyRefusesEveryDefect) {
  auto identity = DeviceIdentity::software(crypto::p256::PrivateKey::generateCompact().scalar());
  std::string data = "mirrow-connect-v1\noffer";
  auto der = identity.sign(data);
  auto raw = *crypto::p256::derToRaw(der);
  auto offCurve = identity.publicKey();
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  // r's INTEGER with its length in the long form: the same numbers, not minimal DER.
  std::string longForm = der;
  longForm.insert(3, 1, longForm[3]);
  longForm[3] = '\x81';
  longForm[1] = static_cast<char>(longForm[1] + 1);
  auto compressed =
      std::string(1, static_cast<char>(0x02 + (identity.publicKey()[64] & 1))) + identity.publicKey().substr(1, 32);
  struct Case {
    std::string name, signature, data, key;
    bool valid;
  };
  std::vector<Case> cases = {
      {"good", der, data, identity.publicKey(), true},
      {"data changed", der, data + " ", identity.publicKey(), false},
      {"raw r||s", raw, data, identity.publicKey(), false},
      {"trailing byte", der + std::string(1, '\0'), data, identity.publicKey(), false},
      {"long-form length", longForm, data, identity.publicKey(), false},
      {"empty", "", data, identity.publicKey(), false},
      {"key off the curve", der, data, offCurve, false},
      {"64-byte key", der, data, identity.publicKey().substr(1), false},
      {"compressed key", der, data, compressed, false},
      {"empty key", der, data, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceIdentity::verify(c.signature, c.data, c.key), c.valid);
  }
  EXPECT_EQ(crypto::p256::rawToDer(raw), der);
}

TEST(DeviceIdentity, KeychainFormCreatesOnlyWhenTheItemIsMissing) {
  test::TempHome home;
  auto keychain = platform::Keychain::fileStore(home.path() / "keychain");
  EXPECT_EQ(keychain->get("app.test.connect", "identity").status, platform::Keychain::Status::notFound);
  auto first = DeviceIdentity::loadService("app.test.connect", *keychain);
  auto stored = keychain->get("app.test.connect", "identity");
  ASSERT_EQ(stored.status, platform::Keychain::Status::ok);
  EXPECT_EQ(stored.data.size(), 33u);
  auto second = DeviceIdentity::loadService("app.test.connect", *keychain);
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(keychain->get("app.test.connect", "identity").data, stored.data);

  LockedKeychain locked;
  try {
    DeviceIdentity::loadService("app.test.connect", locked);
    ADD_FAILURE() << "a locked keychain made an identity";
  } catch (const ConnectError& e) {
    EXPECT_EQ(e, ConnectError::keychain(ConnectError::kInteractionNotAllowed));
  }
  EXPECT_EQ(locked.writes, 0);
}

TEST(ConnectError, TextFormNamesTheCaseAndItsValue) {
  EXPECT_EQ(ConnectError::peerFailed("signaling refused to listen").text(),
            "peerFailed(\"signaling refused to listen\")");
  EXPECT_EQ(ConnectError::keychain(-25308).text(), "keychain(-25308)");
  EXPECT_EQ(ConnectError(ConnectError::Case::pairingRejected).text(), "pairingRejected");
  EXPECT_EQ(ConnectError(ConnectError::Case::stale).text(), "stale");
  EXPECT_STREQ(ConnectError(ConnectError::Case::closed).what(), "closed");
  EXPECT_EQ(ConnectError::keychain(1), ConnectError::keychain(1));
  EXPECT_FALSE(ConnectError::keychain(1) == ConnectError::keychain(2));
  EXPECT_FALSE(ConnectError(ConnectError::Case::stale) == ConnectError(ConnectError::Case::replayed));
}
