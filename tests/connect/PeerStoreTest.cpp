#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.hpp"
#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "connect/ConnectTestSupport.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/PeerStore.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace tarnwick::test::connect;
namespace fs = std::filesystem;

namespace {

std::string phoneKey() { return crypto::p256::PrivateKey::generateCompact().publicKey(); }

class PeerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(platform::Keychain::defaultFolder())));
    clock_ = std::make_shared<ManualClock>(*Date::parseIso("2026-12-18T10:00:00Z"));
    FileSeal::setClock(clock_);
    file_ = home_.state() / "connect-peers.json";
    fs::create_directories(home_.state());
  }
  void TearDown() override {
    FileSeal::setKeyProvider(nullptr);
    FileSeal::setClock(nullptr);
  }
  std::vector<std::string> folderNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempHome home_;
  std::shared_ptr<ManualClock> clock_;
  fs::path file_;
};

}  // namespace

TEST_F(PeerStoreTest, PinKeepsFirstTimeAndPhoneAndTakesNewestName) {
  auto key = phoneKey();
  PeerStore store(file_, clock_);
  store.pin(key, "iPhone", std::nullopt);
  auto firstAt = clock_->now();
  clock_->advance(60);
  store.pin(key, "Ada's phone", std::string("phone-1"));
  clock_->advance(60);
  store.pin(key, "Ada", std::nullopt);
  auto all = store.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, DeviceIdentity::id(key));
  EXPECT_EQ(all[0].name, "Ada");
  EXPECT_EQ(all[0].pairedAt, firstAt);
  EXPECT_EQ(all[0].phoneID, "phone-1");
  store.pin(key, "Ada", std::string("phone-2"));
  EXPECT_EQ(store.all()[0].phoneID, "phone-2");
  EXPECT_EQ(store.key(DeviceIdentity::id(key)), key);
  EXPECT_FALSE(store.key("nobody"));
  EXPECT_EQ(store.keysOfPhone("phone-2"), std::vector<std::string>{DeviceIdentity::id(key)});
  EXPECT_TRUE(store.keysOfPhone("phone-1").empty());

  // Sealed, 0600, and read back whole by the next start.
  EXPECT_EQ(test::modeOf(file_), 0600);
  EXPECT_EQ(FileSeal::check(file_), FileSeal::Check::ok);
  PeerStore again(file_, clock_);
  EXPECT_EQ(again.all(), store.all());
}

TEST_F(PeerStoreTest, EdgeCaseTable) {
  auto a = phoneKey(), b = phoneKey(), c = phoneKey();
  auto record = [](const std::string& key, const std::string& name, double at, const char* phone) {
    return PeerStore::Pinned{DeviceIdentity::id(key), key, name, *Date::fromReferenceSeconds(at),
                             phone ? std::optional<std::string>(phone) : std::nullopt};
  };
  struct Case {
    std::string name, file;
    std::vector<std::string> ids;  // of all(), in order
  };
  auto ra = record(a, "a", 100, "p"), rb = record(b, "b", 50, nullptr), rc = record(c, "c", 150, nullptr);
  auto rb2 = record(b, "b-later", 70, nullptr);
  std::string noName = "[{\"id\":\"x\",\"publicKey\":\"" + base64::encode(a) + "\",\"pairedAt\":1}]";
  std::vector<Case> cases = {
      {"oldest first", PeerStore::encodeFile({ra, rb, rc}), {rb.id, ra.id, rc.id}},
      {"later duplicate id wins", PeerStore::encodeFile({rb, ra, rb2}), {rb.id, ra.id}},
      {"element without name", noName, {}},
      {"not an array", "{}", {}},
      {"empty array", "[]", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    FileSeal::write(file_, t.file);
    PeerStore store(file_, clock_);
    std::vector<std::string> ids;
    for (const auto& r : store.all()) ids.push_back(r.id);
    EXPECT_EQ(ids, t.ids);
    if (t.name == "later duplicate id wins") {
      EXPECT_EQ(store.all()[0].name, "b-later");
    }
    fs::remove(file_);
    fs::remove(FileSeal::sidecar(file_));
  }
}

TEST_F(PeerStoreTest, FileFormAndServedForm) {
  auto key = phoneKey();
  PeerStore::Pinned p{DeviceIdentity::id(key), key, "Ada", *Date::fromReferenceSeconds(0), std::string("phone-1")};
  auto text = p.fileJson();
  EXPECT_EQ(text, "{\"id\":\"" + p.id + "\",\"publicKey\":" + json::encode(json::Value(base64::encode(key))) +
                      ",\"name\":\"Ada\",\"pairedAt\":0,\"phoneID\":\"phone-1\"}");
  EXPECT_EQ(base64::encode(key).size(), 88u);
  auto served = p.apiJson();
  EXPECT_EQ(served["pairedAt"], "2001-01-01T00:00:00Z");
  EXPECT_EQ(served["publicKey"], base64::encode(key));
  p.phoneID.reset();
  EXPECT_EQ(p.fileJson().find("phoneID"), std::string::npos);
  EXPECT_FALSE(p.apiJson().contains("phoneID"));
  EXPECT_EQ(PeerStore::decodeFile("[" + p.fileJson() + "]"), std::vector<PeerStore::Pinned>{p});
}

TEST_F(PeerStoreTest, RevokeOfAnUnknownIdWritesNothing) {
  auto key = phoneKey();
  PeerStore store(file_, clock_);
  store.pin(key, "iPhone", std::nullopt);
  auto before = readBytes(file_);
  auto sealBefore = readBytes(FileSeal::sidecar(file_));
  auto mtime = fs::last_write_time(file_);
  EXPECT_FALSE(store.revoke("0000"));
  EXPECT_EQ(fs::last_write_time(file_), mtime);
  EXPECT_EQ(readBytes(FileSeal::sidecar(file_)), sealBefore);
  EXPECT_TRUE(store.revoke(DeviceIdentity::id(key)));
  EXPECT_EQ(readBytes(file_), "[]");
  EXPECT_NE(readBytes(file_), before);
}

TEST_F(PeerStoreTest, WithoutAPathNothingIsWritten) {
  PeerStore store(std::nullopt, clock_);
  auto key = phoneKey();
  store.pin(key, "iPhone", std::nullopt);
  EXPECT_EQ(store.all().size(), 1u);
  EXPECT_TRUE(store.revoke(DeviceIdentity::id(key)));
  EXPECT_TRUE(folderNames().empty());
}

TEST_F(PeerStoreTest, HandEditedFileIsMovedAsideByTheSeal) {
  PeerStore store(file_, clock_);
  store.pin(phoneKey(), "iPhone", std::nullopt);
  auto bytes = readBytes(file_);
  writeBytes(file_, bytes.substr(0, bytes.size() - 1) + " ]");
  PeerStore reopened(file_, clock_);
  EXPECT_TRUE(reopened.all().empty());
  EXPECT_FALSE(fs::exists(file_));
  auto names = folderNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("connect-peers.json.changed-")) << names[0];
}

TEST_F(PeerStoreTest, SealedButUndecodableFileIsMovedAsideNotOverwritten) {
  FileSeal::write(file_, "[{\"id\":1}]");
  testing::internal::CaptureStderr();
  PeerStore store(file_, clock_);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("connect-peers.json.unreadable-20261218T100000Z"), std::string::npos) << err;
  EXPECT_EQ(folderNames(), (std::vector<std::string>{"connect-peers.json.unreadable-20261218T100000Z",
                                                     "connect-peers.json.unreadable-20261218T100000Z.seal"}));
  EXPECT_EQ(readBytes(file_.parent_path() / "connect-peers.json.unreadable-20261218T100000Z"), "[{\"id\":1}]");
  store.pin(phoneKey(), "iPhone", std::nullopt);
  EXPECT_EQ(store.all().size(), 1u);
}

TEST_F(PeerStoreTest, EightThreadsPinningFiftyKeysEach) {
  std::vector<std::vector<std::string>> keys(8);
  for (auto& list : keys)
    for (int i = 0; i < 50; ++i) list.push_back(phoneKey());
  {
    PeerStore store(file_, clock_);
    std::vector<std::thread> threads;
    for (const auto& list : keys)
      threads.emplace_back([&store, &list] {
        for (const auto& key : list) store.pin(key, "iPhone", std::nullopt);
      });
    for (auto& t : threads) t.join();
  }
  PeerStore reloaded(file_, clock_);
  EXPECT_EQ(reloaded.all().size(), 400u);
  for (const auto& list : keys)
    for (const auto& key : list) EXPECT_EQ(reloaded.key(DeviceIdentity::id(key)), key);
  EXPECT_EQ(FileSeal::check(file_), FileSeal::Check::ok);
}
