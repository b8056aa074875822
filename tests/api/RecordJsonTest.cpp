// Golden bytes of the records' JSON, as they were before the records listed their fields: a fully
// populated and an empty record encoded, and what decoding gives for variants of the populated one.
#include <gtest/gtest.h>

#include "api/AccountBodies.hpp"
#include "api/DeviceBodies.hpp"
#include "api/HealthBodies.hpp"
#include "api/InboxBodies.hpp"
#include "api/PairingBodies.hpp"
#include "api/PresenceBodies.hpp"
#include "api/SessionBodies.hpp"
#include "api/SessionReadingBodies.hpp"
#include "api/UsageBodies.hpp"
#include "api/WorkQueueBodies.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(ApiRecordJson, EncodesAndDecodesAsBefore) {
  test::expectGolden(
      accountBodies::Add{"agent-1", "name-2"}, R"({"agent":"agent-1","name":"name-2"})", R"({"agent":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | name missing: ok | name null: ok | name wrong: "name" must be a string, not a number | name unknown: ok)");
  test::expectGolden(
      accountBodies::Pick{"agent-1", "id-2"}, R"({"agent":"agent-1","id":"id-2"})", R"({"agent":"","id":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok)");
  test::expectGolden(
      accountBodies::Rename{"agent-1", "id-2", "name-3"}, R"({"agent":"agent-1","id":"id-2","name":"name-3"})",
      R"({"agent":"","id":"","name":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok)");
  test::expectGolden(
      accountBodies::Settings{true, true}, R"({"autoContinue":true,"autoSwitch":true})", R"({})",
      R"(whole: ok | {}: ok | array: the value must be an object, not an array | autoContinue missing: ok | autoContinue null: ok | autoContinue wrong: "autoContinue" must be true or false, not a string | autoSwitch missing: ok | autoSwitch null: ok | autoSwitch wrong: "autoSwitch" must be true or false, not a string)");
  test::expectGolden(
      accountBodies::Move{"agent-1", "chat-2", "account-3"},
      R"({"account":"account-3","agent":"agent-1","chat":"chat-2"})", R"({"account":"","agent":"","chat":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | account missing: "account" is missing | account null: "account" is missing | account wrong: "account" must be a string, not a number | account unknown: ok | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | chat missing: "chat" is missing | chat null: "chat" is missing | chat wrong: "chat" must be a string, not a number | chat unknown: ok)");
  test::expectGolden(
      accountBodies::Chat{"agent-1", "id-2"}, R"({"agent":"agent-1","id":"id-2"})", R"({"agent":"","id":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: ok | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok)");
  test::expectGolden(
      deviceBodies::Registration{
          "apnsToken-1", "name-2", true,
          RelayRegistration{"url-4", "deviceID-5", "sendToken-6", 7, "encryptionKeyID-8", "encryptionKey-9"}},
      R"({"apnsToken":"apnsToken-1","name":"name-2","relay":{"deviceID":"deviceID-5","encryptionKey":"encryptionKey-9","encryptionKeyID":"encryptionKeyID-8","expiresAt":7,"sendToken":"sendToken-6","url":"url-4"},"sandbox":true})",
      R"({"apnsToken":"","name":"","sandbox":false})",
      R"(whole: ok | {}: "apnsToken" is missing | array: the value must be an object, not an array | apnsToken missing: "apnsToken" is missing | apnsToken null: "apnsToken" is missing | apnsToken wrong: "apnsToken" must be a string, not a number | apnsToken unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok | relay missing: ok | relay null: ok | relay wrong: "relay" must be an object, not an array | sandbox missing: "sandbox" is missing | sandbox null: "sandbox" is missing | sandbox wrong: "sandbox" must be true or false, not a string)");
  test::expectGolden(
      healthBodies::Health{false, "name-2", "version-3"}, R"({"name":"name-2","ok":false,"version":"version-3"})",
      R"({"name":"","ok":true,"version":"0.1.0"})",
      R"(whole: ok | {}: "ok" is missing | array: the value must be an object, not an array | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok | ok missing: "ok" is missing | ok null: "ok" is missing | ok wrong: "ok" must be true or false, not a string | version missing: "version" is missing | version null: "version" is missing | version wrong: "version" must be a string, not a number | version unknown: ok)");
  test::expectGolden(
      inboxBodies::AnswerBody{"answer-1"}, R"({"answer":"answer-1"})", R"({"answer":""})",
      R"(whole: ok | {}: "answer" is missing | array: the value must be an object, not an array | answer missing: "answer" is missing | answer null: "answer" is missing | answer wrong: "answer" must be a string, not a number | answer unknown: ok)");
  test::expectGolden(
      pairingBodies::Pair{"code-1", "name-2"}, R"({"code":"code-1","name":"name-2"})", R"({"code":"","name":""})",
      R"(whole: ok | {}: "code" is missing | array: the value must be an object, not an array | code missing: "code" is missing | code null: "code" is missing | code wrong: "code" must be a string, not a number | code unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok)");
  test::expectGolden(
      pairingBodies::Removal{"nameOrID-1"}, R"({"nameOrID":"nameOrID-1"})", R"({"nameOrID":""})",
      R"(whole: ok | {}: "nameOrID" is missing | array: the value must be an object, not an array | nameOrID missing: "nameOrID" is missing | nameOrID null: "nameOrID" is missing | nameOrID wrong: "nameOrID" must be a string, not a number | nameOrID unknown: ok)");
  test::expectGolden(
      presenceBodies::Change{test::otherEnum<PresenceMode>()}, R"({"mode":"desk"})", R"({"mode":"automatic"})",
      R"(whole: ok | {}: "mode" is missing | array: the value must be an object, not an array | mode missing: "mode" is missing | mode null: "mode" is missing | mode wrong: "mode" must be a string, not a number | mode unknown: "mode" has an unknown value "zzz")");
  test::expectGolden(
      sessionReadingBodies::Files{std::vector<std::string>{"files-1"}}, R"({"files":["files-1"]})", R"({"files":[]})",
      R"(whole: ok | {}: "files" is missing | array: the value must be an object, not an array | files missing: "files" is missing | files null: "files" is missing | files wrong: "files" must be an array, not an object | files element: "files[0]" must be a string, not a number)");
  test::expectGolden(
      sessionBodies::Hide{test::otherEnum<Agent>(), "id-2", true}, R"({"agent":"codex","hidden":true,"id":"id-2"})",
      R"({"agent":"claude","id":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | hidden missing: ok | hidden null: ok | hidden wrong: "hidden" must be true or false, not a string | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok)");
  test::expectGolden(
      sessionBodies::Upload{"id-1", "mimeType-2", "data-3"}, R"({"data":"data-3","id":"id-1","mimeType":"mimeType-2"})",
      R"({"data":"","id":"","mimeType":""})",
      R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | data missing: "data" is missing | data null: "data" is missing | data wrong: "data" must be a string, not a number | data unknown: ok | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | mimeType missing: "mimeType" is missing | mimeType null: "mimeType" is missing | mimeType wrong: "mimeType" must be a string, not a number | mimeType unknown: ok)");
  test::expectGolden(
      sessionBodies::New{test::otherEnum<Agent>(), "folder-2", "model-3", "text-4",
                         std::vector<std::string>{"imageIDs-5"}, "requestID-6", "mode-7", "effort-8", "custom-9"},
      R"({"agent":"codex","custom":"custom-9","effort":"effort-8","folder":"folder-2","imageIDs":["imageIDs-5"],"mode":"mode-7","model":"model-3","requestID":"requestID-6","text":"text-4"})", R"({"agent":"claude","folder":"","text":""})", R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | custom missing: ok | custom null: ok | custom wrong: "custom" must be a string, not a number | custom unknown: ok | effort missing: ok | effort null: ok | effort wrong: "effort" must be a string, not a number | effort unknown: ok | folder missing: "folder" is missing | folder null: "folder" is missing | folder wrong: "folder" must be a string, not a number | folder unknown: ok | imageIDs missing: ok | imageIDs null: ok | imageIDs wrong: "imageIDs" must be an array, not an object | imageIDs element: "imageIDs[0]" must be a string, not a number | mode missing: ok | mode null: ok | mode wrong: "mode" must be a string, not a number | mode unknown: ok | model missing: ok | model null: ok | model wrong: "model" must be a string, not a number | model unknown: ok | requestID missing: ok | requestID null: ok | requestID wrong: "requestID" must be a string, not a number | requestID unknown: ok | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      sessionBodies::PromptBody{"text-1", std::vector<std::string>{"imageIDs-2"}, "requestID-3", true, "mode-5",
                                "model-6", "effort-7", true},
      R"({"effort":"effort-7","fork":true,"imageIDs":["imageIDs-2"],"mode":"mode-5","model":"model-6","requestID":"requestID-3","side":true,"text":"text-1"})",
      R"({"text":""})",
      R"(whole: ok | {}: "text" is missing | array: the value must be an object, not an array | effort missing: ok | effort null: ok | effort wrong: "effort" must be a string, not a number | effort unknown: ok | fork missing: ok | fork null: ok | fork wrong: "fork" must be true or false, not a string | imageIDs missing: ok | imageIDs null: ok | imageIDs wrong: "imageIDs" must be an array, not an object | imageIDs element: "imageIDs[0]" must be a string, not a number | mode missing: ok | mode null: ok | mode wrong: "mode" must be a string, not a number | mode unknown: ok | model missing: ok | model null: ok | model wrong: "model" must be a string, not a number | model unknown: ok | requestID missing: ok | requestID null: ok | requestID wrong: "requestID" must be a string, not a number | requestID unknown: ok | side missing: ok | side null: ok | side wrong: "side" must be true or false, not a string | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      sessionBodies::Choice{1, "label-2"}, R"({"label":"label-2","option":1})", R"({"label":"","option":0})",
      R"(whole: ok | {}: "option" is missing | array: the value must be an object, not an array | label missing: "label" is missing | label null: "label" is missing | label wrong: "label" must be a string, not a number | label unknown: ok | option missing: "option" is missing | option null: "option" is missing | option wrong: "option" must be a whole number, not a string | option fraction: "option" must be a whole number | option wide: ok | option negative: ok)");
  test::expectGolden(
      sessionBodies::Run{"name-1", "argument-2"}, R"({"argument":"argument-2","name":"name-1"})", R"({"name":""})",
      R"(whole: ok | {}: "name" is missing | array: the value must be an object, not an array | argument missing: ok | argument null: ok | argument wrong: "argument" must be a string, not a number | argument unknown: ok | name missing: "name" is missing | name null: "name" is missing | name wrong: "name" must be a string, not a number | name unknown: ok)");
  test::expectGolden(
      sessionBodies::Listing{
          std::vector<AgentCommand>{AgentCommand{"name-1", "title-2", "detail-3", test::otherEnum<AgentCommand::Kind>(),
                                                 std::vector<std::string>{"options-5"}}}},
      R"({"commands":[{"detail":"detail-3","kind":"chat","name":"name-1","options":["options-5"],"title":"title-2"}]})",
      R"({"commands":[]})",
      R"(whole: ok | {}: "commands" is missing | array: the value must be an object, not an array | commands missing: "commands" is missing | commands null: "commands" is missing | commands wrong: "commands" must be an array, not an object | commands element: "commands[0]" must be an object, not an array)");
  test::expectGolden(
      usageBodies::Usage{std::vector<AgentUsage>{AgentUsage{
          "agent-1", "name-2", std::vector<AgentUsage::Window>{AgentUsage::Window{"label-3", 4.25, "resetsAt-5", true}},
          "updatedAt-7", "note-8"}}},
      R"({"agents":[{"agent":"agent-1","name":"name-2","note":"note-8","updatedAt":"updatedAt-7","windows":[{"label":"label-3","limited":true,"resetsAt":"resetsAt-5","usedPercent":4.25}]}]})",
      R"({"agents":[]})",
      R"(whole: ok | {}: "agents" is missing | array: the value must be an object, not an array | agents missing: "agents" is missing | agents null: "agents" is missing | agents wrong: "agents" must be an array, not an object | agents element: "agents[0]" must be an object, not an array)");
  test::expectGolden(
      workQueueBodies::NewTask{"project-1", "text-2"}, R"({"project":"project-1","text":"text-2"})",
      R"({"project":"","text":""})",
      R"(whole: ok | {}: "project" is missing | array: the value must be an object, not an array | project missing: "project" is missing | project null: "project" is missing | project wrong: "project" must be a string, not a number | project unknown: ok | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      workQueueBodies::Auto{"project-1", true, test::otherEnum<Agent>()},
      R"({"agent":"codex","on":true,"project":"project-1"})", R"({"on":false,"project":""})",
      R"(whole: ok | {}: "project" is missing | array: the value must be an object, not an array | agent missing: ok | agent null: ok | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | on missing: "on" is missing | on null: "on" is missing | on wrong: "on" must be true or false, not a string | project missing: "project" is missing | project null: "project" is missing | project wrong: "project" must be a string, not a number | project unknown: ok)");
  test::expectGolden(
      workQueueBodies::AddNext{test::otherEnum<Agent>(), "id-2", "text-3"},
      R"({"agent":"codex","id":"id-2","text":"text-3"})", R"({"agent":"claude","id":"","text":""})",
      R"(whole: ok | {}: "agent" is missing | array: the value must be an object, not an array | agent missing: "agent" is missing | agent null: "agent" is missing | agent wrong: "agent" must be a string, not a number | agent unknown: "agent" has an unknown value "zzz" | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      workQueueBodies::EditNext{"id-1", "text-2"}, R"({"id":"id-1","text":"text-2"})", R"({"id":"","text":""})",
      R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | text missing: "text" is missing | text null: "text" is missing | text wrong: "text" must be a string, not a number | text unknown: ok)");
  test::expectGolden(
      workQueueBodies::MoveNext{"id-1", 2}, R"({"id":"id-1","position":2})", R"({"id":"","position":0})",
      R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok | position missing: "position" is missing | position null: "position" is missing | position wrong: "position" must be a whole number, not a string | position fraction: "position" must be a whole number | position wide: ok | position negative: ok)");
  test::expectGolden(
      workQueueBodies::RemoveNext{"id-1"}, R"({"id":"id-1"})", R"({"id":""})",
      R"(whole: ok | {}: "id" is missing | array: the value must be an object, not an array | id missing: "id" is missing | id null: "id" is missing | id wrong: "id" must be a string, not a number | id unknown: ok)");
}
