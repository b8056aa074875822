// Golden bytes of the records' JSON: a fully populated and an empty record encoded, and what
// decoding gives for variants of the populated one (missing, null, wrong-typed fields).
#include <gtest/gtest.h>

#include "core/Config.hpp"
#include "core/Device.hpp"
#include "core/Models.hpp"
#include "core/Phone.hpp"
#include "core/RelayRegistration.hpp"
#include "core/Store.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(CoreRecordJson, APNSConfig) {
  APNSConfig full = APNSConfig{"keyPath-1", "keyId-2", "teamId-3", "topic-4"};
  const std::string populated = R"({"keyId":"keyId-2","keyPath":"keyPath-1","teamId":"teamId-3","topic":"topic-4"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(APNSConfig{}), R"({"keyId":"","keyPath":"","teamId":"","topic":""})");
  EXPECT_EQ(test::goldenOutcomes<APNSConfig>(populated), R"(whole: ok
{}: "keyPath" is missing
array: the value must be an object, not an array
keyId missing: "keyId" is missing
keyId null: "keyId" is missing
keyId wrong: "keyId" must be a string, not a number
keyId unknown: ok
keyPath missing: "keyPath" is missing
keyPath null: "keyPath" is missing
keyPath wrong: "keyPath" must be a string, not a number
keyPath unknown: ok
teamId missing: "teamId" is missing
teamId null: "teamId" is missing
teamId wrong: "teamId" must be a string, not a number
teamId unknown: ok
topic missing: "topic" is missing
topic null: "topic" is missing
topic wrong: "topic" must be a string, not a number
topic unknown: ok
)");
}

TEST(CoreRecordJson, Config) {
  Config full = [] {
    Config x;
    x.token = "token-1";
    x.port = 2;
    x.name = "name-3";
    x.buildSecret = "buildSecret-4";
    x.publicURL = "publicURL-5";
    x.apns = APNSConfig{"keyPath-6", "keyId-7", "teamId-8", "topic-9"};
    return x;
  }();
  const std::string populated =
      R"({"apns":{"keyId":"keyId-7","keyPath":"keyPath-6","teamId":"teamId-8","topic":"topic-9"},"buildSecret":"buildSecret-4","name":"name-3","port":2,"publicURL":"publicURL-5","token":"token-1"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(
      json::encode(Config{}),
      R"({"apns":{"keyId":"","keyPath":"","teamId":"","topic":""},"buildSecret":"","name":"","port":0,"token":""})");
  EXPECT_EQ(test::goldenOutcomes<Config>(populated), R"(whole: ok
{}: "token" is missing
array: the value must be an object, not an array
apns missing: "apns" is missing
apns null: "apns" is missing
apns wrong: "apns" must be an object, not an array
buildSecret missing: "buildSecret" is missing
buildSecret null: "buildSecret" is missing
buildSecret wrong: "buildSecret" must be a string, not a number
buildSecret unknown: ok
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
port missing: "port" is missing
port null: "port" is missing
port wrong: "port" must be a whole number, not a string
port fraction: "port" must be a whole number
port wide: "port" is out of range
port negative: "port" is out of range
publicURL missing: ok
publicURL null: ok
publicURL wrong: "publicURL" must be a string, not a number
publicURL unknown: ok
token missing: "token" is missing
token null: "token" is missing
token wrong: "token" must be a string, not a number
token unknown: ok
)");
}

TEST(CoreRecordJson, Device) {
  Device full =
      Device{"name-1", true, Date::fromSeconds(1767236403), "phoneID-4",
             RelayRegistration{"url-5", "deviceID-6", "sendToken-7", 8, "encryptionKeyID-9", "encryptionKey-10"}};
  const std::string populated =
      R"({"lastSeen":"2026-01-01T03:00:03Z","name":"name-1","phoneID":"phoneID-4","relay":{"deviceID":"deviceID-6","encryptionKey":"encryptionKey-10","encryptionKeyID":"encryptionKeyID-9","expiresAt":8,"sendToken":"sendToken-7","url":"url-5"},"sandbox":true})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Device{}), R"({"lastSeen":"1970-01-01T00:00:00Z","name":"","sandbox":false})");
  EXPECT_EQ(test::goldenOutcomes<Device>(populated), R"(whole: ok
{}: "name" is missing
array: the value must be an object, not an array
lastSeen missing: "lastSeen" is missing
lastSeen null: "lastSeen" is missing
lastSeen wrong: "lastSeen" must be a date, not a number
lastSeen unknown: "lastSeen" is not a date of the form 2026-01-31T12:00:00Z
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
phoneID missing: ok
phoneID null: ok
phoneID wrong: "phoneID" must be a string, not a number
phoneID unknown: ok
relay missing: ok
relay null: ok
relay wrong: "relay" must be an object, not an array
sandbox missing: "sandbox" is missing
sandbox null: "sandbox" is missing
sandbox wrong: "sandbox" must be true or false, not a string
)");
}

TEST(CoreRecordJson, DeviceSummary) {
  DeviceSummary full = DeviceSummary{"name-1", true, Date::fromSeconds(1767236403), "tokenEnd-4"};
  const std::string populated =
      R"({"lastSeen":"2026-01-01T03:00:03Z","name":"name-1","sandbox":true,"tokenEnd":"tokenEnd-4"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(DeviceSummary{}),
            R"({"lastSeen":"1970-01-01T00:00:00Z","name":"","sandbox":false,"tokenEnd":""})");
  EXPECT_EQ(test::goldenOutcomes<DeviceSummary>(populated), R"(whole: ok
{}: "name" is missing
array: the value must be an object, not an array
lastSeen missing: "lastSeen" is missing
lastSeen null: "lastSeen" is missing
lastSeen wrong: "lastSeen" must be a date, not a number
lastSeen unknown: "lastSeen" is not a date of the form 2026-01-31T12:00:00Z
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
sandbox missing: "sandbox" is missing
sandbox null: "sandbox" is missing
sandbox wrong: "sandbox" must be true or false, not a string
tokenEnd missing: "tokenEnd" is missing
tokenEnd null: "tokenEnd" is missing
tokenEnd wrong: "tokenEnd" must be a string, not a number
tokenEnd unknown: ok
)");
}

TEST(CoreRecordJson, From) {
  From full = From{test::otherEnum<Agent>(), "name-2", "project-3", "session-4"};
  const std::string populated = R"({"agent":"codex","name":"name-2","project":"project-3","session":"session-4"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(From{}), R"({"agent":"script","name":"","project":""})");
  EXPECT_EQ(test::goldenOutcomes<From>(populated), R"(whole: ok
{}: "agent" is missing
array: the value must be an object, not an array
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: "agent" has an unknown value "zzz"
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
project missing: "project" is missing
project null: "project" is missing
project wrong: "project" must be a string, not a number
project unknown: ok
session missing: ok
session null: ok
session wrong: "session" must be a string, not a number
session unknown: ok
)");
}

TEST(CoreRecordJson, BuildInfo) {
  BuildInfo full = BuildInfo{"app-1", "version-2", "installUrl-3", "iconUrl-4"};
  const std::string populated =
      R"({"app":"app-1","iconUrl":"iconUrl-4","installUrl":"installUrl-3","version":"version-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(BuildInfo{}), R"({"app":"","installUrl":"","version":""})");
  EXPECT_EQ(test::goldenOutcomes<BuildInfo>(populated), R"(whole: ok
{}: "app" is missing
array: the value must be an object, not an array
app missing: "app" is missing
app null: "app" is missing
app wrong: "app" must be a string, not a number
app unknown: ok
iconUrl missing: ok
iconUrl null: ok
iconUrl wrong: "iconUrl" must be a string, not a number
iconUrl unknown: ok
installUrl missing: "installUrl" is missing
installUrl null: "installUrl" is missing
installUrl wrong: "installUrl" must be a string, not a number
installUrl unknown: ok
version missing: "version" is missing
version null: "version" is missing
version wrong: "version" must be a string, not a number
version unknown: ok
)");
}

TEST(CoreRecordJson, InputAsk) {
  InputAsk full = InputAsk{"terminalID-1", "prompt-2", true};
  const std::string populated = R"({"prompt":"prompt-2","secret":true,"terminalID":"terminalID-1"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(InputAsk{}), R"({"prompt":"","secret":false,"terminalID":""})");
  EXPECT_EQ(test::goldenOutcomes<InputAsk>(populated), R"(whole: ok
{}: "terminalID" is missing
array: the value must be an object, not an array
prompt missing: "prompt" is missing
prompt null: "prompt" is missing
prompt wrong: "prompt" must be a string, not a number
prompt unknown: ok
secret missing: "secret" is missing
secret null: "secret" is missing
secret wrong: "secret" must be true or false, not a string
terminalID missing: "terminalID" is missing
terminalID null: "terminalID" is missing
terminalID wrong: "terminalID" must be a string, not a number
terminalID unknown: ok
)");
}

TEST(CoreRecordJson, RunInfo) {
  RunInfo full = RunInfo{"id-1", "command-2", "cwd-3", "why-4"};
  const std::string populated = R"({"command":"command-2","cwd":"cwd-3","id":"id-1","why":"why-4"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(RunInfo{}), R"({"command":"","cwd":"","id":""})");
  EXPECT_EQ(test::goldenOutcomes<RunInfo>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
command missing: "command" is missing
command null: "command" is missing
command wrong: "command" must be a string, not a number
command unknown: ok
cwd missing: "cwd" is missing
cwd null: "cwd" is missing
cwd wrong: "cwd" must be a string, not a number
cwd unknown: ok
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
why missing: ok
why null: ok
why wrong: "why" must be a string, not a number
why unknown: ok
)");
}

TEST(CoreRecordJson, RunStatus) {
  RunStatus full = RunStatus{RunInfo{"id-1", "command-2", "cwd-3", "why-4"},
                             test::otherEnum<RunStatus::State>(),
                             "itemID-6",
                             "terminalID-7",
                             8,
                             "output-9"};
  const std::string populated =
      R"({"exitCode":8,"itemID":"itemID-6","output":"output-9","run":{"command":"command-2","cwd":"cwd-3","id":"id-1","why":"why-4"},"state":"running","terminalID":"terminalID-7"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(RunStatus{}), R"({"run":{"command":"","cwd":"","id":""},"state":"waiting"})");
  EXPECT_EQ(test::goldenOutcomes<RunStatus>(populated), R"(whole: ok
{}: "run" is missing
array: the value must be an object, not an array
exitCode missing: ok
exitCode null: ok
exitCode wrong: "exitCode" must be a whole number, not a string
exitCode fraction: "exitCode" must be a whole number
exitCode wide: "exitCode" is out of range
exitCode negative: ok
itemID missing: ok
itemID null: ok
itemID wrong: "itemID" must be a string, not a number
itemID unknown: ok
output missing: ok
output null: ok
output wrong: "output" must be a string, not a number
output unknown: ok
run missing: "run" is missing
run null: "run" is missing
run wrong: "run" must be an object, not an array
state missing: "state" is missing
state null: "state" is missing
state wrong: "state" must be a string, not a number
state unknown: "state" has an unknown value "zzz"
terminalID missing: ok
terminalID null: ok
terminalID wrong: "terminalID" must be a string, not a number
terminalID unknown: ok
)");
}

TEST(CoreRecordJson, Item) {
  Item full = [] {
    Item x;
    x.id = "id-1";
    x.kind = test::otherEnum<Item::Kind>();
    x.title = "title-3";
    x.detail = "detail-4";
    x.options = std::vector<std::string>{"options-5"};
    x.from = From{test::otherEnum<Agent>(), "name-7", "project-8", "session-9"};
    x.status = test::otherEnum<Item::Status>();
    x.answer = "answer-11";
    x.createdAt = Date::fromSeconds(1767268812);
    x.answeredAt = Date::fromSeconds(1767272413);
    x.expiresAt = Date::fromSeconds(1767276014);
    x.build = BuildInfo{"app-15", "version-16", "installUrl-17", "iconUrl-18"};
    x.actionRunID = "actionRunID-19";
    x.run = RunInfo{"id-20", "command-21", "cwd-22", "why-23"};
    x.icon = "icon-24";
    x.delivery = "delivery-25";
    x.phoneAlertedAt = Date::fromSeconds(1767319226);
    x.approval = true;
    x.input = InputAsk{"terminalID-28", "prompt-29", true};
    return x;
  }();
  const std::string populated =
      R"({"actionRunID":"actionRunID-19","answer":"answer-11","answeredAt":"2026-01-01T13:00:13Z","approval":true,"build":{"app":"app-15","iconUrl":"iconUrl-18","installUrl":"installUrl-17","version":"version-16"},"createdAt":"2026-01-01T12:00:12Z","delivery":"delivery-25","detail":"detail-4","expiresAt":"2026-01-01T14:00:14Z","from":{"agent":"codex","name":"name-7","project":"project-8","session":"session-9"},"icon":"icon-24","id":"id-1","input":{"prompt":"prompt-29","secret":true,"terminalID":"terminalID-28"},"kind":"notify","options":["options-5"],"phoneAlertedAt":"2026-01-02T02:00:26Z","run":{"command":"command-21","cwd":"cwd-22","id":"id-20","why":"why-23"},"status":"answered","title":"title-3"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(
      json::encode(Item{}),
      R"({"createdAt":"1970-01-01T00:00:00Z","from":{"agent":"script","name":"","project":""},"id":"","kind":"ask","status":"waiting","title":""})");
  EXPECT_EQ(test::goldenOutcomes<Item>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
actionRunID missing: ok
actionRunID null: ok
actionRunID wrong: "actionRunID" must be a string, not a number
actionRunID unknown: ok
answer missing: ok
answer null: ok
answer wrong: "answer" must be a string, not a number
answer unknown: ok
answeredAt missing: ok
answeredAt null: ok
answeredAt wrong: "answeredAt" must be a date, not a number
answeredAt unknown: "answeredAt" is not a date of the form 2026-01-31T12:00:00Z
approval missing: ok
approval null: ok
approval wrong: "approval" must be true or false, not a string
build missing: ok
build null: ok
build wrong: "build" must be an object, not an array
createdAt missing: "createdAt" is missing
createdAt null: "createdAt" is missing
createdAt wrong: "createdAt" must be a date, not a number
createdAt unknown: "createdAt" is not a date of the form 2026-01-31T12:00:00Z
delivery missing: ok
delivery null: ok
delivery wrong: "delivery" must be a string, not a number
delivery unknown: ok
detail missing: ok
detail null: ok
detail wrong: "detail" must be a string, not a number
detail unknown: ok
expiresAt missing: ok
expiresAt null: ok
expiresAt wrong: "expiresAt" must be a date, not a number
expiresAt unknown: "expiresAt" is not a date of the form 2026-01-31T12:00:00Z
from missing: "from" is missing
from null: "from" is missing
from wrong: "from" must be an object, not an array
icon missing: ok
icon null: ok
icon wrong: "icon" must be a string, not a number
icon unknown: ok
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
input missing: ok
input null: ok
input wrong: "input" must be an object, not an array
kind missing: "kind" is missing
kind null: "kind" is missing
kind wrong: "kind" must be a string, not a number
kind unknown: "kind" has an unknown value "zzz"
options missing: ok
options null: ok
options wrong: "options" must be an array, not an object
options element: "options[0]" must be a string, not a number
phoneAlertedAt missing: ok
phoneAlertedAt null: ok
phoneAlertedAt wrong: "phoneAlertedAt" must be a date, not a number
phoneAlertedAt unknown: "phoneAlertedAt" is not a date of the form 2026-01-31T12:00:00Z
run missing: ok
run null: ok
run wrong: "run" must be an object, not an array
status missing: "status" is missing
status null: "status" is missing
status wrong: "status" must be a string, not a number
status unknown: "status" has an unknown value "zzz"
title missing: "title" is missing
title null: "title" is missing
title wrong: "title" must be a string, not a number
title unknown: ok
)");
}

TEST(CoreRecordJson, CreateRequest) {
  CreateRequest full = [] {
    CreateRequest x;
    x.title = "title-1";
    x.detail = "detail-2";
    x.options = std::vector<std::string>{"options-3"};
    x.from = From{test::otherEnum<Agent>(), "name-5", "project-6", "session-7"};
    x.timeoutSec = 8.25;
    x.build = BuildInfo{"app-9", "version-10", "installUrl-11", "iconUrl-12"};
    x.actionRunID = "actionRunID-13";
    x.run = RunInfo{"id-14", "command-15", "cwd-16", "why-17"};
    x.delivery = "delivery-18";
    x.approval = true;
    x.input = InputAsk{"terminalID-20", "prompt-21", true};
    return x;
  }();
  const std::string populated =
      R"({"actionRunID":"actionRunID-13","approval":true,"build":{"app":"app-9","iconUrl":"iconUrl-12","installUrl":"installUrl-11","version":"version-10"},"delivery":"delivery-18","detail":"detail-2","from":{"agent":"codex","name":"name-5","project":"project-6","session":"session-7"},"input":{"prompt":"prompt-21","secret":true,"terminalID":"terminalID-20"},"options":["options-3"],"run":{"command":"command-15","cwd":"cwd-16","id":"id-14","why":"why-17"},"timeoutSec":8.25,"title":"title-1"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(CreateRequest{}), R"({"from":{"agent":"script","name":"","project":""},"title":""})");
  EXPECT_EQ(test::goldenOutcomes<CreateRequest>(populated), R"(whole: ok
{}: "title" is missing
array: the value must be an object, not an array
actionRunID missing: ok
actionRunID null: ok
actionRunID wrong: "actionRunID" must be a string, not a number
actionRunID unknown: ok
approval missing: ok
approval null: ok
approval wrong: "approval" must be true or false, not a string
build missing: ok
build null: ok
build wrong: "build" must be an object, not an array
delivery missing: ok
delivery null: ok
delivery wrong: "delivery" must be a string, not a number
delivery unknown: ok
detail missing: ok
detail null: ok
detail wrong: "detail" must be a string, not a number
detail unknown: ok
from missing: "from" is missing
from null: "from" is missing
from wrong: "from" must be an object, not an array
input missing: ok
input null: ok
input wrong: "input" must be an object, not an array
options missing: ok
options null: ok
options wrong: "options" must be an array, not an object
options element: "options[0]" must be a string, not a number
run missing: ok
run null: ok
run wrong: "run" must be an object, not an array
timeoutSec missing: ok
timeoutSec null: ok
timeoutSec wrong: "timeoutSec" must be a number, not a string
timeoutSec fraction: ok
timeoutSec wide: ok
timeoutSec negative: ok
title missing: "title" is missing
title null: "title" is missing
title wrong: "title" must be a string, not a number
title unknown: ok
)");
}

TEST(CoreRecordJson, LogEntry) {
  LogEntry full = LogEntry{Date::fromSeconds(1767229201), "event-2", "id-3", test::otherEnum<Agent>(), 5.25};
  const std::string populated =
      R"({"agent":"codex","event":"event-2","id":"id-3","t":"2026-01-01T01:00:01Z","waitSec":5.25})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(LogEntry{}), R"({"agent":"script","event":"","id":"","t":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(test::goldenOutcomes<LogEntry>(populated), R"(whole: ok
{}: "t" is missing
array: the value must be an object, not an array
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: "agent" has an unknown value "zzz"
event missing: "event" is missing
event null: "event" is missing
event wrong: "event" must be a string, not a number
event unknown: ok
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
t missing: "t" is missing
t null: "t" is missing
t wrong: "t" must be a date, not a number
t unknown: "t" is not a date of the form 2026-01-31T12:00:00Z
waitSec missing: ok
waitSec null: ok
waitSec wrong: "waitSec" must be a number, not a string
waitSec fraction: ok
waitSec wide: ok
waitSec negative: ok
)");
}

TEST(CoreRecordJson, Stats) {
  Stats full = Stats{1, 2, 3.25, 4};
  const std::string populated = R"({"answered":2,"asks":1,"medianAnswerSec":3.25,"notifies":4})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Stats{}), R"({"answered":0,"asks":0,"medianAnswerSec":0,"notifies":0})");
  EXPECT_EQ(test::goldenOutcomes<Stats>(populated), R"(whole: ok
{}: "asks" is missing
array: the value must be an object, not an array
answered missing: "answered" is missing
answered null: "answered" is missing
answered wrong: "answered" must be a whole number, not a string
answered fraction: "answered" must be a whole number
answered wide: ok
answered negative: ok
asks missing: "asks" is missing
asks null: "asks" is missing
asks wrong: "asks" must be a whole number, not a string
asks fraction: "asks" must be a whole number
asks wide: ok
asks negative: ok
medianAnswerSec missing: "medianAnswerSec" is missing
medianAnswerSec null: "medianAnswerSec" is missing
medianAnswerSec wrong: "medianAnswerSec" must be a number, not a string
medianAnswerSec fraction: ok
medianAnswerSec wide: ok
medianAnswerSec negative: ok
notifies missing: "notifies" is missing
notifies null: "notifies" is missing
notifies wrong: "notifies" must be a whole number, not a string
notifies fraction: "notifies" must be a whole number
notifies wide: ok
notifies negative: ok
)");
}

TEST(CoreRecordJson, Phone) {
  Phone full = Phone{"id-1", "name-2", "keyHash-3", Date::fromSeconds(1767240004), Date::fromSeconds(1767243605)};
  const std::string populated =
      R"({"createdAt":"2026-01-01T04:00:04Z","id":"id-1","keyHash":"keyHash-3","lastSeen":"2026-01-01T05:00:05Z","name":"name-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Phone{}),
            R"({"createdAt":"1970-01-01T00:00:00Z","id":"","keyHash":"","lastSeen":"1970-01-01T00:00:00Z","name":""})");
  EXPECT_EQ(test::goldenOutcomes<Phone>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
createdAt missing: "createdAt" is missing
createdAt null: "createdAt" is missing
createdAt wrong: "createdAt" must be a date, not a number
createdAt unknown: "createdAt" is not a date of the form 2026-01-31T12:00:00Z
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
keyHash missing: "keyHash" is missing
keyHash null: "keyHash" is missing
keyHash wrong: "keyHash" must be a string, not a number
keyHash unknown: ok
lastSeen missing: "lastSeen" is missing
lastSeen null: "lastSeen" is missing
lastSeen wrong: "lastSeen" must be a date, not a number
lastSeen unknown: "lastSeen" is not a date of the form 2026-01-31T12:00:00Z
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
)");
}

TEST(CoreRecordJson, RelayRegistration) {
  RelayRegistration full =
      RelayRegistration{"url-1", "deviceID-2", "sendToken-3", 4, "encryptionKeyID-5", "encryptionKey-6"};
  const std::string populated =
      R"({"deviceID":"deviceID-2","encryptionKey":"encryptionKey-6","encryptionKeyID":"encryptionKeyID-5","expiresAt":4,"sendToken":"sendToken-3","url":"url-1"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(RelayRegistration{}),
            R"({"deviceID":"","encryptionKey":"","encryptionKeyID":"","expiresAt":0,"sendToken":"","url":""})");
  EXPECT_EQ(test::goldenOutcomes<RelayRegistration>(populated), R"(whole: ok
{}: "url" is missing
array: the value must be an object, not an array
deviceID missing: "deviceID" is missing
deviceID null: "deviceID" is missing
deviceID wrong: "deviceID" must be a string, not a number
deviceID unknown: ok
encryptionKey missing: "encryptionKey" is missing
encryptionKey null: "encryptionKey" is missing
encryptionKey wrong: "encryptionKey" must be a string, not a number
encryptionKey unknown: ok
encryptionKeyID missing: "encryptionKeyID" is missing
encryptionKeyID null: "encryptionKeyID" is missing
encryptionKeyID wrong: "encryptionKeyID" must be a string, not a number
encryptionKeyID unknown: ok
expiresAt missing: "expiresAt" is missing
expiresAt null: "expiresAt" is missing
expiresAt wrong: "expiresAt" must be a whole number, not a string
expiresAt fraction: "expiresAt" must be a whole number
expiresAt wide: ok
expiresAt negative: ok
sendToken missing: "sendToken" is missing
sendToken null: "sendToken" is missing
sendToken wrong: "sendToken" must be a string, not a number
sendToken unknown: ok
url missing: "url" is missing
url null: "url" is missing
url wrong: "url" must be a string, not a number
url unknown: ok
)");
}

TEST(CoreRecordJson, PairingCode) {
  PairingCode full = PairingCode{"code-1", Date::fromSeconds(1767232802)};
  const std::string populated = R"({"code":"code-1","expiresAt":"2026-01-01T02:00:02Z"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(PairingCode{}), R"({"code":""})");
  EXPECT_EQ(test::goldenOutcomes<PairingCode>(populated), R"(whole: ok
{}: "code" is missing
array: the value must be an object, not an array
code missing: "code" is missing
code null: "code" is missing
code wrong: "code" must be a string, not a number
code unknown: ok
expiresAt missing: ok
expiresAt null: ok
expiresAt wrong: "expiresAt" must be a date, not a number
expiresAt unknown: "expiresAt" is not a date of the form 2026-01-31T12:00:00Z
)");
}

TEST(CoreRecordJson, PairingResult) {
  PairingResult full = PairingResult{"key-1", "name-2"};
  const std::string populated = R"({"key":"key-1","name":"name-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(PairingResult{}), R"({"key":"","name":""})");
  EXPECT_EQ(test::goldenOutcomes<PairingResult>(populated), R"(whole: ok
{}: "key" is missing
array: the value must be an object, not an array
key missing: "key" is missing
key null: "key" is missing
key wrong: "key" must be a string, not a number
key unknown: ok
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
)");
}

TEST(CoreRecordJson, PhoneSummary) {
  PhoneSummary full = PhoneSummary{"id-1", "name-2", Date::fromSeconds(1767236403), Date::fromSeconds(1767240004)};
  const std::string populated =
      R"({"createdAt":"2026-01-01T03:00:03Z","id":"id-1","lastSeen":"2026-01-01T04:00:04Z","name":"name-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(PhoneSummary{}),
            R"({"createdAt":"1970-01-01T00:00:00Z","id":"","lastSeen":"1970-01-01T00:00:00Z","name":""})");
  EXPECT_EQ(test::goldenOutcomes<PhoneSummary>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
createdAt missing: "createdAt" is missing
createdAt null: "createdAt" is missing
createdAt wrong: "createdAt" must be a date, not a number
createdAt unknown: "createdAt" is not a date of the form 2026-01-31T12:00:00Z
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
lastSeen missing: "lastSeen" is missing
lastSeen null: "lastSeen" is missing
lastSeen wrong: "lastSeen" must be a date, not a number
lastSeen unknown: "lastSeen" is not a date of the form 2026-01-31T12:00:00Z
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
)");
}
