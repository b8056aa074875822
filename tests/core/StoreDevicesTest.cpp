#include "StoreHarness.hpp"
#include "base/Base64.hpp"

using namespace tarnwick;
using namespace tarnwick::test;
using K = ServiceError::Kind;

namespace {

class StoreDevices : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  RelayRegistration relay(std::string deviceID = "11111111-2222-4333-8444-555555555555") {
    return RelayRegistration{origin,
                             std::move(deviceID),
                             std::string(64, 'a'),
                             clock->now().floorSeconds() + 3600,
                             "66666666-7777-4888-9999-aaaaaaaaaaaa",
                             base64::encode(std::string(32, 'x'))};
  }
  void registerDevice(std::string token, std::string name = "iPhone", std::optional<std::string> phoneID = {},
                      std::optional<RelayRegistration> r = {}) {
    run(store->registerDevice(std::move(token), std::move(name), false, clock->now(), std::move(phoneID),
                              std::move(r)));
  }
  // A phone paired through the account path, so devices may name it.
  std::string pairPhone(std::string name = "Pixel") {
    return run(store->pairAccountPhone(std::move(name), clock->now())).phoneID;
  }
  void log(const std::string& text) { home.writeFile(".tarnwick/log.jsonl", text); }
  static std::string entry(const char* t, const char* event, std::optional<double> wait = std::nullopt) {
    std::string s = std::string("{\"agent\":\"claude\",\"event\":\"") + event + "\",\"id\":\"x\",\"t\":\"" + t + "\"";
    if (wait) s += ",\"waitSec\":" + json::encode(json::Value(*wait));
    return s + "}\n";
  }
};

}  // namespace

TEST_F(StoreDevices, TokensAreNormalisedOrRefused) {
  struct Case {
    std::string token;
    std::optional<std::string> stored;
  } cases[] = {
      {"ABCDEF0123456789", "abcdef0123456789"},
      {std::string(512, 'F'), std::string(512, 'f')},
      {"ab", "ab"},
      {"", std::nullopt},
      {std::string(513, 'a'), std::nullopt},
      {std::string(511, 'a'), std::nullopt},
      {std::string(514, 'a'), std::nullopt},
      {"abc", std::nullopt},
      {"ab cd0", std::nullopt},
      {"abcg", std::nullopt},
      {"ab\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      EXPECT_EQ(Store::normalizedDeviceToken(c.token), *c.stored);
    } else {
      EXPECT_EQ(errorOf([&] { Store::normalizedDeviceToken(c.token); }), K::badRequest) << c.token;
      EXPECT_EQ(errorOf([&] { registerDevice(c.token); }), K::badRequest) << c.token;
    }
  }
}

TEST_F(StoreDevices, RegisteringKeepsTheDeviceAsGivenUnderItsLowerCaseToken) {
  registerDevice("ABCDEF0123456789", " My iPhone ");
  auto devices = run(store->registeredDevices());
  ASSERT_EQ(devices.size(), 1u);
  const Device& d = devices.at("abcdef0123456789");
  EXPECT_EQ(d.name, " My iPhone ");
  EXPECT_EQ(d.lastSeen, clock->now());
  EXPECT_EQ(mode("devices.json"), 0600);
  EXPECT_EQ(run(store->listDevices()), (std::vector<DeviceSummary>{{" My iPhone ", false, clock->now(), "456789"}}));
  open();
  EXPECT_EQ(run(store->registeredDevices()), devices);
  run(store->removeDevice("ABCDEF0123456789"));
  EXPECT_TRUE(run(store->registeredDevices()).empty());
}

TEST_F(StoreDevices, RegistrationChecks) {
  EXPECT_EQ(errorOf([&] { registerDevice("abcd", " \n"); }), K::badRequest);
  EXPECT_EQ(errorOf([&] { registerDevice("abcd", "x", std::string("no-such-phone")); }), K::unauthorized);
  std::string phone = pairPhone();
  auto bad = relay();
  bad.url += "/";
  EXPECT_EQ(errorOf([&] { registerDevice("abcd", "x", phone, bad); }), K::badRequest);
  EXPECT_TRUE(run(store->registeredDevices()).empty());
  EXPECT_FALSE(std::filesystem::exists(home.state() / "devices.json"));
  registerDevice("abcd", "x", phone, relay());
  EXPECT_EQ(run(store->registeredDevices()).at("abcd").relay, relay());
}

TEST_F(StoreDevices, APhoneWhoseTokenChangedKeepsOneEntry) {
  std::string phone = pairPhone();
  std::string other = pairPhone("Other");
  registerDevice("aaaa", "p", phone, relay());
  registerDevice("cccc", "o", other, relay());  // same relay id, other phone: stays
  registerDevice("dddd", "p2", phone, relay("11111111-2222-4333-8444-000000000000"));  // other relay id: stays
  registerDevice("bbbb", "p", phone, relay());
  auto devices = run(store->registeredDevices());
  EXPECT_FALSE(devices.count("aaaa"));
  EXPECT_TRUE(devices.count("bbbb"));
  EXPECT_TRUE(devices.count("cccc"));
  EXPECT_TRUE(devices.count("dddd"));
}

TEST_F(StoreDevices, RemovalIfUnchangedLeavesARegistrationThatMovedOn) {
  registerDevice("abcd");
  Device old = run(store->registeredDevices()).at("abcd");
  clock->advance(1);
  registerDevice("abcd");
  run(store->removeDevice("abcd", old));
  EXPECT_TRUE(run(store->registeredDevices()).count("abcd"));
  run(store->removeDevice("ABCD", run(store->registeredDevices()).at("abcd")));
  EXPECT_FALSE(run(store->registeredDevices()).count("abcd"));
  run(store->removeDevice("abcd", old));  // nothing there: no change, no error

  // Without a condition the file is written even for a token that was never registered.
  std::filesystem::remove(home.state() / "devices.json");
  run(store->removeDevice("ffff"));
  EXPECT_EQ(state("devices.json"), "{}");
  EXPECT_EQ(errorOf([&] { run(store->removeDevice("xyz")); }), K::badRequest);
}

TEST_F(StoreDevices, ListingIsInTokenOrderWithTheTokensEnd) {
  registerDevice("f0f0f0f0", "late");
  registerDevice("0a0b", "short");
  auto list = run(store->listDevices());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "short");
  EXPECT_EQ(list[0].tokenEnd, "0a0b");
  EXPECT_EQ(list[1].tokenEnd, "f0f0f0");
  EXPECT_EQ(json::encode(list[1]),
            std::string("{\"lastSeen\":\"2026-03-01T12:00:00Z\",\"name\":\"late\",\"sandbox\":false,"
                        "\"tokenEnd\":\"f0f0f0\"}"));
}

TEST_F(StoreDevices, AFailedDeviceWriteChangesNothing) {
  registerDevice("abcd");
  failing = {"devices.json"};
  EXPECT_THROW(registerDevice("beef"), std::runtime_error);
  EXPECT_THROW(run(store->removeDevice("abcd")), std::runtime_error);
  EXPECT_EQ(run(store->registeredDevices()).size(), 1u);
}

TEST_F(StoreDevices, TheOlderTokenToNameFileIsReadAndRewrittenAtTheNextChange) {
  home.writeFile(".tarnwick/devices.json", "{\"ABCD\":\"Old phone\",\"xyz\":\"dropped\",\"abc\":\"odd\"}");
  open();
  auto devices = run(store->registeredDevices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.at("abcd"), (Device{"Old phone", true, Date::distantPast(), {}, {}}));
  EXPECT_EQ(state("devices.json").find("sandbox"), std::string::npos);  // not written back at opening
  registerDevice("beef");
  EXPECT_EQ((json::decode<std::map<std::string, Device>>(state("devices.json")).at("abcd").lastSeen),
            Date::distantPast());
}

TEST_F(StoreDevices, AnUnreadableDeviceFileIsSetAsideNotOverwritten) {
  home.writeFile(".tarnwick/devices.json", "{\"abcd\": 5}");
  open();
  EXPECT_TRUE(run(store->registeredDevices()).empty());
  ASSERT_TRUE(store->setAsideDevicesFile());
  EXPECT_EQ(store->setAsideDevicesFile()->filename(), "devices.json.corrupt-2026-03-01T120000Z");
  EXPECT_EQ(home.readFile(std::filesystem::path(".tarnwick") / store->setAsideDevicesFile()->filename()),
            "{\"abcd\": 5}");
  registerDevice("beef");
  EXPECT_EQ(run(store->registeredDevices()).size(), 1u);
  open();  // reported once: nothing to set aside any more
  EXPECT_FALSE(store->setAsideDevicesFile());
}

TEST_F(StoreDevices, PresenceModeIsKeptAcrossARestart) {
  EXPECT_EQ(run(store->getPresenceMode()), PresenceMode::automatic);
  run(store->setPresenceMode(PresenceMode::away));
  EXPECT_EQ(state("presence.json"), "\"away\"");
  EXPECT_EQ(mode("presence.json"), 0600);
  open();
  EXPECT_EQ(run(store->getPresenceMode()), PresenceMode::away);
  failing = {"presence.json"};
  EXPECT_THROW(run(store->setPresenceMode(PresenceMode::desk)), std::runtime_error);
  EXPECT_EQ(run(store->getPresenceMode()), PresenceMode::away);
  home.writeFile(".tarnwick/presence.json", "\"elsewhere\"");
  EXPECT_THROW(open(), DecodeError);
}

TEST_F(StoreDevices, StatisticsMonthsAreChecked) {
  for (const char* bad : {"2026-13", "2026-1", "26-01", "2026-00", "2026-01 ", "x2026-01", ""})
    EXPECT_EQ(errorOf([&] { run(store->stats(bad)); }), K::badRequest) << bad;
  EXPECT_EQ(run(store->stats("2026-01")), Stats{});
}

TEST_F(StoreDevices, StatisticsCountOneUtcMonth) {
  log(entry("2026-01-31T23:30:00Z", "ask") + entry("2026-02-01T00:00:00Z", "ask") +
      entry("2026-01-10T10:00:00Z", "notify") + entry("2026-01-10T10:00:00Z", "expire") + "\n" +
      entry("2026-01-10T10:00:00Z", "answer", 10) + entry("2026-01-11T10:00:00Z", "answer", 40) +
      entry("2026-01-12T10:00:00Z", "answer", 20) + entry("2026-01-12T10:00:00Z", "answer"));
  EXPECT_EQ(run(store->stats("2026-01")), (Stats{1, 4, 20, 1}));
  EXPECT_EQ(run(store->stats("2026-02")), (Stats{1, 0, 0, 0}));

  struct Case {
    std::vector<double> waits;
    double median;
  } medians[] = {{{10, 20, 40}, 20}, {{20, 10}, 15}, {{}, 0}, {{7.5}, 7.5}, {{1, 2, 3, 100}, 2.5}};
  for (const auto& c : medians) {
    std::string text;
    for (double w : c.waits) text += entry("2026-04-02T00:00:00Z", "answer", w);
    log(text);
    EXPECT_EQ(run(store->stats("2026-04")).medianAnswerSec, c.median);
  }
}

TEST_F(StoreDevices, StatisticsSkipATornLastLineButFailOnOtherDamage) {
  std::string good = entry("2026-01-10T10:00:00Z", "ask");
  log(good + "{\"agent\":\"claude\",\"ev");
  EXPECT_EQ(run(store->stats("2026-01")).asks, 1);
  // Damage in the middle is the file's fault, not the caller's: not a decoding error of a request.
  log("garbage\n" + good);
  try {
    run(store->stats("2026-01"));
    FAIL() << "no failure";
  } catch (const DecodeError&) {
    FAIL() << "reported as a bad request";
  } catch (const ServiceError&) {
    FAIL() << "reported as a service error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos);
  }
}

TEST_F(StoreDevices, StatisticsCountWhatTheStoreLogged) {
  CreateRequest r;
  r.title = "t";
  r.from = From{Agent::codex, "codex", "", std::nullopt};
  Item a = run(store->create(r, Item::Kind::ask, clock->now()));
  run(store->create(r, Item::Kind::notify, clock->now()));
  run(store->answer(a.id, "Yes", clock->now().addingSeconds(12)));
  EXPECT_EQ(run(store->stats("2026-03")), (Stats{1, 1, 12, 1}));
}
