#include <asio/thread_pool.hpp>
#include <atomic>

#include "StoreHarness.hpp"
#include "core/Credentials.hpp"
#include "core/ItemLimits.hpp"

using namespace tarnwick;
using namespace tarnwick::test;
using K = ServiceError::Kind;

namespace {

const std::string kMaster = std::string(64, 'm');

class StorePairing : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  std::string issue() { return run(store->issuePairingCode(clock->now())).code; }
  PairingResult exchange(std::optional<std::string> code, std::optional<std::string> name = "Phone") {
    return run(store->exchangePairingCode(std::move(code), std::move(name), "Desk", clock->now()));
  }
  std::optional<K> exchangeError(std::optional<std::string> code, std::optional<std::string> name = "Phone") {
    return errorOf([&] { exchange(std::move(code), std::move(name)); });
  }
  Identity auth(std::optional<std::string> header) {
    return run(store->authenticate(std::move(header), kMaster, clock->now()));
  }
  std::optional<K> authError(std::optional<std::string> header) {
    return errorOf([&] { auth(std::move(header)); });
  }
  std::vector<Phone> phonesOnDisk() { return json::decode<std::vector<Phone>>(state("phones.json")); }
};

}  // namespace

TEST_F(StorePairing, ACodeIsTradedForAKeyOnce) {
  PairingCode shown = run(store->issuePairingCode(clock->now()));
  EXPECT_EQ(shown.expiresAt, clock->now().addingSeconds(600));
  PairingResult result = exchange(shown.code, "  Anna's phone  ");
  EXPECT_EQ(result.name, "Desk");
  ASSERT_EQ(result.key.size(), 64u);
  EXPECT_EQ(result.key.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto phones = run(store->listPhones());
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].name, "  Anna's phone  ");
  EXPECT_EQ(phones[0].createdAt, clock->now());
  // Only the key's hash is stored, sealed and private.
  std::string file = state("phones.json");
  EXPECT_EQ(file.find(result.key), std::string::npos);
  EXPECT_NE(file.find(Credentials::hash(result.key)), std::string::npos);
  EXPECT_EQ(mode("phones.json"), 0600);
  EXPECT_EQ(FileSeal::check(home.state() / "phones.json"), FileSeal::Check::ok);

  EXPECT_EQ(exchangeError(shown.code), K::badCode);  // a code pairs one phone
  EXPECT_EQ(auth("Bearer " + result.key), Identity::phone(phones[0].id));
  open();
  EXPECT_EQ(run(store->listPhones()), phones);
}

TEST_F(StorePairing, TheAttemptWindowIsSharedAndCountsOnlyExaminedAttempts) {
  // 10 exchanges with no code pending and 10 account pairings: all counted.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(exchangeError("nope"), K::badCode);
    clock->advance(1);
  }
  for (int i = 0; i < 10; ++i) run(store->pairAccountPhone("p", clock->now()));
  EXPECT_EQ(exchangeError("nope"), K::tooMany);  // the 21st
  EXPECT_EQ(errorOf([&] { run(store->pairAccountPhone("p", clock->now())); }), K::tooMany);
  EXPECT_FALSE(run(store->checkPairingProof(
      "key", [](const std::string&) { return true; }, clock->now())));
  // The oldest counted attempt was at 12:00:00; at 12:00:59.999 it still counts, at 12:01:00 it does not.
  clock->set(at("2026-03-01T12:01:00Z").addingMicros(-1));
  EXPECT_EQ(exchangeError("nope"), K::tooMany);
  clock->set(at("2026-03-01T12:01:00Z"));
  EXPECT_EQ(exchangeError("nope"), K::badCode);
  EXPECT_EQ(exchangeError("nope"), K::tooMany);  // the refused ones did not extend the window
  clock->set(at("2026-03-01T12:01:01Z"));
  EXPECT_EQ(exchangeError("nope"), K::badCode);
}

TEST_F(StorePairing, FiveWrongCodesEndTheCode) {
  std::string code = issue();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchangeError("wrong-code-" + std::to_string(i)), K::badCode);
  EXPECT_EQ(exchangeError(std::nullopt), K::badCode);  // the sixth, even an absent code: ends it
  EXPECT_EQ(exchangeError(code), K::badCode);          // no code pending any more
  std::string again = issue();
  exchange(again);
}

TEST_F(StorePairing, FiveWrongCodesThenTheRightOneIsStillRefused) {
  std::string code = issue();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exchangeError(std::nullopt), K::badCode);
  EXPECT_EQ(exchangeError(code), K::badCode);
  EXPECT_TRUE(run(store->listPhones()).empty());
}

TEST_F(StorePairing, ACodeEndsAtItsExpiryTime) {
  std::string code = issue();
  clock->advance(600);
  EXPECT_EQ(exchangeError(code), K::badCode);
  clock->advance(-1);
  EXPECT_EQ(exchangeError(code), K::badCode);  // it was dropped
}

TEST_F(StorePairing, IssuingAgainReplacesTheCode) {
  for (int i = 0; i < 20; ++i) {
    std::string first = issue();
    std::string second = issue();
    EXPECT_NE(first, second);
    EXPECT_EQ(exchangeError(first), K::badCode);
    clock->advance(61);
  }
}

TEST_F(StorePairing, PhoneNamesAreCheckedAfterTheCode) {
  std::string code = issue();
  std::string accent = "\xc3\xa9";  // two bytes
  struct Case {
    std::optional<std::string> name;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {" \t\n\u3000", false},
      {std::string(257, 'a'), false},
      {std::string(255, 'a') + accent, false},  // 257 bytes, 256 characters
      {std::string(254, 'a') + accent, true},   // 256 bytes
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      exchange(code, c.name);
      EXPECT_EQ(run(store->listPhones()).back().name, *c.name);
    } else {
      EXPECT_EQ(exchangeError(code, c.name), K::badRequest);
    }
  }
  // The refusals neither used the code nor counted as failures (five of them would have ended it).
  EXPECT_EQ(run(store->listPhones()).size(), 1u);

  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { run(store->pairAccountPhone(c.name.value_or(""), clock->now())); }),
              c.accepted ? std::nullopt : std::optional<K>(K::badRequest));
}

TEST_F(StorePairing, AFailedPhonesWriteKeepsTheCodePending) {
  std::string code = issue();
  failing = {"phones.json"};
  EXPECT_THROW(exchange(code), std::runtime_error);
  EXPECT_THROW(run(store->pairAccountPhone("p", clock->now())), std::runtime_error);
  EXPECT_TRUE(run(store->listPhones()).empty());
  failing.clear();
  exchange(code);
  EXPECT_EQ(run(store->listPhones()).size(), 1u);
}

TEST_F(StorePairing, AfterARestartNoCodeIsPendingAndNoAttemptIsCounted) {
  std::string code = issue();
  for (int i = 0; i < 19; ++i) exchangeError("wrong");
  open();
  EXPECT_EQ(exchangeError(code), K::badCode);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(exchangeError("wrong"), K::badCode);
}

TEST_F(StorePairing, TunnelProofsShareTheCodeAndItsFailures) {
  std::string code = issue();
  std::string expected = Credentials::hash(code);
  auto check = [&](bool good, std::string key = "key one") {
    return run(store->checkPairingProof(
        key, [&expected, good](const std::string& pendingHash) { return good && pendingHash == expected; },
        clock->now()));
  };
  EXPECT_FALSE(check(false, "key two"));  // a failed proof claims the code for no key
  EXPECT_TRUE(check(true));
  EXPECT_TRUE(check(true));              // an accepted proof leaves the code pending
  EXPECT_FALSE(check(true, "key two"));  // for the key that passed first only
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(check(false));
  EXPECT_FALSE(check(true));  // five failed: the next one ends the code
  EXPECT_FALSE(check(true));
  expected = Credentials::hash(issue());
  EXPECT_TRUE(check(true, "key two"));  // a new code is free for any key
  issue();
  clock->advance(600);
  EXPECT_FALSE(check(true));
}

TEST_F(StorePairing, TheAuthorizationHeader) {
  AccountPairing phone = run(store->pairAccountPhone("p", clock->now()));
  std::string longKey(1024 - 7, 'k');
  struct Case {
    std::optional<std::string> header;
    std::optional<Identity> who;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Bearer " + kMaster, Identity::mac()},
      {"bearer " + kMaster, std::nullopt},
      {"Bearer  " + kMaster, std::nullopt},
      {"Bearer " + kMaster + " ", std::nullopt},
      {"Basic " + kMaster, std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer " + phone.key, Identity::phone(phone.phoneID)},
      {"Bearer " + phone.key.substr(0, 63), std::nullopt},
      {"Bearer " + longKey, std::nullopt},  // 1,024 bytes: examined, no such key
  };
  for (const auto& c : cases) {
    if (c.who) {
      EXPECT_EQ(auth(c.header), *c.who) << c.header.value_or("(none)");
    } else {
      EXPECT_EQ(authError(c.header), K::unauthorized) << c.header.value_or("(none)");
    }
  }
}

TEST_F(StorePairing, TheHeaderLengthLimitIsExact) {
  // Make the master token itself long enough that a matching header straddles the limit.
  std::string at1024 = "Bearer " + std::string(1024 - 7, 'k');
  std::string at1025 = "Bearer " + std::string(1025 - 7, 'k');
  EXPECT_EQ(run(store->authenticate(at1024, at1024.substr(7), clock->now())), Identity::mac());
  EXPECT_EQ(errorOf([&] { run(store->authenticate(at1025, at1025.substr(7), clock->now())); }), K::unauthorized);
}

TEST_F(StorePairing, TheMasterWinsAndLeavesPhonesAlone) {
  AccountPairing phone = run(store->pairAccountPhone("p", clock->now()));
  std::string before = state("phones.json");
  clock->advance(3600);
  EXPECT_EQ(auth("Bearer " + kMaster), Identity::mac());
  EXPECT_EQ(state("phones.json"), before);
  // A phone whose key happens to be the master token still authenticates as the Mac.
  EXPECT_EQ(run(store->authenticate("Bearer " + phone.key, phone.key, clock->now())), Identity::mac());
  EXPECT_EQ(state("phones.json"), before);
}

TEST_F(StorePairing, LastSeenIsSavedAfter60SecondsNotBefore) {
  AccountPairing phone = run(store->pairAccountPhone("p", clock->now()));
  Date paired = clock->now();
  std::string before = state("phones.json");
  clock->advance(59);
  EXPECT_EQ(auth("Bearer " + phone.key), Identity::phone(phone.phoneID));
  EXPECT_EQ(state("phones.json"), before);
  EXPECT_EQ(run(store->listPhones())[0].lastSeen, paired);
  clock->advance(1);
  auth("Bearer " + phone.key);
  EXPECT_EQ(run(store->listPhones())[0].lastSeen, clock->now());
  EXPECT_EQ(phonesOnDisk()[0].lastSeen, clock->now());
  EXPECT_EQ(FileSeal::check(home.state() / "phones.json"), FileSeal::Check::ok);

  // A refresh that cannot be saved fails the request.
  clock->advance(60);
  failing = {"phones.json"};
  EXPECT_THROW(auth("Bearer " + phone.key), std::runtime_error);
  EXPECT_EQ(run(store->listPhones())[0].lastSeen, clock->now().addingSeconds(-60));
}

TEST_F(StorePairing, AuthenticationDoesNotWaitForAWriteUnderWay) {
  AccountPairing phone = run(store->pairAccountPhone("p", clock->now()));
  AccountPairing due = run(store->pairAccountPhone("q", clock->now()));
  clock->advance(61);
  EXPECT_EQ(auth("Bearer " + phone.key), Identity::phone(phone.phoneID));  // refreshed now
  clock->advance(30);  // `phone` was seen within the minute, `due` was not
  store.reset();

  // The same store on a pool, whose next write of items.json holds the strand until released.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  StoreWriter slow = writer;
  slow.replace = [inner = writer.replace, &entered, released, &first](const std::filesystem::path& p,
                                                                      std::string_view bytes, mode_t mode) {
    if (p.filename() == "items.json" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    inner(p, bytes, mode);
  };
  asio::thread_pool pool(4);
  auto pooled = std::make_unique<Store>(pool.get_executor(), home.path(), StoreOptions{clock, slow, origin});
  // Also on an early return: the write is let go and the pool drained before the store goes.
  struct Release {
    std::promise<void>& p;
    asio::thread_pool& pool;
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() {
      now();
      pool.join();
    }
  } unblock{release, pool};

  CreateRequest request =
      CreateRequest::make("Deploy?", std::string(limits::kDetailBytes, 'd'), std::vector<std::string>{"Yes", "No"},
                          From{Agent::claude, "Claude", "web", std::nullopt});
  auto creating = asio::co_spawn(pool, pooled->create(request, Item::Kind::ask, clock->now()), asio::use_future);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  struct Case {
    std::string header;
    std::optional<Identity> who;  // nothing: unauthorized
  } cases[] = {
      {"Bearer " + kMaster, Identity::mac()},
      {"Bearer " + phone.key, Identity::phone(phone.phoneID)},
      {"Bearer " + std::string(64, '0'), std::nullopt},
      {"Basic " + kMaster, std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = asio::co_spawn(pool, pooled->authenticate(c.header, kMaster, clock->now()), asio::use_future);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.header;
    if (c.who) {
      EXPECT_EQ(answer.get(), *c.who) << c.header;
    } else {
      EXPECT_EQ(errorOf([&] { answer.get(); }), K::unauthorized) << c.header;
    }
  }
  // A phone due for its saved lastSeen refresh waits for the strand: the refresh is part of the request.
  auto refreshing =
      asio::co_spawn(pool, pooled->authenticate("Bearer " + due.key, kMaster, clock->now()), asio::use_future);
  EXPECT_EQ(refreshing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(creating.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still writing

  unblock.now();
  EXPECT_EQ(creating.get().title, "Deploy?");
  EXPECT_EQ(refreshing.get(), Identity::phone(due.phoneID));
  auto listed = asio::co_spawn(pool, pooled->listPhones(), asio::use_future).get();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].lastSeen, clock->now().addingSeconds(-30));
  EXPECT_EQ(listed[1].lastSeen, clock->now());
}

TEST_F(StorePairing, AuthenticationSeesEachCommittedChangeToThePhones) {
  AccountPairing a = run(store->pairAccountPhone("a", clock->now()));
  EXPECT_EQ(auth("Bearer " + a.key), Identity::phone(a.phoneID));
  // A pairing that cannot be saved gives out no key that works.
  failing = {"phones.json"};
  EXPECT_THROW(run(store->pairAccountPhone("b", clock->now())), std::runtime_error);
  EXPECT_EQ(store->phonesSnapshot()->size(), 1u);
  failing.clear();
  // A key shared by two phones (last one wins), then removed one by one.
  auto phones = phonesOnDisk();
  Phone twin = phones[0];
  twin.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  twin.name = "twin";
  phones.push_back(twin);
  FileSeal::write(home.state() / "phones.json", json::encode(phones), 0600);
  open();
  EXPECT_EQ(auth("Bearer " + a.key), Identity::phone(twin.id));
  run(store->removePhone(twin.id));
  EXPECT_EQ(auth("Bearer " + a.key), Identity::phone(a.phoneID));
  run(store->removePhone(a.phoneID));
  EXPECT_EQ(authError("Bearer " + a.key), K::unauthorized);
  EXPECT_EQ(auth("Bearer " + kMaster), Identity::mac());
}

TEST_F(StorePairing, RemovingAPhoneTakesItsDevices) {
  AccountPairing a = run(store->pairAccountPhone("Twin", clock->now()));
  AccountPairing b = run(store->pairAccountPhone("Twin", clock->now()));
  AccountPairing c = run(store->pairAccountPhone("Other", clock->now()));
  auto reg = [&](const char* token, const char* name, std::optional<std::string> phoneID) {
    run(store->registerDevice(token, name, false, clock->now(), phoneID, std::nullopt));
  };
  reg("aa01", "Twin", a.phoneID);
  reg("aa02", "Twin", std::nullopt);   // no phone id, the removed phone's name: goes
  reg("aa03", "Twin", b.phoneID);      // the other twin's: stays
  reg("aa04", "Other", std::nullopt);  // stays
  reg("aa05", "x", c.phoneID);         // stays

  EXPECT_EQ(errorOf([&] { run(store->removePhone("Twin")); }), K::badRequest);
  EXPECT_EQ(errorOf([&] { run(store->removePhone("nobody")); }), K::notFound);
  run(store->removePhone(a.phoneID));
  auto devices = run(store->registeredDevices());
  std::vector<std::string> left;
  for (const auto& [token, d] : devices) left.push_back(token);
  EXPECT_EQ(left, (std::vector<std::string>{"aa03", "aa04", "aa05"}));
  auto phones = run(store->listPhones());
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].id, b.phoneID);
  EXPECT_EQ(authError("Bearer " + a.key), K::unauthorized);
  run(store->removePhone("Twin"));  // now only one has the name
  EXPECT_EQ(run(store->listPhones()).size(), 1u);
  EXPECT_EQ(phonesOnDisk().size(), 1u);
}

TEST_F(StorePairing, AnIdIsTriedBeforeAName) {
  AccountPairing a = run(store->pairAccountPhone("first", clock->now()));
  AccountPairing b = run(store->pairAccountPhone(a.phoneID, clock->now()));  // named like a's id
  run(store->removePhone(a.phoneID));
  auto phones = run(store->listPhones());
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].id, b.phoneID);
}

TEST_F(StorePairing, ATamperedPhonesFileIsDistrusted) {
  AccountPairing a = run(store->pairAccountPhone("p", clock->now()));
  auto phones = phonesOnDisk();
  phones[0].name = "changed";
  home.writeFile(".tarnwick/phones.json", json::encode(phones));
  open();
  EXPECT_TRUE(run(store->listPhones()).empty());
  EXPECT_EQ(authError("Bearer " + a.key), K::unauthorized);
}
