// A change is acknowledged only once it is on disk, for every state file the routes change, through
// the real `tarnwick serve`: the service runs under a file size limit (as a full disk, its writes
// past it fail), each change is made until one is refused with a 5xx, and after a restart without
// the limit every change that was answered 2xx is there and the refused one is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// Above what the service writes when it starts; each state file reaches it after a few changes.
constexpr size_t kFileLimit = 24 * 1024;
constexpr int kMostChanges = 400;

// A text of `n` bytes, different for each `i`.
std::string filler(int i, size_t n) {
  std::string s = "change " + std::to_string(i) + " ";
  s.resize(n, 'x');
  return s;
}

class FullDiskE2E : public ::testing::Test {
 public:
  FullDiskE2E() { fs::create_directories(work); }

  std::optional<json::Value> state(const char* name) const {
    auto bytes = files::read(home.state() / name);
    if (!bytes) return std::nullopt;
    return json::tryParse(*bytes);
  }

  TempHome home;
  fs::path work = home.path() / "work";
  Service service{home};
};

struct StateCase {
  const char* name;
  // Makes the i-th change.
  std::function<Reply(FullDiskE2E&, Service&, int)> change;
  // Whether the i-th change is there, as the service tells it (or its file, where no route shows it).
  std::function<bool(FullDiskE2E&, Service&, int, const Reply&)> present;
  // Where files stop growing: small records reach a smaller limit in fewer changes.
  size_t limit = kFileLimit;
};

// Named in a failure by its state file alone.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class FullDiskTable : public FullDiskE2E, public ::testing::WithParamInterface<StateCase> {};

TEST_P(FullDiskTable, OnlyChangesOnDiskAreAcknowledged) {
  const StateCase& c = GetParam();
  service.limitFileSize(c.limit);
  service.start();
  std::vector<std::pair<int, Reply>> acknowledged;
  std::optional<std::pair<int, Reply>> refused;
  for (int i = 0; i < kMostChanges && !refused; ++i) {
    Reply r = c.change(*this, service, i);
    if (r.status >= 200 && r.status < 300)
      acknowledged.emplace_back(i, r);
    else
      refused.emplace(i, r);
  }
  ASSERT_TRUE(refused) << "the file never reached its limit";
  ASSERT_FALSE(acknowledged.empty()) << refused->second.body;
  EXPECT_GE(refused->second.status, 500) << refused->second.body;
  EXPECT_LT(refused->second.status, 600) << refused->second.body;
  EXPECT_EQ(refused->second.body, R"({"error":"internal_error"})");
  // What memory holds is what the file holds: the refused change is not there.
  EXPECT_FALSE(c.present(*this, service, refused->first, refused->second)) << "kept in memory although not saved";
  for (const auto& [i, r] : acknowledged) EXPECT_TRUE(c.present(*this, service, i, r)) << "change " << i;

  service.stop();
  service.limitFileSize(std::nullopt);
  service.start();
  for (const auto& [i, r] : acknowledged) EXPECT_TRUE(c.present(*this, service, i, r)) << "change " << i << " lost";
  // With room again, the next change is saved, and with it nothing of the refused one.
  int next = refused->first + 1;
  Reply again = c.change(*this, service, next);
  EXPECT_LT(again.status, 300) << again.body;
  EXPECT_TRUE(c.present(*this, service, next, again));
  EXPECT_FALSE(c.present(*this, service, refused->first, refused->second)) << "a refused change came back";
}

bool boardHas(Service& service, const std::string& text) {
  auto board = service.get("/v1/tasks").json();
  for (const auto& t : board["tasks"])
    if (t.value("text", "") == text) return true;
  return false;
}

bool accountNamed(Service& service, const std::string& name) {
  auto view = service.get("/v1/accounts").json();
  for (const auto& a : view["accounts"])
    if (a.value("name", "") == name) return true;
  return false;
}

std::string hiddenID(int i) { return filler(i, 180); }

const StateCase kStateFiles[] = {
    {"tasks",
     [](FullDiskE2E&, Service& s, int i) {
       return s.post("/v1/tasks", json::encode(json::Value{{"project", "/srv/app"}, {"text", filler(i, 1500)}}));
     },
     [](FullDiskE2E&, Service& s, int i, const Reply&) { return boardHas(s, filler(i, 1500)); }},
    {"upNext",
     [](FullDiskE2E&, Service& s, int i) {
       return s.post("/v1/sessions/next",
                     json::encode(json::Value{{"agent", "claude"}, {"id", "chat-1"}, {"text", filler(i, 1500)}}));
     },
     [](FullDiskE2E&, Service& s, int i, const Reply&) {
       auto queue = s.get("/v1/sessions/next?agent=claude&id=chat-1").body;
       return queue.find(filler(i, 1500)) != std::string::npos;
     }},
    {"taskProjects",
     [](FullDiskE2E&, Service& s, int i) {
       return s.post("/v1/tasks/auto",
                     json::encode(json::Value{{"project", "/srv/" + filler(i, 1500)}, {"on", false}}));
     },
     [](FullDiskE2E&, Service& s, int i, const Reply&) {
       auto board = s.get("/v1/tasks").json();
       for (const auto& p : board["projects"])
         if (p.value("path", "") == "/srv/" + filler(i, 1500)) return true;
       return false;
     }},
    {"fanouts",
     [](FullDiskE2E& t, Service& s, int i) {
       // Neither agent's program is in this home: each chat fails at once, and the record stays.
       json::Value body{{"prompt", filler(i, 2000)}, {"project", t.work.string()}, {"agents", {"gemini", "cursor"}}};
       return s.client().request("POST", "/v1/fanout", json::encode(body), s.masterKey(), 60);
     },
     [](FullDiskE2E&, Service& s, int, const Reply& made) {
       // A refused start has no id to look for.
       auto answer = json::tryParse(made.body);
       if (!answer || !answer->contains("id")) return false;
       return s.get("/v1/fanout/" + std::string((*answer)["id"])).status == 200;
     }},
    {"accounts",
     [](FullDiskE2E&, Service& s, int i) {
       return s.post("/v1/accounts/add",
                     json::encode(json::Value{{"agent", "codex"}, {"name", "Spare " + std::to_string(i)}}));
     },
     [](FullDiskE2E&, Service& s, int i, const Reply&) { return accountNamed(s, "Spare " + std::to_string(i)); },
     // Each account also makes its folder and sign-in script: a few dozen are enough.
     8 * 1024},
    {"hiddenChats",
     [](FullDiskE2E&, Service& s, int i) {
       return s.post("/v1/sessions/hide", json::encode(json::Value{{"agent", "claude"}, {"id", hiddenID(i)}}));
     },
     [](FullDiskE2E& t, Service&, int i, const Reply&) {
       // No route lists hidden ids of chats that have no transcript: the file says what was kept.
       auto kept = t.state("hidden-chats.json");
       if (!kept) return false;
       for (const auto& key : *kept)
         if (key.is_string() && key.get<std::string>().find(hiddenID(i)) != std::string::npos) return true;
       return false;
     }},
};

INSTANTIATE_TEST_SUITE_P(StateFiles, FullDiskTable, ::testing::ValuesIn(kStateFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
