// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "support/JsonGolden.hpp"
#include "tools/CustomAgents.hpp"
#include "tools/Fanout.hpp"
#include "tools/SessionCommands.hpp"
#include "tools/TaskList.hpp"
#include "tools/UsageReport.hpp"

using namespace tarnwick;
using tarnwick::tools::CustomAgents;

TEST(ToolsRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      CustomAgents::Line{"type-1", "text-2", "agent-3", "name-4", "cwd-5", Date::fromSeconds(1767247206)},
      R"({"agent":"agent-3","cwd":"cwd-5","name":"name-4","t":"2026-01-01T06:00:06Z","text":"text-2","type":"type-1"})",
      R"({"t":"1970-01-01T00:00:00Z","type":""})",
      R"(whole: ok | {}: "type" is missing | array: the value must be an object, not an array | agent missing: ok | agent null: ok | agent wrong: "agent" must be a string, not a number | agent unknown: ok | cwd missing: ok | cwd null: ok | cwd wrong: "cwd" must be a string, not a number | cwd unknown: ok | name missing: ok | name null: ok | name wrong: "name" must be a string, not a number | name unknown: ok | t missing: "t" is missing | t null: "t" is missing | t wrong: "t" must be a date, not a number | t unknown: "t" is not a date of the form 2026-01-31T12:00:00Z | text missing: ok | text null: ok | text wrong: "text" must be a string, not a number | text unknown: ok | type missing: "type" is missing | type null: "type" is missing | type wrong: "type" must be a string, not a number | type unknown: ok)");
  test::expectGolden(
      FanoutChat{test::otherEnum<Agent>(), "sessionID-2", "status-3", "answer-4", "error-5"},
      R"({"agent":"codex","answer":"answer-4","error":"error-5","sessionID":"sessionID-2","status":"status-3"})",
      R"({"agent":"claude","status":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | answer missing: ok | answer null: ok | answer wrong: "answer" must be a string, not a number | answer unknown: ok | error missing: ok | error null: ok | error wrong: "error" must be a string, not a number | error unknown: ok | sessionID missing: ok | sessionID null: ok | sessionID wrong: "sessionID" must be a string, not a number | sessionID unknown: ok | status missing: "status" is missing | status null: "status" is missing | status wrong: "status" must be a string, not a number | status unknown: ok)");
  test::expectGolden(
      FanoutResult{"id-1", "project-2",
                   std::vector<FanoutChat>{
                       FanoutChat{test::otherEnum<Agent>(), "sessionID-4", "status-5", "answer-6", "error-7"}}},
      R"({"chats":[{"agent":"codex","answer":"answer-6","error":"error-7","sessionID":"sessionID-4","status":"status-5"}],"id":"id-1","project":"project-2"})",
      R"({"chats":[],"id":"","project":""})",
      R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | chats missing: "chats" is missing | chats null: "chats" is missing | chats wrong: "chats" must be an array, not an object | chats element: "chats[0]" must be an object, not an array | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | project missing: "project" is missing | project null: "project" is missing | project wrong: "project" must be a string, not a number | project unknown: ok)");
  test::expectGolden(
      NewFanout{"prompt-1", "project-2", std::vector<Agent>{test::otherEnum<Agent>()}},
      R"({"agents":["codex"],"project":"project-2","prompt":"prompt-1"})", R"({"agents":[],"project":"","prompt":""})",
      R"(whole: ok | {}: "prompt" is missing | array: the value must be an object, not an array | agents missing: "agents" is missing | agents null: "agents" is missing | agents wrong: "agents" must be an array, not an object | agents element: "agents[0]" must be a string, not a number | project missing: "project" is missing | project null: "project" is missing | project wrong: "project" must be a string, not a number | project unknown: ok | prompt missing: "prompt" is missing | prompt null: "prompt" is missing | prompt wrong: "prompt" must be a string, not a number | prompt unknown: ok)");
  test::expectGolden(
      CommandResult{
          "output-1", true,
          UsageReport{
              "sessionTitle-3", std::vector<UsageReport::Line>{UsageReport::Line{"label-4", "value-5"}},
              std::vector<UsageReport::Bar>{UsageReport::Bar{"label-6", 7, "resets-8"}},
              std::vector<UsageReport::Group>{UsageReport::Group{
                  "title-9", std::vector<UsageReport::Tip>{UsageReport::Tip{"percent-10", "text-11", "hint-12"}}}},
              std::vector<std::string>{"notes-13"}}},
      R"({"output":"output-1","sent":true,"usage":{"bars":[{"label":"label-6","percent":7,"resets":"resets-8"}],"contributing":[{"tips":[{"hint":"hint-12","percent":"percent-10","text":"text-11"}],"title":"title-9"}],"notes":["notes-13"],"session":[{"label":"label-4","value":"value-5"}],"sessionTitle":"sessionTitle-3"}})",
      R"({"sent":false})",
      R"(whole: ok | {}: "sent" is missing | array: the value must be an object, not an array | output missing: ok | output null: ok | output wrong: "output" must be a string, not a number | output unknown: ok | sent missing: "sent" is missing | sent null: "sent" is missing | sent wrong: "sent" must be true or false, not a string | usage missing: ok | usage null: ok | usage wrong: "usage" must be an object, not an array)");
  test::expectGolden(
      ListTask{"id-1", "project-2", "text-3", "status-4", test::otherEnum<Agent>(), "session-6",
               Date::fromSeconds(1767250807), Date::fromSeconds(1767254408), Date::fromSeconds(1767258009),
               "result-10"},
      R"({"agent":"codex","createdAt":"2026-01-01T07:00:07Z","doneAt":"2026-01-01T09:00:09Z","id":"id-1","project":"project-2","result":"result-10","session":"session-6","startedAt":"2026-01-01T08:00:08Z","status":"status-4","text":"text-3"})", R"({"createdAt":"1970-01-01T00:00:00Z","id":"","project":"","status":"","text":""})", R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | agent missing: ok | agent null: ok | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | createdAt missing: "createdAt" is missing | createdAt null: "createdAt" is missing | createdAt wrong: "createdAt" must be a date, not a number | createdAt unknown: "createdAt" is not a date of the form 2026-01-31T12:00:00Z | doneAt missing: ok | doneAt null: ok | doneAt wrong: "doneAt" must be a date, not a number | doneAt unknown: "doneAt" is not a date of the form 2026-01-31T12:00:00Z | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | project missing: "project" is missing | project null: "project" is missing | project wrong: "project" must be a string, not a number | project unknown: ok | result missing: ok | result null: ok | result wrong: "result" must be a string, not a number | result unknown: ok | session missing: ok | session null: ok | session wrong: "session" must be a string, not a number | session unknown: ok | startedAt missing: ok | startedAt null: ok | startedAt wrong: "startedAt" must be a date, not a number | startedAt unknown: "startedAt" is not a date of the form 2026-01-31T12:00:00Z | status missing: "status" is missing | status null: "status" is missing | status wrong: "status" must be a string, not a number | status unknown: ok | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      TaskProject{"path-1", true, test::otherEnum<Agent>(), "session-4"},
      R"({"agent":"codex","auto":true,"path":"path-1","session":"session-4"})",
      R"({"agent":"codex","auto":false,"path":""})",
      R"(whole: ok | {}: "path" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | auto missing: "auto" is missing | auto null: "auto" is missing | auto wrong: "auto" must be true or false, not a string | path missing: "path" is missing | path null: "path" is missing | path wrong: "path" must be a string, not a number | path unknown: ok | session missing: ok | session null: ok | session wrong: "session" must be a string, not a number | session unknown: ok)");
  test::expectGolden(
      TaskBoard{
          std::vector<TaskProject>{TaskProject{"path-1", true, test::otherEnum<Agent>(), "session-4"}},
          std::vector<ListTask>{ListTask{"id-5", "project-6", "text-7", "status-8", test::otherEnum<Agent>(),
                                         "session-10", Date::fromSeconds(1767265211), Date::fromSeconds(1767268812),
                                         Date::fromSeconds(1767272413), "result-14"}}},
      R"({"projects":[{"agent":"codex","auto":true,"path":"path-1","session":"session-4"}],"tasks":[{"agent":"codex","createdAt":"2026-01-01T11:00:11Z","doneAt":"2026-01-01T13:00:13Z","id":"id-5","project":"project-6","result":"result-14","session":"session-10","startedAt":"2026-01-01T12:00:12Z","status":"status-8","text":"text-7"}]})",
      R"({"projects":[],"tasks":[]})",
      R"(whole: ok | {}: "projects" is missing | array: the value must be an object, not an array | projects missing: "projects" is missing | projects null: "projects" is missing | projects wrong: "projects" must be an array, not an object | projects element: "projects[0]" must be an object, not an array | tasks missing: "tasks" is missing | tasks null: "tasks" is missing | tasks wrong: "tasks" must be an array, not an object | tasks element: "tasks[0]" must be an object, not an array)");
  test::expectGolden(
      UpNext{std::vector<ListTask>{ListTask{"id-1", "project-2", "text-3", "status-4", test::otherEnum<Agent>(),
                                            "session-6", Date::fromSeconds(1767250807), Date::fromSeconds(1767254408),
                                            Date::fromSeconds(1767258009), "result-10"}}},
      R"({"next":[{"agent":"codex","createdAt":"2026-01-01T07:00:07Z","doneAt":"2026-01-01T09:00:09Z","id":"id-1","project":"project-2","result":"result-10","session":"session-6","startedAt":"2026-01-01T08:00:08Z","status":"status-4","text":"text-3"}]})",
      R"({"next":[]})",
      R"(whole: ok | {}: "next" is missing | array: the value must be an object, not an array | next missing: "next" is missing | next null: "next" is missing | next wrong: "next" must be an array, not an object | next element: "next[0]" must be an object, not an array)");
  test::expectGolden(
      UsageReport::Line{"label-1", "value-2"}, R"({"label":"label-1","value":"value-2"})", R"({"label":"","value":""})",
      R"(whole: ok | {}: "label" is missing | array: the value must be an object, not an array | label missing: "label" is missing | label null: "label" is missing | label wrong: "label" must be a string, not a number | label unknown: ok | value missing: "value" is missing | value null: "value" is missing | value wrong: "value" must be a string, not a number | value unknown: ok)");
  test::expectGolden(
      UsageReport::Bar{"label-1", 2, "resets-3"}, R"({"label":"label-1","percent":2,"resets":"resets-3"})",
      R"({"label":"","percent":0})",
      R"(whole: ok | {}: "label" is missing | array: the value must be an object, not an array | label missing: "label" is missing | label null: "label" is missing | label wrong: "label" must be a string, not a number | label unknown: ok | percent missing: "percent" is missing | percent null: "percent" is missing | percent wrong: "percent" must be a whole number, not a string | percent fraction: "percent" must be a whole number | percent wide: ok | percent negative: ok | resets missing: ok | resets null: ok | resets wrong: "resets" must be a string, not a number | resets unknown: ok)");
  test::expectGolden(
      UsageReport::Tip{"percent-1", "text-2", "hint-3"}, R"({"hint":"hint-3","percent":"percent-1","text":"text-2"})",
      R"({"text":""})",
      R"(whole: ok | {}: "text" is missing | array: the value must be an object, not an array | hint missing: ok | hint null: ok | hint wrong: "hint" must be a string, not a number | hint unknown: ok | percent missing: ok | percent null: ok | percent wrong: "percent" must be a string, not a number | percent unknown: ok | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      UsageReport::Group{"title-1", std::vector<UsageReport::Tip>{UsageReport::Tip{"percent-2", "text-3", "hint-4"}}},
      R"({"tips":[{"hint":"hint-4","percent":"percent-2","text":"text-3"}],"title":"title-1"})",
      R"({"tips":[],"title":""})",
      R"(whole: ok | {}: "title" is missing | array: the value must be an object, not an array | tips missing: "tips" is missing | tips null: "tips" is missing | tips wrong: "tips" must be an array, not an object | tips element: "tips[0]" must be an object, not an array | title missing: "title" is missing | title null: "title" is missing | title wrong: "title" must be a string, not a number | title unknown: ok)");
  test::expectGolden(
      UsageReport{"sessionTitle-1", std::vector<UsageReport::Line>{UsageReport::Line{"label-2", "value-3"}},
                  std::vector<UsageReport::Bar>{UsageReport::Bar{"label-4", 5, "resets-6"}},
                  std::vector<UsageReport::Group>{UsageReport::Group{
                      "title-7", std::vector<UsageReport::Tip>{UsageReport::Tip{"percent-8", "text-9", "hint-10"}}}},
                  std::vector<std::string>{"notes-11"}},
      R"({"bars":[{"label":"label-4","percent":5,"resets":"resets-6"}],"contributing":[{"tips":[{"hint":"hint-10","percent":"percent-8","text":"text-9"}],"title":"title-7"}],"notes":["notes-11"],"session":[{"label":"label-2","value":"value-3"}],"sessionTitle":"sessionTitle-1"})",
      R"({"bars":[],"contributing":[],"notes":[],"session":[],"sessionTitle":"This session"})",
      R"(whole: ok | {}: "sessionTitle" is missing | array: the value must be an object, not an array | bars missing: "bars" is missing | bars null: "bars" is missing | bars wrong: "bars" must be an array, not an object | bars element: "bars[0]" must be an object, not an array | contributing missing: "contributing" is missing | contributing null: "contributing" is missing | contributing wrong: "contributing" must be an array, not an object | contributing element: "contributing[0]" must be an object, not an array | notes missing: "notes" is missing | notes null: "notes" is missing | notes wrong: "notes" must be an array, not an object | notes element: "notes[0]" must be a string, not a number | session missing: "session" is missing | session null: "session" is missing | session wrong: "session" must be an array, not an object | session element: "session[0]" must be an object, not an array | sessionTitle missing: "sessionTitle" is missing | sessionTitle null: "sessionTitle" is missing | sessionTitle wrong: "sessionTitle" must be a string, not a number | sessionTitle unknown: ok)");
}
