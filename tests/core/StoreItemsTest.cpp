#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <cmath>
#include <limits>

#include "StoreHarness.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"

using namespace tarnwick;
using namespace tarnwick::test;
using K = ServiceError::Kind;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    out.push_back(text.substr(start, at - start));
  return out;
}

class StoreItems : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  Item ask(CreateRequest r = request()) { return run(store->create(std::move(r), Item::Kind::ask, clock->now())); }
  Item notify(CreateRequest r = request("Built")) {
    return run(store->create(std::move(r), Item::Kind::notify, clock->now()));
  }
  std::vector<Item> all() { return run(store->list(1000)); }
};

}  // namespace

TEST_F(StoreItems, ItemsAndTheirEventsSurviveARestart) {
  CreateRequest withPath = request("Deploy?");
  withPath.detail = "to /srv/www \u00e9 \"quoted\"";
  Item a = ask(withPath);
  Item n = notify();
  clock->advance(5);
  run(store->answer(a.id, "Yes", clock->now()));
  auto before = all();
  // Written as one encoding of the whole list would be, also after a change to one item.
  EXPECT_EQ(state("items.json"), json::encode(before));

  open();
  EXPECT_EQ(all(), before);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].id, n.id);  // newest first
  EXPECT_EQ(before[1].status, Item::Status::answered);
  EXPECT_EQ(before[1].answer, "Yes");

  auto log = lines(state("log.jsonl"));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "{\"agent\":\"script\",\"event\":\"ask\",\"id\":\"" + a.id + "\",\"t\":\"2026-03-01T12:00:00Z\"}");
  EXPECT_EQ(log[2], "{\"agent\":\"script\",\"event\":\"answer\",\"id\":\"" + a.id +
                        "\",\"t\":\"2026-03-01T12:00:05Z\",\"waitSec\":5}");
  // Questions and answers are private to the owner.
  EXPECT_EQ(mode("items.json"), 0600);
  EXPECT_EQ(mode("log.jsonl"), 0600);
  EXPECT_EQ(std::filesystem::status(home.state()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StoreItems, AnOlderWorldReadableItemsFileIsMadePrivateAtOpening) {
  ask();
  ::chmod((home.state() / "items.json").c_str(), 0644);
  open();
  EXPECT_EQ(mode("items.json"), 0600);
}

TEST_F(StoreItems, NewItemsGetTheirDefaults) {
  Item a = ask();
  EXPECT_EQ(a.options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(a.status, Item::Status::waiting);
  EXPECT_EQ(a.expiresAt, at("2026-03-01T12:30:00Z"));
  EXPECT_EQ(a.id, text::lower(a.id));
  EXPECT_TRUE(uuid::isValid(a.id));

  Item info = notify();
  EXPECT_EQ(info.status, Item::Status::info);
  EXPECT_FALSE(info.options);
  EXPECT_FALSE(info.expiresAt);

  Item choice = notify(request("Pick", std::nullopt, std::vector<std::string>{"  A  "}));
  EXPECT_EQ(choice.status, Item::Status::waiting);
  EXPECT_EQ(choice.options, (std::vector<std::string>{"  A  "}));  // stored as received
  EXPECT_TRUE(choice.expiresAt);

  Item spaced = ask(request("  Spaced  "));
  EXPECT_EQ(spaced.title, "  Spaced  ");
}

TEST_F(StoreItems, ExpiryArithmetic) {
  struct Case {
    const char* now;
    std::optional<double> timeout;
    const char* created;
    const char* expires;
  } cases[] = {
      {"2026-03-01T12:00:00Z", 0.5, "2026-03-01T12:00:00Z", "2026-03-01T12:00:01Z"},
      {"2026-03-01T12:00:00Z", 100000, "2026-03-01T12:00:00Z", "2026-03-02T12:00:00Z"},
      {"2026-03-01T12:00:00Z", 86400.5, "2026-03-01T12:00:00Z", "2026-03-02T12:00:00Z"},
      {"2026-03-01T12:00:00Z", 59.01, "2026-03-01T12:00:00Z", "2026-03-01T12:01:00Z"},
      {"2026-03-01T12:00:00Z", std::nullopt, "2026-03-01T12:00:00Z", "2026-03-01T12:30:00Z"},
  };
  for (const auto& c : cases) {
    Item item = run(store->create(request("t", c.timeout), Item::Kind::ask, at(c.now)));
    EXPECT_EQ(item.createdAt, at(c.created)) << c.now;
    EXPECT_EQ(item.expiresAt, at(c.expires)) << (c.timeout ? *c.timeout : -1);
  }
  // Created at 12:00:00.900: the creation time is floored, the expiry counts from it.
  Item late = run(store->create(request("t", 60), Item::Kind::ask, at("2026-03-01T12:00:00Z").addingMicros(900000)));
  EXPECT_EQ(late.createdAt, at("2026-03-01T12:00:00Z"));
  EXPECT_EQ(late.expiresAt, at("2026-03-01T12:01:00Z"));
}

TEST_F(StoreItems, MalformedRequestsAreRefusedAndChangeNothing) {
  double inf = std::numeric_limits<double>::infinity();
  std::vector<CreateRequest> bad = {
      request(""),
      request(" \n\t\u3000"),
      request("t", 0),
      request("t", -1),
      request("t", inf),
      request("t", std::nan("")),
      request("t", std::nullopt, std::vector<std::string>{}),
      request("t", std::nullopt, std::vector<std::string>{"Yes", " \n "}),
  };
  for (auto& r : bad) {
    EXPECT_EQ(errorOf([&] { run(store->create(r, Item::Kind::ask, clock->now())); }), K::badRequest) << r.title;
  }
  EXPECT_TRUE(all().empty());
  EXPECT_FALSE(std::filesystem::exists(home.state() / "log.jsonl"));
}

TEST_F(StoreItems, SendersAreTidied) {
  struct Case {
    From from;
    std::string title;
    std::string name, project, storedTitle;
  } cases[] = {
      {sender(Agent::claude, "claude-code", "claude"), "claude-code wants to run ls", "Claude", "",
       "Claude wants to run ls"},
      {sender(Agent::claude, "Claude", "site"), "Claude asks", "Claude", "site", "Claude asks"},
      {sender(Agent::gemini, "agy", " \t.hidden "), "AGY done", "Antigravity", "", "Antigravity done"},
      {sender(Agent::codex, "", "site"), "x", "Codex", "site", "x"},
      {sender(Agent::script, "my MIRROW hook", " site\t"), "Mirrow and mirrow", "Tarnwick", "site",
       "Tarnwick and mirrow"},
      {sender(Agent::script, "deploy", "Deploy"), "t", "deploy", "", "t"},
      {sender(Agent::script, "deploy", "web\n"), "t", "deploy", "web\n", "t"},
      {sender(Agent::cursor, "cursör", "p"), "CURSÖR: done", "Cursor", "p", "Cursor: done"},
  };
  for (const auto& c : cases) {
    auto [from, title] = Store::tidy(c.from, c.title);
    EXPECT_EQ(from.name, c.name) << c.title;
    EXPECT_EQ(from.project, c.project) << c.title;
    EXPECT_EQ(title, c.storedTitle) << c.title;
    EXPECT_EQ(from.agent, c.from.agent);
  }
  // create stores the tidied sender and logs its agent.
  CreateRequest r = request("claude-code: ok");
  r.from = sender(Agent::claude, "claude-code", "claude");
  Item item = ask(r);
  EXPECT_EQ(item.title, "Claude: ok");
  EXPECT_EQ(item.from.name, "Claude");
  EXPECT_NE(state("log.jsonl").find("\"agent\":\"claude\""), std::string::npos);
}

TEST_F(StoreItems, The501stItemPushesOutTheOldestItemThatNoLongerWaits) {
  skipDiskFlushes();
  open();
  Item oldestAsk = ask();  // still waiting: kept
  Item oldestInfo = notify(request("first"));
  for (int i = 0; i < 498; ++i) notify();
  ASSERT_EQ(all().size(), 500u);
  Item newest = notify(request("501st"));
  auto items = all();
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.front().id, newest.id);
  EXPECT_EQ(items.back().id, oldestAsk.id);
  EXPECT_TRUE(std::none_of(items.begin(), items.end(), [&](const Item& i) { return i.id == oldestInfo.id; }));
  EXPECT_EQ(run(store->list(3)).size(), 3u);
  EXPECT_EQ(run(store->list(3)).front().id, newest.id);
  EXPECT_TRUE(run(store->list(0)).empty());
  EXPECT_EQ(errorOf([&] { run(store->list(-1)); }), K::badRequest);
}

TEST_F(StoreItems, WhenEveryItemWaitsTheOldestGoes) {
  skipDiskFlushes();
  open();
  Item first = ask();
  for (int i = 0; i < 500; ++i) ask();
  auto items = all();
  ASSERT_EQ(items.size(), 500u);
  EXPECT_TRUE(std::none_of(items.begin(), items.end(), [&](const Item& i) { return i.id == first.id; }));
  EXPECT_EQ(errorOf([&] { run(store->item(first.id)); }), K::notFound);
}

TEST_F(StoreItems, TheEncodedItemsKeepToTheirByteBudget) {
  itemBytes = 8192;
  open();
  auto has = [](const std::vector<Item>& items, const std::string& id) {
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
  };
  Item waiting = ask(request("Still waiting?"));
  Item answered = ask();
  run(store->answer(answered.id, "Yes", clock->now()));
  std::vector<std::string> built;
  for (int i = 0; i < 6; ++i) {
    CreateRequest r = request("Build " + std::to_string(i));
    r.detail = std::string(2500, 'x');
    built.push_back(notify(std::move(r)).id);
    EXPECT_LE(state("items.json").size(), 8192u) << i;
  }
  // The oldest items that no longer wait went first; the question still waiting stays.
  auto items = all();
  EXPECT_TRUE(has(items, waiting.id));
  EXPECT_FALSE(has(items, answered.id));
  EXPECT_FALSE(has(items, built.front()));
  EXPECT_TRUE(has(items, built.back()));
  for (size_t i = 1; i < built.size(); ++i)
    if (has(items, built[i - 1])) EXPECT_TRUE(has(items, built[i])) << "a newer one went before an older one";

  // A large question pushes out every notification.
  CreateRequest large = request("Large?");
  large.detail = std::string(7000, 'y');
  Item big = ask(std::move(large));
  items = all();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, big.id);
  EXPECT_EQ(items[1].id, waiting.id);

  // Only waiting questions are left: one more is refused, naming the limit, and nothing changes.
  const std::string before = state("items.json");
  CreateRequest more = request("More?");
  more.detail = std::string(2000, 'z');
  try {
    run(store->create(std::move(more), Item::Kind::ask, clock->now()));
    ADD_FAILURE() << "accepted past the budget";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), K::storageFull);
    EXPECT_EQ(e.status(), 507);
    EXPECT_NE(e.message().find("8192 bytes"), std::string::npos) << e.message();
  }
  EXPECT_EQ(state("items.json"), before);
  EXPECT_EQ(all().size(), 2u);
  // Once a question is answered, it is the one that makes room.
  run(store->answer(big.id, "Yes", clock->now()));
  CreateRequest after = request("After?");
  after.detail = std::string(2000, 'z');
  Item fits = ask(std::move(after));
  items = all();
  EXPECT_TRUE(has(items, fits.id));
  EXPECT_TRUE(has(items, waiting.id));
  EXPECT_FALSE(has(items, big.id));
}

TEST_F(StoreItems, Answering) {
  Item a = ask();
  EXPECT_EQ(errorOf([&] { run(store->answer(a.id, " \n", clock->now())); }), K::badRequest);
  EXPECT_EQ(errorOf([&] { run(store->answer("nope", "Yes", clock->now())); }), K::notFound);

  Date when = clock->now().addingMicros(90'700'000);
  Item answered = run(store->answer(a.id, " Yes ", when));
  EXPECT_EQ(answered.answer, " Yes ");
  EXPECT_EQ(answered.answeredAt, at("2026-03-01T12:01:30Z"));
  EXPECT_EQ(errorOf([&] { run(store->answer(a.id, "No", when)); }), K::notWaiting);
  EXPECT_NE(state("log.jsonl").find("\"waitSec\":90.7"), std::string::npos);

  // An answer given before the creation time logs no negative wait.
  Item later = run(store->create(request(), Item::Kind::ask, clock->now().addingSeconds(100)));
  run(store->answer(later.id, "No", clock->now()));
  EXPECT_NE(state("log.jsonl").find("\"id\":\"" + later.id + "\",\"t\":\"2026-03-01T12:00:00Z\",\"waitSec\":0}"),
            std::string::npos);

  // An expired ask no longer takes answers, and its expiry is logged once.
  Item soon = ask(request("soon", 10));
  EXPECT_EQ(errorOf([&] { run(store->answer(soon.id, "Yes", clock->now().addingSeconds(10))); }), K::notWaiting);
  EXPECT_EQ(run(store->item(soon.id)).status, Item::Status::expired);
  auto log = state("log.jsonl");
  EXPECT_NE(log.find("\"event\":\"expire\",\"id\":\"" + soon.id + "\""), std::string::npos);
}

TEST_F(StoreItems, ExpiryIsDueAtTheExpiryTimeAndWritesOnlyWhenSomethingExpired) {
  Item a = ask(request("t", 30));
  Item info = notify();
  run(store->expire(clock->now().addingSeconds(29)));
  EXPECT_EQ(run(store->item(a.id)).status, Item::Status::waiting);
  auto logBefore = state("log.jsonl");
  run(store->expire(clock->now().addingSeconds(30)));
  EXPECT_EQ(run(store->item(a.id)).status, Item::Status::expired);
  EXPECT_EQ(run(store->item(info.id)).status, Item::Status::info);
  auto logAfter = state("log.jsonl");
  EXPECT_EQ(lines(logAfter).size(), lines(logBefore).size() + 1);
  run(store->expire(clock->now().addingSeconds(3000)));
  EXPECT_EQ(state("log.jsonl"), logAfter);
}

TEST_F(StoreItems, ThePhoneAlertIsClaimedOnce) {
  Item a = ask();
  auto first = run(store->claimPhoneAlert(a.id, clock->now()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phoneAlertedAt, clock->now());
  EXPECT_FALSE(run(store->claimPhoneAlert(a.id, clock->now())));
  EXPECT_FALSE(run(store->claimPhoneAlert("missing", clock->now())));

  Item answered = ask();
  run(store->answer(answered.id, "Yes", clock->now()));
  EXPECT_FALSE(run(store->claimPhoneAlert(answered.id, clock->now())));

  // A notification is announced whatever its status.
  Item n = notify(request("Pick", std::nullopt, std::vector<std::string>{"A"}));
  run(store->answer(n.id, "A", clock->now()));
  EXPECT_TRUE(run(store->claimPhoneAlert(n.id, clock->now())));
  open();
  EXPECT_TRUE(run(store->item(a.id)).phoneAlertedAt);
}

TEST_F(StoreItems, ClosingATerminalsInputAnswersItsRequests) {
  CreateRequest r = request("Password?");
  r.input = InputAsk{"term-1", "Password:", true};
  Item mine = ask(r);
  r.input = InputAsk{"term-10", "Password:", true};
  Item other = ask(r);
  auto logBefore = state("log.jsonl");
  Date when = clock->now().addingMicros(1'500'000);
  run(store->closeInput("term-1", when));
  Item closed = run(store->item(mine.id));
  EXPECT_EQ(closed.status, Item::Status::answered);
  EXPECT_EQ(closed.answer, "Sent");
  EXPECT_EQ(closed.answeredAt, when);
  EXPECT_EQ(run(store->item(other.id)).status, Item::Status::waiting);
  EXPECT_EQ(state("log.jsonl"), logBefore);
}

TEST_F(StoreItems, AFailedItemsWriteKeepsTheLogLineAndLeavesMemoryAsItWas) {
  Item a = ask();
  auto itemsBefore = state("items.json");
  failing = {"items.json"};
  EXPECT_THROW(ask(request("lost")), std::runtime_error);
  EXPECT_THROW(run(store->answer(a.id, "Yes", clock->now())), std::runtime_error);
  EXPECT_EQ(state("items.json"), itemsBefore);
  EXPECT_EQ(all().size(), 1u);
  EXPECT_EQ(run(store->item(a.id)).status, Item::Status::waiting);
  // The log keeps the lines of the changes that did not happen.
  EXPECT_EQ(lines(state("log.jsonl")).size(), 3u);

  failing = {"log.jsonl"};
  EXPECT_THROW(ask(request("lost too")), std::runtime_error);
  EXPECT_EQ(state("items.json"), itemsBefore);
  EXPECT_EQ(all().size(), 1u);

  failing.clear();
  run(store->answer(a.id, "Yes", clock->now()));
  EXPECT_EQ(run(store->item(a.id)).status, Item::Status::answered);
}

TEST_F(StoreItems, OpeningRefusesAnUndecodableItemsFile) {
  for (std::string bytes : {"[{\"id\":1}]", "not json", "{}"}) {
    home.writeFile(".tarnwick/items.json", bytes);
    EXPECT_THROW(open(), DecodeError) << bytes;
  }
}

// --- wait ----------------------------------------------------------------------------------------

TEST_F(StoreItems, WaitWithNoTimeReturnsAtOnce) {
  Item a = ask();
  EXPECT_EQ(run(store->wait(a.id, 0)).status, Item::Status::waiting);
  EXPECT_EQ(errorOf([&] { run(store->wait("missing", 0)); }), K::notFound);
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(errorOf([&] { run(store->wait(a.id, bad)); }), K::badRequest);
}

TEST_F(StoreItems, AnAnswerWakesTheWaiterWithoutTimePassing) {
  Item a = ask();
  Item b = ask();
  auto waitingA = start(store->wait(a.id, 600));
  auto waitingA2 = start(store->wait(a.id, 600));
  auto waitingB = start(store->wait(b.id, 600));
  EXPECT_FALSE(ready(waitingA));
  run(store->answer(a.id, "No", clock->now()));
  Item woken = finish(waitingA);
  EXPECT_EQ(woken.status, Item::Status::answered);
  EXPECT_EQ(woken.answer, "No");
  EXPECT_EQ(finish(waitingA2).answer, "No");
  EXPECT_FALSE(ready(waitingB));
  // Other operations run while a wait is pending.
  EXPECT_EQ(all().size(), 2u);
  run(store->closeInput("none", clock->now()));
  EXPECT_FALSE(ready(waitingB));
  run(store->answer(b.id, "Yes", clock->now()));
  EXPECT_EQ(finish(waitingB).answer, "Yes");
}

TEST_F(StoreItems, WaitEndsAfterAtMost120Seconds) {
  Item a = ask();
  auto capped = start(store->wait(a.id, 600));
  auto shorter = start(store->wait(a.id, 30.5));
  advance(30);
  EXPECT_FALSE(ready(shorter));
  advance(0.5);
  EXPECT_EQ(finish(shorter).status, Item::Status::waiting);
  advance(89);
  EXPECT_FALSE(ready(capped));
  advance(0.5);
  EXPECT_EQ(finish(capped).status, Item::Status::waiting);
}

TEST_F(StoreItems, AWaiterSeesItsItemExpire) {
  Item a = ask(request("t", 45));
  auto waiting = start(store->wait(a.id, 100));
  advance(44);
  EXPECT_FALSE(ready(waiting));
  advance(1);
  EXPECT_EQ(finish(waiting).status, Item::Status::expired);
}

TEST_F(StoreItems, AWaiterWhoseItemIsPushedOutGetsNotFound) {
  skipDiskFlushes();
  open();
  Item first = ask();
  auto waiting = start(store->wait(first.id, 100));
  for (int i = 0; i < 500; ++i) ask();
  EXPECT_EQ(errorOf([&] { finish(waiting); }), K::notFound);
}

TEST_F(StoreItems, ACancelledWaitFailsWithTheCancellation) {
  Item a = ask();
  asio::cancellation_signal signal;
  auto waiting =
      asio::co_spawn(io, store->wait(a.id, 600), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  settle();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  signal.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(waiting.get(), Cancelled);
  EXPECT_EQ(clock->sleepers(), 0u);
  // The store is still fully usable.
  run(store->answer(a.id, "Yes", clock->now()));
}

// However a wait ends (its item answered, its time up, its caller gone), the store stops holding it;
// a change that leaves the item waiting keeps the wait held and asleep.
TEST_F(StoreItems, WaitsLeaveTheStoreHoweverTheyEnd) {
  Item a = ask();
  Item b = ask();
  std::vector<std::future<Item>> onA;
  for (int i = 0; i < 3; ++i) onA.push_back(start(store->wait(a.id, 600)));
  auto timed = start(store->wait(b.id, 30));
  auto onB = start(store->wait(b.id, 600));
  asio::cancellation_signal signal;
  auto gone = asio::co_spawn(io, store->wait(b.id, 600), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  settle();
  EXPECT_EQ(store->waitsHeld(), 6u);

  run(store->answer(a.id, "Yes", clock->now()));
  for (auto& w : onA) EXPECT_EQ(finish(w).answer, "Yes");
  EXPECT_EQ(store->waitsHeld(), 3u);

  // Claimed for the phone: changed, still waiting.
  ASSERT_TRUE(run(store->claimPhoneAlert(b.id, clock->now())));
  settle();
  EXPECT_FALSE(ready(onB));
  EXPECT_EQ(store->waitsHeld(), 3u);

  advance(30);
  EXPECT_EQ(finish(timed).status, Item::Status::waiting);
  EXPECT_EQ(store->waitsHeld(), 2u);
  signal.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_THROW(gone.get(), Cancelled);
  EXPECT_EQ(store->waitsHeld(), 1u);

  run(store->answer(b.id, "No", clock->now()));
  EXPECT_EQ(finish(onB).answer, "No");
  EXPECT_EQ(store->waitsHeld(), 0u);
  EXPECT_EQ(clock->sleepers(), 0u);
}
