// The saved list: validation in its order of checks, the file's limits, form, modes and links, and
// the fixed environment of an action's process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "core/ServiceError.hpp"
#include "projects/Actions.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

enum class Outcome { ok, badRequest, decodeError };

Outcome outcomeOf(std::string_view data) {
  try {
    Actions::decodeDefinitions(data);
    return Outcome::ok;
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
    return Outcome::badRequest;
  } catch (const DecodeError&) {
    return Outcome::decodeError;
  }
}

std::string record(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"Build","project":"shop","directory":"/srv/shop","executable":"/usr/bin/make","arguments":[])" +
         extra + "}";
}

std::string listOf(size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += record("a" + std::to_string(i));
  }
  return out + "]";
}

TEST(ActionList, ValidationTable) {
  struct Case {
    const char* name;
    std::string data;
    Outcome outcome;
  };
  const std::string nul = std::string("\\u0000");
  const Case cases[] = {
      {"an empty array", "[]", Outcome::ok},
      {"letters, digits, hyphens and underscores", "[" + record("Build_2-x") + "]", Outcome::ok},
      {"a long id", "[" + record(std::string(300, 'a')) + "]", Outcome::ok},
      {"optional keys absent", "[" + record("a") + "]", Outcome::ok},
      {"an unknown key", "[" + record("a", R"(,"colour":"red")") + "]", Outcome::ok},
      {"an empty argument",
       R"([{"id":"a","name":"n","project":"","directory":"/","executable":"/bin/true","arguments":[""]}])",
       Outcome::ok},
      {"a key with = in the environment is stored", "[" + record("a", R"(,"environment":{"A=B":"1"})") + "]",
       Outcome::ok},
      {"an unknown schedule is stored", "[" + record("a", R"(,"schedule":{"every":"Monthly"})") + "]", Outcome::ok},
      {"not JSON", "[", Outcome::decodeError},
      {"empty input", "", Outcome::decodeError},
      {"not an array", "{}", Outcome::decodeError},
      {"no arguments", R"([{"id":"a","name":"n","project":"","directory":"/","executable":"/bin/true"}])",
       Outcome::decodeError},
      {"an hour that is no integer", "[" + record("a", R"(,"schedule":{"every":"daily","hour":2.5})") + "]",
       Outcome::decodeError},
      {"an hour out of range", "[" + record("a", R"(,"schedule":{"every":"daily","hour":1e300})") + "]",
       Outcome::decodeError},
      {"duplicate ids", "[" + record("a") + "," + record("a") + "]", Outcome::badRequest},
      {"an empty id", "[" + record("") + "]", Outcome::badRequest},
      {"a dot in the id", "[" + record("a.b") + "]", Outcome::badRequest},
      {"a space in the id", "[" + record("a b") + "]", Outcome::badRequest},
      {"a slash in the id", "[" + record("a/b") + "]", Outcome::badRequest},
      {"a letter outside ASCII", "[" + record("caf\u00e9") + "]", Outcome::badRequest},
      {"an empty name",
       R"([{"id":"a","name":"","project":"","directory":"/","executable":"/bin/true","arguments":[]}])",
       Outcome::badRequest},
      {"a folder with a tilde",
       R"([{"id":"a","name":"n","project":"","directory":"~/x","executable":"/bin/true","arguments":[]}])",
       Outcome::badRequest},
      {"a relative folder",
       R"([{"id":"a","name":"n","project":"","directory":"x","executable":"/bin/true","arguments":[]}])",
       Outcome::badRequest},
      {"a bare program name",
       R"([{"id":"a","name":"n","project":"","directory":"/","executable":"make","arguments":[]}])",
       Outcome::badRequest},
      {"NUL in the folder",
       R"([{"id":"a","name":"n","project":"","directory":"/x)" + nul + R"(","executable":"/bin/true","arguments":[]}])",
       Outcome::badRequest},
      {"NUL in the program",
       R"([{"id":"a","name":"n","project":"","directory":"/","executable":"/bin/t)" + nul + R"(","arguments":[]}])",
       Outcome::badRequest},
      {"NUL in an argument",
       R"([{"id":"a","name":"n","project":"","directory":"/","executable":"/bin/true","arguments":["a)" + nul +
           R"("]}])",
       Outcome::badRequest},
      {"100 actions", listOf(100), Outcome::ok},
      {"101 actions", listOf(101), Outcome::badRequest},
      {"a duplicate beside a bad id: the duplicate is found first",
       "[" + record("a.") + "," + record("b") + "," + record("b") + "]", Outcome::badRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf(c.data), c.outcome);
  }
}

TEST(ActionList, TheSizeLimitComesFirst) {
  std::string list = "[" + record("a") + "]";
  std::string exact = list + std::string(Actions::kMaxListBytes - list.size(), ' ');
  ASSERT_EQ(exact.size(), 262'144u);
  EXPECT_EQ(outcomeOf(exact), Outcome::ok);
  EXPECT_EQ(outcomeOf(exact + " "), Outcome::badRequest);
  // Even bytes that are no JSON at all: the size is looked at before anything else.
  EXPECT_EQ(outcomeOf(std::string(262'145, '[')), Outcome::badRequest);
}

TEST(ActionList, SavingWritesTheNormalFormWithItsModes) {
  TempHome home;
  EXPECT_TRUE(Actions::readDefinitions(home.path()).empty());
  EXPECT_FALSE(fs::exists(home.state()));
  Actions::writeDefinitions(home.path(), "[ " + record("b", R"(, "zeta": 1, "confirm": true)") + " ]");
  EXPECT_EQ(modeOf(home.state()), 0700u);
  EXPECT_EQ(modeOf(home.state() / "actions.json"), 0600u);
  EXPECT_EQ(modeOf(home.state() / "actions.lock"), 0600u);
  EXPECT_EQ(
      home.readFile(".tarnwick/actions.json"),
      R"([{"arguments":[],"confirm":true,"directory":"\/srv\/shop","executable":"\/usr\/bin\/make","id":"b","name":"Build","project":"shop"}])");
  auto list = Actions::readDefinitions(home.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[0].confirm, true);
  EXPECT_EQ(list[0].environment, std::nullopt);
  // A refused list leaves the file as it was.
  EXPECT_THROW(Actions::writeDefinitions(home.path(), "[" + record("a b") + "]"), ServiceError);
  EXPECT_EQ(Actions::readDefinitions(home.path()).at(0).id, "b");
  // A mode someone changed is put back by the next write.
  ::chmod((home.state() / "actions.json").c_str(), 0644);
  Actions::writeDefinitions(home.path(), "[]");
  EXPECT_EQ(modeOf(home.state() / "actions.json"), 0600u);
  EXPECT_EQ(home.readFile(".tarnwick/actions.json"), "[]");
}

TEST(ActionList, AStoredFilePastTheLimitOrUnreadableFails) {
  TempHome home;
  fs::create_directories(home.state());
  home.writeFile(".tarnwick/actions.json", std::string(262'145, ' '));
  EXPECT_THROW(Actions::readDefinitions(home.path()), ServiceError);
  home.writeFile(".tarnwick/actions.json", std::string("[]") + std::string(262'142, ' '));
  EXPECT_TRUE(Actions::readDefinitions(home.path()).empty());
  home.writeFile(".tarnwick/actions.json", "[{\"id\":\"a\"}]");
  EXPECT_THROW(Actions::readDefinitions(home.path()), DecodeError);
  // Writing a valid list repairs it.
  Actions::writeDefinitions(home.path(), "[]");
  EXPECT_TRUE(Actions::readDefinitions(home.path()).empty());
}

TEST(ActionList, ALinkIsRefusedAndLeftAlone) {
  TempHome home;
  fs::create_directories(home.state());
  home.writeFile("elsewhere.json", "[]");
  fs::create_symlink(home.path() / "elsewhere.json", home.state() / "actions.json");
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) Actions::readDefinitions(home.path());
      if (i == 1) Actions::writeDefinitions(home.path(), "[" + record("a") + "]");
      ADD_FAILURE() << "no refusal";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
    }
  }
  EXPECT_TRUE(fs::is_symlink(home.state() / "actions.json"));
  EXPECT_EQ(home.readFile("elsewhere.json"), "[]");
}

TEST(ActionList, SchedulesValidity) {
  struct Case {
    ActionSchedule schedule;
    bool valid;
  };
  const Case cases[] = {
      {{"hourly", std::nullopt, std::nullopt}, true},
      {{"daily", 0, 0}, true},
      {{"weekdays", 23, 59}, true},
      {{"hourly", 5, 30}, true},
      {{"Hourly", std::nullopt, std::nullopt}, false},
      {{"Daily", std::nullopt, std::nullopt}, false},
      {{"monthly", std::nullopt, std::nullopt}, false},
      {{"", std::nullopt, std::nullopt}, false},
      {{"hourly", 24, std::nullopt}, false},
      {{"daily", -1, std::nullopt}, false},
      {{"daily", std::nullopt, 60}, false},
      {{"daily", std::nullopt, -1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule.every);
    EXPECT_EQ(c.schedule.valid(), c.valid);
  }
}

TEST(ActionList, TheProcessEnvironmentIsFiveVariablesUnderTheActionsOwn) {
  SavedAction action;
  action.id = "a";
  auto fixed = Actions::environmentOf(action, "/home/dev");
  EXPECT_EQ(fixed, (std::map<std::string, std::string>{
                       {"HOME", "/home/dev"},
                       {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/dev/.local/bin"},
                       {"LANG", "en_US.UTF-8"},
                       {"TERM", "dumb"},
                       {"NO_COLOR", "1"}}));
  action.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin"}, {"HOME", "/x"}, {"EMPTY", ""}};
  auto mine = Actions::environmentOf(action, "/home/dev");
  EXPECT_EQ(mine.at("PATH"), "/usr/bin");
  EXPECT_EQ(mine.at("HOME"), "/x");
  EXPECT_EQ(mine.at("EMPTY"), "");
  EXPECT_EQ(mine.size(), 6u);
  for (std::string key : {std::string("A=B"), std::string(), std::string("A\0B", 3)}) {
    action.environment = std::map<std::string, std::string>{{key, "1"}};
    EXPECT_THROW(Actions::environmentOf(action, "/home/dev"), ServiceError) << key;
  }
  action.environment = std::map<std::string, std::string>{{"A", std::string("1\0", 2)}};
  EXPECT_THROW(Actions::environmentOf(action, "/home/dev"), ServiceError);
}

}  // namespace
}  // namespace tarnwick::test
