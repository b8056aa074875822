// The team-run routes through the real `tarnwick serve` in a temporary HOME: the route matrix, bad
// start bodies, the run list and lookups kept across a restart, and an undecodable run file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kStoredId = "4f1c2b7e-9a3d-4c5b-8e6f-0a1b2c3d4e5f";

VeskRun storedRun(const std::string& id, int minute) {
  VeskRun run;
  run.id = id;
  run.goal = "goal " + id.substr(0, 4);
  run.project = "~";
  run.head = Agent::codex;
  run.status = "stopped";
  run.createdAt = Date::fromSeconds(1'800'000'000);
  run.updatedAt = Date::fromSeconds(1'800'000'000 + minute * 60);
  return run;
}

std::string numberedId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-000000000000", n);
  return buf;
}

// A running service with one stored run.
struct OneStoredRun {
  OneStoredRun() {
    home.writeFile(".tarnwick/vesk.json", json::encode(runs));
    service.start();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  TempHome home;
  Vesk::Runs runs{{kStoredId, storedRun(kStoredId, 0)}};
  Service service{home};
  std::string upper = kStoredId;
};

TEST(VeskRoutes, TheRouteMatrix) {
  OneStoredRun stored;
  const auto& [home, runs, service, upper] = stored;
  const std::string base = "/v1/vesk/";
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", base + kStoredId, std::nullopt, 200},
      {"GET", base + upper, std::nullopt, 404},  // a UUID, looked up as written
      {"GET", base + kStoredId + "/", std::nullopt, 404},
      {"GET", base + "not-a-uuid", std::nullopt, 404},
      {"GET", base + "00000000-0000-4000-8000-000000000000", std::nullopt, 404},
      {"DELETE", base + kStoredId, std::nullopt, 404},
      {"POST", base + kStoredId, std::string("{}"), 404},
      {"GET", base + kStoredId + "/usage", std::nullopt, 200},  // a run without chats: no rows
      {"GET", base + kStoredId + "/approve", std::nullopt, 404},
      {"GET", base + "not-a-uuid/usage", std::nullopt, 404},
      {"POST", base + kStoredId + "/approve", std::string("[]"), 400},  // the body is checked before the verb
      {"POST", base + kStoredId + "/plan", std::string(R"({"tasks":[{"title":"t"}]})"), 400},
      {"POST", base + kStoredId + "/say", std::string(R"({"text":3})"), 400},
      {"POST", base + upper + "/approve", std::string("[]"), 400},
      // The manager looks the id up as written: no such run to approve.
      {"POST", base + upper + "/approve", std::string("{}"), 400},
      {"POST", base + kStoredId + "/approve", std::string("{}"), 400},  // the run is stopped
      {"POST", base + "not-a-uuid/approve", std::string("[]"), 404},
      {"POST", base + kStoredId + "/usage", std::nullopt, 404},
      {"POST", base + kStoredId + "/frobnicate", std::string("{}"), 404},
      {"POST", base + kStoredId + "/frobnicate", std::nullopt, 404},
      {"POST", base + kStoredId + "/a/b", std::string("{}"), 404},
      {"PUT", "/v1/vesk", std::string("{}"), 404},
  };
  for (const auto& c : cases) {
    auto reply = service.client().request(c.method, c.path, c.body, service.masterKey());
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("(none)");
  }
  auto found = service.get(base + kStoredId);
  EXPECT_EQ(json::decode<VeskRun>(found.body), runs.at(kStoredId));
}

// Every method on the run's path and on a verb's, for a stored id, a non-UUID and the stored id in
// upper case, with no body, an empty object, a list and a field of the wrong type. Only GET of a
// stored id and of its usage answers; a POST verb checks its body (when it has one) before it is known; approving a
// run that is not in review (or not there) is a bad request.
TEST(VeskRoutes, TheWholeRouteMatrix) {
  OneStoredRun stored;
  const auto& [home, runs, service, upper] = stored;
  enum class Id { stored, notUuid, upper };
  enum class Shape { none, object, list, wrongType };
  const std::vector<std::pair<Id, std::string>> ids = {
      {Id::stored, kStoredId}, {Id::notUuid, "not-a-uuid"}, {Id::upper, upper}};
  const std::vector<std::pair<Shape, std::optional<std::string>>> bodies = {
      {Shape::none, std::nullopt},
      {Shape::object, std::string("{}")},
      {Shape::list, std::string("[]")},
      {Shape::wrongType, std::string(R"({"text":3,"tasks":"x"})")}};
  const std::vector<std::optional<std::string>> verbs = {std::nullopt, "usage", "approve", "frobnicate"};
  size_t checked = 0;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    for (const auto& [id, idText] : ids) {
      for (const auto& verb : verbs) {
        for (const auto& [shape, body] : bodies) {
          const std::string path = "/v1/vesk/" + idText + (verb ? "/" + *verb : "");
          const std::string m = method;
          int expected = 404;
          if (m == "GET" && (!verb || verb == "usage") && id == Id::stored) expected = 200;
          if (m == "POST" && verb && id != Id::notUuid && (shape == Shape::list || shape == Shape::wrongType))
            expected = 400;
          if (m == "POST" && verb == "approve" && id != Id::notUuid) expected = 400;
          auto reply = service.client().request(method, path, body, service.masterKey());
          EXPECT_EQ(reply.status, expected) << method << " " << path << " " << body.value_or("(none)");
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 5u * 3 * 4 * 4);
  EXPECT_EQ(json::decode<Vesk::Runs>(files::read(home.state() / "vesk.json").value()), runs) << "nothing changed";
}

TEST(VeskRoutes, BadStartBodiesStartNothing) {
  TempHome home;
  fs::create_directories(home.path() / "code");
  Service service(home);
  service.start();
  const std::vector<std::string> bodies = {
      "",
      "[]",
      "{}",
      R"({"goal":"g","project":"~/code","head":"claude"})",
      R"({"goal":"g","project":"~/code","head":"claude","arms":["Claude"]})",
      R"({"goal":"g","project":"~/code","head":"claude","arms":["gpt"]})",
      R"({"goal":"g","project":"~/code","head":"script","arms":[]})",
      R"({"goal":"g","project":"~/code","head":"claude","arms":["script"]})",
      R"({"goal":"g","project":"~/code","head":"claude","arms":["codex","codex","cursor","gemini","gemini"]})",
      R"({"goal":"   ","project":"~/code","head":"claude","arms":[]})",
      R"({"goal":"g","project":"~/gone","head":"claude","arms":[]})",
      R"({"goal":"g","project":"~code","head":"claude","arms":[]})",
  };
  for (const auto& body : bodies) {
    auto reply = service.post("/v1/vesk", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"bad_request"})") << body;
  }
  EXPECT_EQ(service.get("/v1/vesk").body, R"({"runs":[]})");
  EXPECT_FALSE(fs::exists(home.state() / "vesk.json"));
}

TEST(VeskRoutes, TheListShowsTheThirtyNewestAcrossARestart) {
  TempHome home;
  Vesk::Runs runs;
  for (int i = 0; i < 45; ++i) runs.emplace(numberedId(i), storedRun(numberedId(i), (i * 7) % 45));
  home.writeFile(".tarnwick/vesk.json", json::encode(runs));
  Service service(home);
  for (int round = 0; round < 2; ++round) {
    service.start();
    auto reply = service.get("/v1/vesk");
    ASSERT_EQ(reply.status, 200);
    auto rows = json::Value::parse(reply.body)["runs"];
    ASSERT_EQ(rows.size(), 30u);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["updatedAt"],
                json::encode(Date::fromSeconds(1'800'000'000 + (44 - static_cast<int>(i)) * 60)).substr(1, 20));
    }
    EXPECT_EQ(service.get("/v1/vesk/" + numberedId(0)).status, 200) << "the oldest is still read by id";
    service.stop();
  }
}

TEST(VeskRoutes, AnUndecodableRunFileLeavesNoRuns) {
  TempHome home;
  json::Value bad = json::Value::parse(json::encode(storedRun(kStoredId, 0)));
  bad["updatedAt"] = "2027-01-15T08:00:00.5Z";
  home.writeFile(".tarnwick/vesk.json", json::Value{{kStoredId, bad}}.dump());
  Service service(home);
  service.start();
  EXPECT_EQ(service.get("/v1/vesk").body, R"({"runs":[]})");
  EXPECT_EQ(service.get("/v1/vesk/" + kStoredId).status, 404);
}

}  // namespace
}  // namespace tarnwick::test
