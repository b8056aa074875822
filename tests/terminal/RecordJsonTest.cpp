// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "support/JsonGolden.hpp"
#include "terminal/LiveRecords.hpp"
#include "terminal/ScreenPrompt.hpp"

using namespace tarnwick;

TEST(TerminalRecordJson, EncodesAndDecodesAsBefore) {
  test::
      expectGolden(
          LiveRecord{1, "agent-2", "cwd-3", Date::fromSeconds(1767240004), "sessionID-5", "socket-6", "account-7"},
          R"({"account":"account-7","agent":"agent-2","cwd":"cwd-3","pid":1,"sessionID":"sessionID-5","socket":"socket-6","startedAt":"2026-01-01T04:00:04Z"})", R"({"agent":"","cwd":"","pid":0,"socket":"","startedAt":"1970-01-01T00:00:00Z"})", R"(whole: ok | {}: "pid" is missing | array: the value must be an object, not an array | account missing: ok | account null: ok | account wrong: "account" must be a string, not a number | account unknown: ok | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | cwd missing: "cwd" is missing | cwd null: "cwd" is missing | cwd wrong: "cwd" must be a string, not a number | cwd unknown: ok | pid missing: "pid" is missing | pid null: "pid" is missing | pid wrong: "pid" must be a whole number, not a string | pid fraction: "pid" must be a whole number | pid wide: "pid" is out of range | pid negative: ok | sessionID missing: ok | sessionID null: ok | sessionID wrong: "sessionID" must be a string, not a number | sessionID unknown: ok | socket missing: "socket" is missing | socket null: "socket" is missing | socket wrong: "socket" must be a string, not a number | socket unknown: ok | startedAt missing: "startedAt" is missing | startedAt null: "startedAt" is missing | startedAt wrong: "startedAt" must be a date, not a number | startedAt unknown: "startedAt" is not a date of the form 2026-01-31T12:00:00Z)");
  test::expectGolden(
      ScreenPrompt::Option{1, "label-2"}, R"({"label":"label-2","n":1})", R"({"label":"","n":0})",
      R"(whole: ok | {}: "n" is missing | array: the value must be an object, not an array | label missing: "label" is missing | label null: "label" is missing | label wrong: "label" must be a string, not a number | label unknown: ok | n missing: "n" is missing | n null: "n" is missing | n wrong: "n" must be a whole number, not a string | n fraction: "n" must be a whole number | n wide: ok | n negative: ok)");
  test::expectGolden(
      ScreenPrompt{"question-1", "context-2", std::vector<ScreenPrompt::Option>{ScreenPrompt::Option{3, "label-4"}}, 5},
      R"({"context":"context-2","options":[{"label":"label-4","n":3}],"question":"question-1","selected":5})",
      R"({"options":[],"question":"","selected":0})",
      R"(whole: ok | {}: "question" is missing | array: the value must be an object, not an array | context missing: ok | context null: ok | context wrong: "context" must be a string, not a number | context unknown: ok | options missing: "options" is missing | options null: "options" is missing | options wrong: "options" must be an array, not an object | options element: "options[0]" must be an object, not an array | question missing: "question" is missing | question null: "question" is missing | question wrong: "question" must be a string, not a number | question unknown: ok | selected missing: "selected" is missing | selected null: "selected" is missing | selected wrong: "selected" must be a whole number, not a string | selected fraction: "selected" must be a whole number | selected wide: ok | selected negative: ok)");
}
