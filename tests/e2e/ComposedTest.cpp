// The service composed in-process, as `serve` composes it, and called over real HTTP: the paths that
// need the owner's yes (which only an in-process confirmer can give) and the hand-offs to terminals
// and command runs, whose services are stood in for by recorders.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "api/InboxRoutes.hpp"
#include "core/CPUGuardCounts.hpp"
#include "core/FileSeal.hpp"
#include "core/Presence.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

// What the owner is asked, and what they answer.
struct Owner {
  std::mutex mu;
  std::vector<std::string> reasons;
  std::atomic<bool> yes{true};
  std::vector<std::string> asked() {
    std::lock_guard lock(mu);
    return reasons;
  }
};

// What the terminals were told to do.
struct Terminals {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> typed;  // terminal, bytes
  std::vector<std::pair<std::string, bool>> decided;       // run, approve
  std::shared_ptr<Store> store;                            // for the input-done callback's stand-in
  std::vector<std::pair<std::string, bool>> decisions() {
    std::lock_guard lock(mu);
    return decided;
  }
  std::vector<std::pair<std::string, std::string>> typing() {
    std::lock_guard lock(mu);
    return typed;
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class Composed : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    service = compose(home, owner, terminals);
    client = std::make_unique<Client>(service->start());
    master = service->config().token;
    terminals->store = service->store();
  }

  // A service as `serve` composes it, with this test's owner and terminals standing in.
  static std::unique_ptr<Composition> compose(TempHome& where, std::shared_ptr<Owner> owner,
                                              std::shared_ptr<Terminals> terminals) {
    inbox::Handoffs h;
    auto t = terminals;
    h.typeInto = [t](std::string terminal, std::string bytes, bool) -> asio::awaitable<void> {
      return typeInto(t, std::move(terminal), std::move(bytes));
    };
    h.decide = [t](std::string run, bool approve, std::string) -> asio::awaitable<void> {
      std::lock_guard lock(t->mu);
      t->decided.emplace_back(run, approve);
      return noop();
    };
    Composition::Options options;
    options.confirmer = [o = owner](std::string reason) { return ask(o, std::move(reason)); };
    options.handoffs = h;
    options.port = 0;
    options.threads = 4;
    options.push = false;
    return std::make_unique<Composition>(where.path(), Config::load(where.path()), options);
  }
  void TearDown() override {
    terminals->store.reset();
    service.reset();
  }

  static asio::awaitable<void> noop() { co_return; }
  static asio::awaitable<bool> ask(std::shared_ptr<Owner> o, std::string reason) {
    {
      std::lock_guard lock(o->mu);
      o->reasons.push_back(reason);
    }
    co_return o->yes.load();
  }
  // Slow enough that a second answer arrives while the first is still typing.
  static asio::awaitable<void> typeInto(std::shared_ptr<Terminals> t, std::string terminal, std::string bytes) {
    co_await pause(std::chrono::milliseconds(300));
    if (terminal == "gone") throw ServiceError::notFound();
    // The terminal's input-done callback reaching the store before the route records the answer.
    if (terminal == "fast") co_await t->store->closeInput(terminal, Clock::system()->now());
    std::lock_guard lock(t->mu);
    t->typed.emplace_back(terminal, bytes);
  }

  // An item made by one of the service's own paths, which may carry attachments callers cannot set.
  Item serviceItem(CreateRequest request, Composition* in = nullptr) {
    if (!in) in = service.get();
    return test::await(in->executor(),
                       in->store()->create(std::move(request), Item::Kind::ask, Clock::system()->now()));
  }
  Item runItem(const std::string& runID, const std::string& command) {
    RunInfo run{runID, command, "/tmp", std::nullopt};
    return serviceItem(CreateRequest::runApproval("Run this?", std::nullopt, From::make(Agent::codex, "Codex", "shop"),
                                                  std::nullopt, run));
  }
  Item inputItem(const std::string& terminal, Composition* in = nullptr) {
    auto request = CreateRequest::make("Your command needs your password", std::string("Password:"),
                                       std::vector<std::string>{std::string(inbox::kOpenTerminal)},
                                       From::make(Agent::script, "Script", "shop"), 900);
    request.input = InputAsk{terminal, "Password:", true};
    return serviceItem(request, in);
  }
  // A home with two Claude accounts, the active one `who`@example.com at `percent`, and an agy that reports
  // `report` (none: fails) and then leaves a mark.
  static void writeUsage(TempHome& where, const std::string& who, int percent, const std::string& report) {
    int64_t now = Clock::system()->now().floorSeconds();
    where.writeFile(
        ".tarnwick/accounts.json",
        R"({"accounts":[{"id":"main","agent":"claude","name":")" + who +
            R"(@example.com","signedIn":true},{"id":"w2","agent":"claude","name":"Spare","signedIn":true}],)"
            R"("active":{"claude":"main"},"pinned":{},"paused":[],)"
            R"("autoSwitch":false,"autoContinue":false})");
    where.writeFile(".tarnwick/claude-limits.json", R"({"at":)" + std::to_string(now) +
                                                        R"(,"rate_limits":{"five_hour":{"used_percentage":)" +
                                                        std::to_string(percent) + "}}}");
    std::string body =
        report.empty() ? "touch \"$HOME/agy-done\"; exit 1" : "echo '" + report + "'; touch \"$HOME/agy-done\"";
    where.writeFile(".local/bin/agy", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(where.path() / ".local/bin/agy", std::filesystem::perms::owner_all);
  }
  std::string pairPhone(const std::string& name) {
    auto code = client->post("/v1/pair/code", "", master);
    EXPECT_EQ(code.status, 201) << code.body;
    auto r = client->post(
        "/v1/pair", R"({"code":")" + std::string(code.json()["code"]) + R"(","name":")" + name + "\"}", std::nullopt);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["key"];
  }
  Reply answer(const std::string& id, const std::string& text, const std::string& key) {
    return client->post("/v1/items/" + id + "/answer", R"({"answer":")" + text + "\"}", key);
  }

  TempHome home;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<Terminals> terminals = std::make_shared<Terminals>();
  std::unique_ptr<Composition> service;
  std::unique_ptr<Client> client;
  std::string master;
};

TEST_F(Composed, PairingCodeIsTradedOnceForAKey) {
  auto code = client->post("/v1/pair/code", "", master);
  ASSERT_EQ(code.status, 201) << code.body;
  EXPECT_EQ(owner->asked(), std::vector<std::string>{"pair a new phone with this Mac"});
  std::string text = code.json()["code"];
  EXPECT_TRUE(code.json().contains("expiresAt"));

  std::string body = R"({"code":")" + text + R"(","name":"Pixel"})";
  auto paired = client->post("/v1/pair", body, std::nullopt);
  ASSERT_EQ(paired.status, 201) << paired.body;
  EXPECT_EQ(paired.json()["name"], service->config().name);
  std::string key = paired.json()["key"];
  EXPECT_EQ(key.size(), 64u);

  EXPECT_EQ(client->post("/v1/pair", body, std::nullopt).body, R"({"error":"bad_code"})");
  EXPECT_EQ(client->get("/v1/health", key).status, 200);
  EXPECT_EQ(client->get("/v1/phones", key).status, 401);
  auto phones = client->get("/v1/phones", master).json();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0]["name"], "Pixel");

  // Removing the phone takes its push devices and ends its key.
  std::string token(64, 'a');
  ASSERT_EQ(
      client->post("/v1/devices", R"({"apnsToken":")" + token + R"(","name":"Pixel","sandbox":true})", key).status,
      200);
  ASSERT_EQ(client->post("/v1/phones/remove", R"({"nameOrID":"Pixel"})", master).status, 200);
  EXPECT_EQ(client->get("/v1/health", key).status, 401);
  EXPECT_EQ(client->get("/v1/devices", master).body, "[]");

  // The owner says no: no code is issued.
  owner->yes = false;
  auto refused = client->post("/v1/pair/code", "", master);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"not_confirmed"})");
}

TEST_F(Composed, ApprovalFromTheMacWaitsForTheOwner) {
  std::string phone = pairPhone("Pixel");
  size_t askedBefore = owner->asked().size();

  // Refused: the item keeps waiting and the run is not decided.
  owner->yes = false;
  auto item = runItem("run-1", "make deploy");
  auto r = answer(item.id, "Run on my Mac", master);
  EXPECT_EQ(r.status, 403);
  ASSERT_EQ(owner->asked().size(), askedBefore + 1);
  EXPECT_NE(owner->asked().back().find("make deploy"), std::string::npos) << owner->asked().back();
  EXPECT_EQ(client->get("/v1/items/" + item.id, master).json()["status"], "waiting");
  EXPECT_TRUE(terminals->decisions().empty());

  // Confirmed: answered, and the run is approved.
  owner->yes = true;
  r = answer(item.id, "Run on my Mac", master);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(terminals->decisions(), (std::vector<std::pair<std::string, bool>>{{"run-1", true}}));

  // A phone is never asked; declining declines the run.
  auto second = runItem("run-2", "make test");
  size_t asked = owner->asked().size();
  ASSERT_EQ(answer(second.id, "Decline", phone).status, 200);
  auto third = runItem("run-3", "make lint");
  ASSERT_EQ(answer(third.id, "Run on my Mac", phone).status, 200);
  EXPECT_EQ(owner->asked().size(), asked);
  EXPECT_EQ(terminals->decisions(),
            (std::vector<std::pair<std::string, bool>>{{"run-1", true}, {"run-2", false}, {"run-3", true}}));

  // Answering what no longer waits asks no one.
  EXPECT_EQ(answer(item.id, "Run on my Mac", master).status, 409);
  EXPECT_EQ(owner->asked().size(), asked);
}

TEST_F(Composed, ForgedRunIdStartsNothing) {
  std::string phone = pairPhone("Pixel");
  auto real = runItem("run-real", "rm -rf build");
  std::string forged = R"({"title":"Run tests?","options":["Run on my Mac","Decline"],)"
                       R"("from":{"agent":"claude","name":"Claude","project":"shop"},)"
                       R"("run":{"id":"run-real","command":"npm test","cwd":"/tmp"}})";
  auto created = client->post("/v1/ask", forged, master);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_FALSE(created.json().contains("run"));
  ASSERT_EQ(answer(created.json()["id"], "Run on my Mac", phone).status, 200);
  EXPECT_TRUE(terminals->decisions().empty());
  EXPECT_EQ(client->get("/v1/items/" + real.id, master).json()["status"], "waiting");
}

TEST_F(Composed, TerminalInputIsTypedOnce) {
  std::string phone = pairPhone("Pixel");
  auto item = inputItem("t1");
  auto first = std::async(std::launch::async, [&] { return answer(item.id, "hunter2", phone); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = std::async(std::launch::async, [&] { return answer(item.id, "hunter2", master); });
  auto a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 409) << b.body;
  EXPECT_EQ(terminals->typing(), (std::vector<std::pair<std::string, std::string>>{{"t1", "hunter2\n"}}));
  auto stored = client->get("/v1/items/" + item.id, master).json();
  EXPECT_EQ(stored["status"], "answered");
  EXPECT_EQ(stored["answer"], "Sent");
  EXPECT_EQ(a.body.find("hunter2"), std::string::npos);
}

TEST_F(Composed, TerminalInputAnswers) {
  std::string phone = pairPhone("Pixel");
  struct Case {
    std::string terminal, answer;
    int status;
    std::string stored;  // empty: still waiting
    std::vector<std::pair<std::string, std::string>> typed;
  };
  for (const auto& c : std::vector<Case>{
           {"t2", "Open the terminal", 200, "Open the terminal", {}},
           {"t3", "", 200, "Sent", {{"t3", "\n"}}},
           {"gone", "secret", 404, "", {}},
           {"fast", "pw", 200, "Sent", {{"fast", "pw\n"}}},
       }) {
    SCOPED_TRACE(c.answer);
    terminals->typed.clear();
    auto item = inputItem(c.terminal);
    auto r = answer(item.id, c.answer, phone);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto stored = client->get("/v1/items/" + item.id, master).json();
    if (c.stored.empty()) {
      EXPECT_EQ(stored["status"], "waiting");
    } else {
      EXPECT_EQ(stored["answer"], c.stored);
    }
    EXPECT_EQ(terminals->typing(), c.typed);
  }
}

// Two services composed in one process (as two tests or two users' services could be) keep apart
// everything a process-wide registry would have mixed: the owner each asks, the terminals each
// types into, the answers each has in flight, the requests each counts, and the usage and accounts
// each reads from its own home.
TEST_F(Composed, TwoServicesInOneProcessShareNothing) {
  TempHome otherHome;
  writeUsage(home, "me", 12,
             "{\"command\":{\"data\":{\"groups\":[{\"name\":\"Gemini Models\",\"buckets\":[{"
             "\"window\":\"weekly\",\"remaining_fraction\":0.5}]}]}}}");
  writeUsage(otherHome, "them", 88, "");
  auto otherOwner = std::make_shared<Owner>();
  otherOwner->yes = false;
  auto otherTerminals = std::make_shared<Terminals>();
  auto other = compose(otherHome, otherOwner, otherTerminals);
  Client otherClient(other->start());
  std::string otherMaster = other->config().token;
  ASSERT_NE(otherMaster, master);
  otherTerminals->store = other->store();

  EXPECT_EQ(client->post("/v1/pair/code", "", master).status, 201);
  EXPECT_EQ(otherClient.post("/v1/pair/code", "", otherMaster).status, 403);
  EXPECT_EQ(owner->asked().size(), 1u);
  EXPECT_EQ(otherOwner->asked().size(), 1u);
  EXPECT_EQ(otherClient.get("/v1/items", master).status, 401);

  // Each types into its own terminals, and an answer in flight in one does not hold the other.
  auto mine = inputItem("t1");
  auto theirs = inputItem("t1", other.get());
  auto first = std::async(std::launch::async, [&] { return answer(mine.id, "one", master); });
  auto second = std::async(std::launch::async, [&] {
    return otherClient.post("/v1/items/" + theirs.id + "/answer", R"({"answer":"two"})", otherMaster);
  });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(terminals->typing(), (std::vector<std::pair<std::string, std::string>>{{"t1", "one\n"}}));
  EXPECT_EQ(otherTerminals->typing(), (std::vector<std::pair<std::string, std::string>>{{"t1", "two\n"}}));

  service->requestCounts()->take();
  other->requestCounts()->take();
  client->get("/v1/health", master);
  client->get("/v1/health", master);
  otherClient.get("/v1/items", otherMaster);
  EXPECT_EQ(service->requestCounts()->take(), (std::map<std::string, int64_t>{{"v1/health", 2}}));
  EXPECT_EQ(other->requestCounts()->take(), (std::map<std::string, int64_t>{{"v1/items", 1}}));

  // Each reads the meters and accounts of its own home. The first reads its agy, and once that
  // reading is in, the second's first list still waits for a reading of its own.
  auto usage = client->get("/v1/usage", master);
  ASSERT_EQ(usage.status, 200) << usage.body;
  auto agents = usage.json()["agents"];
  ASSERT_EQ(agents.size(), 2u) << usage.body;
  EXPECT_EQ(agents[0]["name"], "Claude Code \u00b7 me");
  EXPECT_EQ(agents[0]["windows"][0]["usedPercent"], 12);
  test::eventually([&] { return std::filesystem::exists(home.path() / "agy-done"); }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto theirUsage = otherClient.get("/v1/usage", otherMaster);
  ASSERT_EQ(theirUsage.status, 200) << theirUsage.body;
  auto theirAgents = theirUsage.json()["agents"];
  ASSERT_EQ(theirAgents.size(), 2u) << theirUsage.body;
  EXPECT_EQ(theirAgents[0]["name"], "Claude Code \u00b7 them");
  EXPECT_EQ(theirAgents[0]["windows"][0]["usedPercent"], 88);
  EXPECT_EQ(theirAgents[1]["agent"], "gemini");
  EXPECT_TRUE(theirAgents[1]["windows"].empty()) << "not the first service's reading: " << theirUsage.body;
  EXPECT_EQ(theirAgents[1]["note"], "Reading Antigravity usage\u2026");
  auto accounts = client->get("/v1/accounts", master);
  auto theirAccounts = otherClient.get("/v1/accounts", otherMaster);
  ASSERT_EQ(accounts.status, 200);
  ASSERT_EQ(theirAccounts.status, 200);
  EXPECT_NE(accounts.body.find("me@example.com"), std::string::npos) << accounts.body;
  EXPECT_EQ(accounts.body.find("them@example.com"), std::string::npos) << accounts.body;
  EXPECT_NE(theirAccounts.body.find("them@example.com"), std::string::npos) << theirAccounts.body;
  EXPECT_EQ(theirAccounts.body.find("me@example.com"), std::string::npos) << theirAccounts.body;

  otherTerminals->store.reset();
  other.reset();
  // The first service runs on after the second has shut down.
  EXPECT_EQ(client->get("/v1/health", master).status, 200);
}

}  // namespace
}  // namespace tarnwick::test
