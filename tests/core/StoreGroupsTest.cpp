// Changes that arrive together are written as one group; standing passes touch no unchanged item;
// many waiters share one encoded answer; listings come from the kept encoded forms.
#include <asio/co_spawn.hpp>

#include "StoreHarness.hpp"
#include "base/Json.hpp"

using namespace tarnwick;
using namespace tarnwick::test;
using K = ServiceError::Kind;

namespace {

// The outcome of one caller, in the order the callers were answered.
struct Outcome {
  std::string name;
  std::string error;  // empty on success
  bool onDiskWhenAnswered = false;
};

// The store's writes run on `disk`, which the test runs by hand: a group stays in flight until the
// test lets it reach the disk.
class StoreGroups : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto inner = writer.replace;
    writer.replace = [this, inner](const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
      ++itemWrites;
      inner(p, bytes, mode);
    };
    store = std::make_unique<Store>(io.get_executor(), home.path(),
                                    StoreOptions{clock, writer, origin, disk.get_executor()});
  }

  // Starts a change without running anything; `marker` is a text its item shows in items.json.
  template <class T>
  void begin(std::string name, asio::awaitable<T> op, std::string marker) {
    asio::co_spawn(io, std::move(op), [this, name, marker](std::exception_ptr e, auto&&...) {
      Outcome o{name, "", state("items.json").find(marker) != std::string::npos};
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const ServiceError& s) {
          o.error = std::string(s.code());
        } catch (const std::exception& x) {
          o.error = x.what();
        }
      }
      answered.push_back(o);
    });
  }
  // One change on its own, written at once.
  Item made(const std::string& title) {
    auto f = test::start(io.get_executor(), store->create(request(title), Item::Kind::ask, clock->now()));
    settle();
    disk.restart();
    disk.run();
    settle();
    return f.get();
  }
  void create(const std::string& title) {
    begin(title, store->create(request(title), Item::Kind::ask, clock->now()), title);
  }
  // Lets the group in flight reach the disk, and the store answer its callers.
  void writeOneGroup() {
    disk.restart();
    ASSERT_EQ(disk.run_one(), 1u) << "no group was in flight";
    settle();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& o : answered) out.push_back(o.name);
    return out;
  }

  asio::io_context disk;
  int itemWrites = 0;
  std::vector<Outcome> answered;
};

}  // namespace

TEST_F(StoreGroups, ConcurrentChangesShareOneWriteAndAreAnsweredInOrderOnceOnDisk) {
  Item existing = made("existing");
  ASSERT_EQ(itemWrites, 1);

  create("first");
  settle();
  // The first change is in flight alone; these arrive while it is written and form the next group.
  create("second");
  begin("answer", store->answer(existing.id, "Yes", clock->now()), "\"answer\":\"Yes\"");
  begin("missing", store->answer("no-such-id", "Yes", clock->now()), "never");
  create("third");
  settle();
  EXPECT_TRUE(answered.empty()) << "answered before anything reached the disk";

  writeOneGroup();
  ASSERT_EQ(names(), std::vector<std::string>{"first"});
  EXPECT_TRUE(answered[0].onDiskWhenAnswered);
  EXPECT_EQ(state("items.json").find("second"), std::string::npos);

  writeOneGroup();
  EXPECT_EQ(itemWrites, 3);
  // In the order applied; each success was on disk when its caller heard of it; a refusal is the
  // refused caller's own.
  ASSERT_EQ(names(), (std::vector<std::string>{"first", "second", "answer", "missing", "third"}));
  for (auto& o : answered) {
    if (o.name == "missing") {
      EXPECT_EQ(o.error, "not_found");
      continue;
    }
    EXPECT_EQ(o.error, "") << o.name;
    EXPECT_TRUE(o.onDiskWhenAnswered) << o.name;
  }
  // The file holds the group newest first, and the log its lines in the order applied.
  auto items = run(store->list(10));
  std::vector<std::string> titles;
  for (auto& i : items) titles.push_back(i.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"third", "second", "first", "existing"}));
  auto log = state("log.jsonl");
  size_t second = log.find(items[1].id), answer = log.find("\"event\":\"answer\""), third = log.find(items[0].id);
  EXPECT_LT(second, answer);
  EXPECT_LT(answer, third);
}

TEST_F(StoreGroups, AFailedWriteFailsEveryChangeOfItsGroupAndNoOther) {
  Item existing = made("existing");

  create("before");
  settle();
  create("lost-1");
  begin("lost-answer", store->answer(existing.id, "Yes", clock->now()), "\"answer\":\"Yes\"");
  create("lost-2");
  settle();
  writeOneGroup();  // "before" is written; the group of three is now in flight
  ASSERT_EQ(names(), std::vector<std::string>{"before"});

  // The disk fills up while the group of three is written; a change arriving meanwhile waits for
  // the next group.
  failing = {"items.json"};
  create("after");
  settle();
  writeOneGroup();
  failing.clear();
  ASSERT_EQ(names(), (std::vector<std::string>{"before", "lost-1", "lost-answer", "lost-2"}));
  for (size_t i = 1; i < answered.size(); ++i) EXPECT_NE(answered[i].error.find("disk full"), std::string::npos);

  writeOneGroup();
  ASSERT_EQ(answered.size(), 5u);
  EXPECT_EQ(answered[4].name, "after");
  EXPECT_EQ(answered[4].error, "");
  EXPECT_TRUE(answered[4].onDiskWhenAnswered);

  // File and memory hold exactly the changes outside the failed group.
  auto file = state("items.json");
  for (const char* lost : {"lost-1", "lost-2", "\"answer\":\"Yes\""})
    EXPECT_EQ(file.find(lost), std::string::npos) << lost;
  std::vector<std::string> titles;
  for (auto& i : run(store->list(10))) titles.push_back(i.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"after", "before", "existing"}));
  EXPECT_EQ(run(store->item(existing.id)).status, Item::Status::waiting);
}

TEST_F(StoreGroups, WaitersOfOneItemShareTheEncodedAnswer) {
  Item a = made("Ship?");
  std::vector<std::future<Store::Shared>> waiting;
  for (int i = 0; i < 200; ++i) waiting.push_back(test::start(io.get_executor(), store->waitShared(a.id, 600)));
  settle();
  auto answering = test::start(io.get_executor(), store->answerShared(a.id, "Yes", clock->now()));
  settle();
  disk.restart();
  disk.run();
  settle();
  Store::Shared answer = finish(answering);
  for (auto& w : waiting) {
    Store::Shared woken = finish(w);
    // The very bytes the answer was encoded into once, not a copy or a second encoding.
    EXPECT_EQ(woken.json.get(), answer.json.get());
    EXPECT_EQ(woken.item.get(), answer.item.get());
  }
  EXPECT_EQ(*answer.json, json::encode(*answer.item));
}

// --- standing passes and listings, with writes on the strand --------------------------------------

class StoreAtRest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    skipDiskFlushes();
    open();
  }
  Item add(CreateRequest r, Item::Kind kind = Item::Kind::ask) {
    return run(store->create(std::move(r), kind, clock->now()));
  }
};

TEST_F(StoreAtRest, StandingPassesTouchNoItemUntilOneCanBeDue) {
  // A full inbox: waiting asks (the earliest expires in 60 s), notifications, and two asks held on
  // the Mac for the phone.
  for (int i = 0; i < 480; ++i) add(request("note " + std::to_string(i)), Item::Kind::notify);
  for (int i = 0; i < 17; ++i) add(request("later " + std::to_string(i), 3600));
  Item soon = add(request("soon", 60));
  for (int i = 0; i < 2; ++i) {
    CreateRequest held = request("held " + std::to_string(i), 3600);
    held.delivery = "mac";
    add(held);
  }
  auto itemsFile = state("items.json");
  uint64_t before = store->itemsExamined();

  // A long idle stretch: expiry every second, the phone fallback every two, reads in between.
  for (int s = 1; s < 60; ++s) {
    clock->advance(1);
    run(store->expire(clock->now()));
    if (s % 2 == 0) EXPECT_EQ(run(store->heldForPhone()).size(), 2u);
    run(store->item(soon.id));
  }
  run(store->listing(500, clock->now()));
  // Only the two held asks were looked at, by the fallback; nothing was written.
  EXPECT_EQ(store->itemsExamined() - before, 2u * 29);
  EXPECT_EQ(state("items.json"), itemsFile);

  // Once one can be due, one pass finds it; the next idle passes touch nothing again.
  clock->advance(1);
  run(store->expire(clock->now()));
  EXPECT_EQ(run(store->item(soon.id)).status, Item::Status::expired);
  uint64_t afterExpiry = store->itemsExamined();
  EXPECT_EQ(afterExpiry - before, 2u * 29 + 500);
  for (int s = 0; s < 100; ++s) {
    clock->advance(1);
    run(store->expire(clock->now()));
  }
  EXPECT_EQ(store->itemsExamined(), afterExpiry);

  // Kept aside across a restart too.
  open();
  before = store->itemsExamined();
  run(store->expire(clock->now()));
  EXPECT_EQ(store->itemsExamined(), before);
}

TEST_F(StoreAtRest, AListingIsTheEncodingOfItsItemsInTheirListedForm) {
  store->setListedForm([](Item& i) { i.icon = "icon-" + i.title; });
  for (std::string title : {"a/b", "quote \" here", "\u00e9t\u00e9"}) add(request(title));
  Date now = clock->now();
  auto body = run(store->listing(2, now));
  auto items = run(store->list(2));
  for (auto& i : items) i.icon = "icon-" + i.title;
  json::Writer expected;
  expected.set("items", items).set("now", now);
  EXPECT_EQ(*body, json::encode(expected.take()));
  // The same bytes while nothing changes within the second, also without the strand.
  EXPECT_EQ(run(store->listing(2, now)).get(), body.get());
  EXPECT_EQ(store->listingReady(2, now).get(), body.get());
  EXPECT_EQ(store->listingReady(1, now), nullptr);
  EXPECT_EQ(store->listingReady(2, now.addingSeconds(1)), nullptr);
  EXPECT_EQ(*run(store->listing(0, now)), "{\"items\":[],\"now\":" + json::encode(now) + "}");
  EXPECT_EQ(errorOf([&] { run(store->listing(-1, now)); }), K::badRequest);

  // New bytes after a change.
  add(request("newer"));
  EXPECT_EQ(store->listingReady(2, now), nullptr);
  auto changed = run(store->listing(2, now));
  EXPECT_NE(changed.get(), body.get());
  EXPECT_NE(changed->find("icon-newer"), std::string::npos);
  // The stored form keeps no icon.
  EXPECT_EQ(state("items.json").find("icon-"), std::string::npos);
}
