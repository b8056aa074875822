// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "cli/CLIArguments.hpp"
#include "cli/StatusAnswers.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(CliRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      PublishRequest{"path-1", "name-2", "bundleID-3", "version-4", "icon-5", "notes-6"},
      R"({"bundleID":"bundleID-3","icon":"icon-5","name":"name-2","notes":"notes-6","path":"path-1","version":"version-4"})",
      R"({"bundleID":"","name":"","path":"","version":""})",
      R"(whole: ok | {}: "path" is missing | array: the value must be an object, not an array | bundleID missing: "bundleID" is missing | bundleID null: "bundleID" is missing | bundleID wrong: "bundleID" must be a string, not a number | bundleID unknown: ok | icon missing: ok | icon null: ok | icon wrong: "icon" must be a string, not a number | icon unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok | notes missing: ok | notes null: ok | notes wrong: "notes" must be a string, not a number | notes unknown: ok | path missing: "path" is missing | path null: "path" is missing | path wrong: "path" must be a string, not a number | path unknown: ok | version missing: "version" is missing | version null: "version" is missing | version wrong: "version" must be a string, not a number | version unknown: ok)");
  test::expectGolden(
      statusAnswers::Health{"name-1"}, R"({"name":"name-1"})", R"({"name":""})",
      R"(whole: ok | {}: "name" is missing | array: the value must be an object, not an array | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok)");
  test::expectGolden(
      statusAnswers::Listing{std::vector<Item>{
          Item{"id-1", test::otherEnum<Item::Kind>(), "title-3", "detail-4", std::vector<std::string>{"options-5"},
               From{test::otherEnum<Agent>(), "name-7", "project-8", "session-9"}, test::otherEnum<Item::Status>(),
               "answer-11", Date::fromSeconds(1767268812), Date::fromSeconds(1767272413), Date::fromSeconds(1767276014),
               BuildInfo{"app-15", "version-16", "installUrl-17", "iconUrl-18"}, "actionRunID-19",
               RunInfo{"id-20", "command-21", "cwd-22", "why-23"}, "icon-24", "delivery-25",
               Date::fromSeconds(1767319226), true, InputAsk{"terminalID-28", "prompt-29", true}}}},
      R"({"items":[{"actionRunID":"actionRunID-19","answer":"answer-11","answeredAt":"2026-01-01T13:00:13Z","approval":true,"build":{"app":"app-15","iconUrl":"iconUrl-18","installUrl":"installUrl-17","version":"version-16"},"createdAt":"2026-01-01T12:00:12Z","delivery":"delivery-25","detail":"detail-4","expiresAt":"2026-01-01T14:00:14Z","from":{"agent":"codex","name":"name-7","project":"project-8","session":"session-9"},"icon":"icon-24","id":"id-1","input":{"prompt":"prompt-29","secret":true,"terminalID":"terminalID-28"},"kind":"notify","options":["options-5"],"phoneAlertedAt":"2026-01-02T02:00:26Z","run":{"command":"command-21","cwd":"cwd-22","id":"id-20","why":"why-23"},"status":"answered","title":"title-3"}]})",
      R"({"items":[]})",
      R"(whole: ok | {}: "items" is missing | array: the value must be an object, not an array | items missing: "items" is missing | items null: "items" is missing | items wrong: "items" must be an array, not an object | items element: "items[0]" must be an object, not an array)");
}
