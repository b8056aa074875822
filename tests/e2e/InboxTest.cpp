// The road of an agent's question through the real `tarnwick serve`: ask, long poll, answer from a
// phone or from the Mac, repeated notifications, expiry, listing, statistics and a crash after an
// answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/Date.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

std::string askBodyVerbatim(const std::string& title, const std::string& extra = "") {
  return R"({"title":")" + title + R"(","from":{"agent":"claude","name":"Claude","project":"shop"})" + extra + "}";
}

class InboxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    phoneKey = service.seedPhone("Pixel", &phoneID);
    service.start();
  }
  json::Value create(const std::string& path, const std::string& body, int expected = 201) {
    auto r = service.post(path, body);
    EXPECT_EQ(r.status, expected) << r.body;
    return r.json();
  }
  size_t itemCount() { return service.get("/v1/items?limit=500").json()["items"].size(); }

  TempHome home;
  Service service{home};
  std::string phoneKey, phoneID;
};

TEST_F(InboxE2E, PhoneAnswerEndsTheLongPollAtOnce) {
  auto item = create("/v1/ask", askBodyVerbatim("Ship it?", R"(,"options":["Yes","No"])"));
  std::string id = item["id"];
  EXPECT_EQ(item["status"], "waiting");
  EXPECT_EQ(item["kind"], "ask");

  auto waiting = std::async(std::launch::async, [&] {
    auto r =
        service.client().request("GET", "/v1/items/" + id + "/wait?timeout=30", std::nullopt, service.masterKey(), 40);
    return std::make_pair(r, std::chrono::steady_clock::now());
  });
  // Give the poll time to reach the store before answering.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the wait returned early";

  auto answer = service.post("/v1/items/" + id + "/answer", R"({"answer":"Yes"})", phoneKey);
  auto answeredAt = std::chrono::steady_clock::now();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["status"], "answered");
  EXPECT_EQ(answer.json()["answer"], "Yes");

  auto [poll, returnedAt] = waiting.get();
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(poll.json()["status"], "answered");
  EXPECT_EQ(poll.json()["answer"], "Yes");
  EXPECT_LT(std::chrono::duration<double>(returnedAt - answeredAt).count(), 0.1);

  // Answering twice is refused, from either caller, and an unknown id is no item.
  EXPECT_EQ(service.post("/v1/items/" + id + "/answer", R"({"answer":"No"})", phoneKey).status, 409);
  EXPECT_EQ(service.post("/v1/items/" + id + "/answer", R"({"answer":"No"})").status, 409);
  EXPECT_EQ(service.post("/v1/items/nope/answer", R"({"answer":"No"})", phoneKey).status, 404);
  EXPECT_EQ(service.post("/v1/items/nope/answer", R"({"answer":"No"})").status, 404);
}

// An agent's tool call that gave up takes its question back: the ask expires at once (a long poll
// on it ends), the phone can no longer answer it, and only a plain ask of the Mac's own can be taken.
TEST_F(InboxE2E, AWithdrawnAskIsNoLongerOffered) {
  std::string id = create("/v1/ask", askBodyVerbatim("Deploy now?"))["id"];
  auto waiting = std::async(std::launch::async, [&] {
    return service.client().request("GET", "/v1/items/" + id + "/wait?timeout=30", std::nullopt, service.masterKey(),
                                    40);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto withdraw = [&](const std::string& item, const std::optional<std::string>& key = std::nullopt) {
    return service.client().request("POST", "/v1/items/" + item + "/withdraw", std::nullopt,
                                    key.value_or(service.masterKey()), 10);
  };
  EXPECT_EQ(withdraw(id, phoneKey).status, 401);
  auto r = withdraw(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "expired");
  auto poll = waiting.get();
  EXPECT_EQ(poll.json()["status"], "expired");
  EXPECT_EQ(service.post("/v1/items/" + id + "/answer", R"({"answer":"Yes"})", phoneKey).status, 409);
  EXPECT_EQ(withdraw(id).status, 409);
  EXPECT_EQ(withdraw("nope").status, 404);
  std::string note = create("/v1/notify", askBodyVerbatim("FYI"))["id"];
  EXPECT_EQ(withdraw(note).status, 400);
}

// With no polkit agent in the test environment the owner cannot confirm, so an approving answer from
// the master token is refused and the item keeps waiting; the phone's same answer goes through.
TEST_F(InboxE2E, ApprovingAnswerFromTheMacNeedsTheOwner) {
  auto item = create("/v1/ask", askBodyVerbatim("Allow rm?", R"(,"options":["Allow","Deny"],"approval":true)"));
  std::string id = item["id"];

  auto refused = service.post("/v1/items/" + id + "/answer", R"({"answer":"Allow"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"not_confirmed"})");
  EXPECT_EQ(service.get("/v1/items/" + id).json()["status"], "waiting");

  auto phone = service.post("/v1/items/" + id + "/answer", R"({"answer":"Allow"})", phoneKey);
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(phone.json()["answer"], "Allow");

  // A refusal needs no confirmation, even from the Mac.
  auto other = create("/v1/ask", askBodyVerbatim("Allow push?", R"(,"options":["Allow","Deny"],"approval":true)"));
  auto deny = service.post("/v1/items/" + std::string(other["id"]) + "/answer", R"({"answer":"Deny"})");
  EXPECT_EQ(deny.status, 200) << deny.body;
}

// The attachments that only the service's own paths may set never come from a caller: a forged ask
// naming a pending command run carries no run, so its "Run on my Mac" starts nothing and asks no one.
TEST_F(InboxE2E, ForgedAttachmentsAreDropped) {
  std::string forged = R"(,"options":["Run on my Mac","Decline"],)"
                       R"("run":{"id":"2b0c4c6e-5d55-4c52-9b8f-1d8a1f0c9a11","command":"npm test","cwd":"/tmp"},)"
                       R"("input":{"terminalID":"t1","prompt":"Password:","secret":true},)"
                       R"("build":{"app":"Shop","version":"1","installUrl":"https://example.com/x"},)"
                       R"("actionRunID":"run-1")";
  for (const char* path : {"/v1/ask", "/v1/notify"}) {
    SCOPED_TRACE(path);
    auto item = create(path, askBodyVerbatim(std::string("Forged ") + path, forged));
    EXPECT_FALSE(item.contains("run"));
    EXPECT_FALSE(item.contains("input"));
    EXPECT_FALSE(item.contains("build"));
    EXPECT_FALSE(item.contains("actionRunID"));
    // Without a run nothing needs the owner: the Mac's answer goes straight through.
    auto r = service.post("/v1/items/" + std::string(item["id"]) + "/answer", R"({"answer":"Run on my Mac"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json().contains("run"));
  }
}

TEST_F(InboxE2E, RepeatedNotificationAnswersTheEarlierItem) {
  std::string body = askBodyVerbatim("Build finished", R"(,"detail":"all green")");
  auto first = create("/v1/notify", body, 201);
  size_t before = itemCount();
  auto again = create("/v1/notify", body, 200);
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(itemCount(), before);

  // Asks are never repeats.
  auto a1 = create("/v1/ask", askBodyVerbatim("Same question"), 201);
  auto a2 = create("/v1/ask", askBodyVerbatim("Same question"), 201);
  EXPECT_NE(a1["id"], a2["id"]);
}

TEST_F(InboxE2E, DeliveryFollowsTheCaller) {
  // The presence mode starts automatic and the test box has no display, so the Mac's own items go to
  // the phone as well; at the desk they stay on the Mac, whatever the caller asked for.
  ASSERT_EQ(service.post("/v1/presence", R"({"mode":"desk"})").status, 200);
  auto mac = create("/v1/ask", askBodyVerbatim("From the Mac", R"(,"delivery":"mac")"));
  EXPECT_EQ(mac["delivery"], "mac");
  auto askedPhone = create("/v1/ask", askBodyVerbatim("Wants the phone", R"(,"delivery":"phone")"));
  EXPECT_EQ(askedPhone["delivery"], "phone");
  auto phone = service.post("/v1/ask", askBodyVerbatim("From the phone", R"(,"delivery":"mac")"), phoneKey);
  ASSERT_EQ(phone.status, 201);
  EXPECT_EQ(phone.json()["delivery"], "phone");
}

TEST_F(InboxE2E, UnansweredAskExpiresOnTime) {
  auto item = create("/v1/ask", askBodyVerbatim("Quick one", R"(,"timeoutSec":1)"));
  std::string id = item["id"];
  auto expiresAt = Date::parseIso(std::string(item["expiresAt"]));
  ASSERT_TRUE(expiresAt);
  auto r =
      service.client().request("GET", "/v1/items/" + id + "/wait?timeout=10", std::nullopt, service.masterKey(), 20);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "expired");
  // One pass of the expiration loop at most after the expiry (plus slack for a loaded machine).
  EXPECT_LT(Clock::system()->now().secondsSince(*expiresAt), 2.5);
  EXPECT_EQ(service.post("/v1/items/" + id + "/answer", R"({"answer":"Yes"})", phoneKey).status, 409);
}

TEST_F(InboxE2E, ReadingItems) {
  for (int i = 0; i < 3; ++i) create("/v1/notify", askBodyVerbatim("Note " + std::to_string(i)));
  auto listing = service.get("/v1/items");
  ASSERT_EQ(listing.status, 200);
  auto l = listing.json();
  ASSERT_EQ(l["items"].size(), 3u);
  EXPECT_EQ(l["items"][0]["title"], "Note 2");  // newest first
  EXPECT_TRUE(Date::parseIso(std::string(l["now"])));
  EXPECT_FALSE(l["items"][0].contains("icon"));  // an agent's note has no picture

  struct Case {
    std::string query;
    int status;
    size_t count;
  };
  for (const auto& c : std::vector<Case>{{"?limit=1", 200, 1},
                                         {"?limit=0", 200, 0},
                                         {"?limit=1000", 200, 3},
                                         {"?limit=2.0", 200, 2},
                                         {"?limit=2.5", 400, 0},
                                         {"?limit=-1", 400, 0},
                                         {"?limit=inf", 400, 0},
                                         {"?limit=nan", 400, 0},
                                         {"?limit=ten", 400, 0},
                                         {"?limit=", 400, 0},
                                         {"?limit=1e30", 400, 0}}) {
    SCOPED_TRACE(c.query);
    auto r = service.get("/v1/items" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) EXPECT_EQ(r.json()["items"].size(), c.count);
  }

  std::string id = l["items"][1]["id"];
  auto one = service.get("/v1/items/" + id, phoneKey);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["title"], "Note 1");
  EXPECT_EQ(service.get("/v1/items/unknown").status, 404);
  EXPECT_EQ(service.get("/v1/items//wait").status, 404);
  EXPECT_EQ(service.get("/v1/items/" + id + "/wait?timeout=-1").status, 400);
  // An info item no longer waits: its wait answers at once.
  auto w = service.get("/v1/items/" + id + "/wait?timeout=30");
  EXPECT_EQ(w.status, 200);
  EXPECT_LT(w.seconds, 1.0);
  // The picture is worked out when an item is read, for the list and for one item alike.
  auto run =
      create("/v1/notify",
             R"({"title":"Nightly failed","from":{"agent":"script","name":"Tarnwick Actions","project":"shop"}})");
  EXPECT_FALSE(run.contains("icon"));
  EXPECT_EQ(service.get("/v1/items?limit=1").json()["items"][0]["icon"], "failed");
  EXPECT_EQ(service.get("/v1/items/" + std::string(run["id"]), phoneKey).json()["icon"], "failed");
  // Refused bodies.
  EXPECT_EQ(service.post("/v1/ask", "").status, 400);
  EXPECT_EQ(service.post("/v1/ask", "{\"title\":\"x\"}").status, 400);
  EXPECT_EQ(service.post("/v1/ask", askBodyVerbatim("   ")).status, 400);
  EXPECT_EQ(service.post("/v1/items/" + id + "/answer", "{}").status, 400);
  EXPECT_EQ(service.client().get("/v1/items", std::nullopt).status, 401);
}

TEST_F(InboxE2E, ALargeInboxIsReadAPageAtATime) {
  for (int i = 0; i < 5; ++i) create("/v1/notify", askBodyVerbatim("Note " + std::to_string(i)));
  std::vector<std::string> titles;
  std::string query = "/v1/items?limit=2";
  for (int page = 0; page < 4; ++page) {
    auto r = service.get(query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto items = r.json()["items"];
    EXPECT_LE(items.size(), 2u);
    if (items.empty()) break;
    for (const auto& item : items) titles.push_back(item["title"]);
    query = "/v1/items?limit=2&before=" + std::string(items.back()["id"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Note 4", "Note 3", "Note 2", "Note 1", "Note 0"}));
  // Without "before" the listing is what it always was; an item no longer there ends the paging.
  EXPECT_EQ(service.get("/v1/items").json()["items"].size(), 5u);
  auto gone = service.get("/v1/items?limit=2&before=6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(gone.status, 404) << gone.body;
}

TEST_F(InboxE2E, StatisticsOfTheMonth) {
  auto a = create("/v1/ask", askBodyVerbatim("Q1"));
  create("/v1/ask", askBodyVerbatim("Q2"));
  create("/v1/notify", askBodyVerbatim("N1"));
  ASSERT_EQ(service.post("/v1/items/" + std::string(a["id"]) + "/answer", R"({"answer":"Yes"})", phoneKey).status, 200);

  auto r = service.get("/v1/stats", phoneKey);
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = r.json();
  EXPECT_EQ(s["asks"], 2);
  EXPECT_EQ(s["answered"], 1);
  EXPECT_EQ(s["notifies"], 1);
  EXPECT_TRUE(s["medianAnswerSec"].is_number());

  std::string month = Clock::system()->now().iso().substr(0, 7);
  EXPECT_EQ(service.get("/v1/stats?month=" + month).json(), s);
  auto empty = service.get("/v1/stats?month=2001-01");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"answered":0,"asks":0,"medianAnswerSec":0,"notifies":0})");
  for (const char* bad : {"2026-13", "2026-1", "26-01", "2026-00", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(service.get(std::string("/v1/stats?month=") + bad).status, 400);
  }
}

// The store writes an answer to disk before it shows it, so a crash right after it loses nothing.
TEST_F(InboxE2E, KillAfterAnswerLosesNothing) {
  auto item = create("/v1/ask", askBodyVerbatim("Deploy?", R"(,"options":["Yes","No"])"));
  std::string id = item["id"];
  ASSERT_EQ(service.post("/v1/items/" + id + "/answer", R"({"answer":"No"})", phoneKey).status, 200);
  service.kill9();
  service.start();
  auto r = service.get("/v1/items/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "answered");
  EXPECT_EQ(r.json()["answer"], "No");
  // The phone stays paired across the restart.
  EXPECT_EQ(service.get("/v1/items", phoneKey).status, 200);
}

// Notifications posted by 64 clients at once are written in groups; the service is killed in the
// middle of the burst. Every notification it answered is in the store after the restart.
TEST_F(InboxE2E, KillDuringABurstLosesNoAnsweredNotification) {
  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> dead{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !dead; ++i) {
        std::string title = "burst " + std::to_string(c) + "-" + std::to_string(i);
        auto r = service.client().request("POST", "/v1/notify", askBodyVerbatim(title), service.masterKey(), 20);
        if (r.status != 201 && r.status != 200) continue;
        std::lock_guard lock(mu);
        answered.push_back(r.json()["id"]);
      }
    });
  }
  auto begin = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (answered.size() >= 200) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60)) << "the burst did not get going";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  service.kill9();
  dead = true;
  for (auto& t : clients) t.join();
  ASSERT_LT(answered.size(), 450u) << "more than the inbox keeps";

  auto stored = home.readFile(".tarnwick/items.json");
  auto log = home.readFile(".tarnwick/log.jsonl");
  for (const auto& id : answered) {
    EXPECT_NE(stored.find("\"id\":\"" + id + "\""), std::string::npos) << id;
    EXPECT_NE(log.find("\"id\":\"" + id + "\""), std::string::npos) << id;
  }
  service.start();
  auto listed = service.get("/v1/items?limit=500").body;
  for (const auto& id : answered) EXPECT_NE(listed.find(id), std::string::npos) << id;
}

}  // namespace
}  // namespace tarnwick::test
