// Golden bytes of the records' JSON: a fully populated and an empty record encoded, and what
// decoding gives for variants of the populated one (missing, null, wrong-typed fields).
#include <gtest/gtest.h>

#include "accounts/Accounts.hpp"
#include "accounts/AgentUsage.hpp"
#include "support/JsonGolden.hpp"

using namespace tarnwick;

TEST(AccountsRecordJson, AccountsAccount) {
  Accounts::Account full = [] {
    Accounts::Account x;
    x.id = "id-1";
    x.agent = "agent-2";
    x.name = "name-3";
    x.plan = "plan-4";
    x.signedIn = true;
    x.limitedUntil = Date::fromSeconds(1767247206);
    x.checkedAt = Date::fromSeconds(1767250807);
    return x;
  }();
  const std::string populated =
      R"({"agent":"agent-2","checkedAt":"2026-01-01T07:00:07Z","id":"id-1","limitedUntil":"2026-01-01T06:00:06Z","name":"name-3","plan":"plan-4","signedIn":true})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Accounts::Account{}), R"({"agent":"","id":"","name":"","signedIn":false})");
  EXPECT_EQ(test::goldenOutcomes<Accounts::Account>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: ok
checkedAt missing: ok
checkedAt null: ok
checkedAt wrong: "checkedAt" must be a date, not a number
checkedAt unknown: "checkedAt" is not a date of the form 2026-01-31T12:00:00Z
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
limitedUntil missing: ok
limitedUntil null: ok
limitedUntil wrong: "limitedUntil" must be a date, not a number
limitedUntil unknown: "limitedUntil" is not a date of the form 2026-01-31T12:00:00Z
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
plan missing: ok
plan null: ok
plan wrong: "plan" must be a string, not a number
plan unknown: ok
signedIn missing: "signedIn" is missing
signedIn null: "signedIn" is missing
signedIn wrong: "signedIn" must be true or false, not a string
)");
}

TEST(AccountsRecordJson, AccountsPause) {
  Accounts::Pause full = [] {
    Accounts::Pause x;
    x.agent = "agent-1";
    x.chat = "chat-2";
    x.account = "account-3";
    x.until = Date::fromSeconds(1767240004);
    x.since = Date::fromSeconds(1767243605);
    x.reason = "reason-6";
    x.announced = true;
    x.tries = 8;
    x.handedOff = true;
    x.from = "from-10";
    x.why = "why-11";
    x.sentAt = Date::fromSeconds(1767268812);
    return x;
  }();
  const std::string populated =
      R"({"account":"account-3","agent":"agent-1","announced":true,"chat":"chat-2","from":"from-10","handedOff":true,"reason":"reason-6","sentAt":"2026-01-01T12:00:12Z","since":"2026-01-01T05:00:05Z","tries":8,"until":"2026-01-01T04:00:04Z","why":"why-11"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(
      json::encode(Accounts::Pause{}),
      R"({"account":"","agent":"","announced":false,"chat":"","reason":"","since":"1970-01-01T00:00:00Z","tries":0,"until":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(test::goldenOutcomes<Accounts::Pause>(populated), R"(whole: ok
{}: "agent" is missing
array: the value must be an object, not an array
account missing: "account" is missing
account null: "account" is missing
account wrong: "account" must be a string, not a number
account unknown: ok
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: ok
announced missing: "announced" is missing
announced null: "announced" is missing
announced wrong: "announced" must be true or false, not a string
chat missing: "chat" is missing
chat null: "chat" is missing
chat wrong: "chat" must be a string, not a number
chat unknown: ok
from missing: ok
from null: ok
from wrong: "from" must be a string, not a number
from unknown: ok
handedOff missing: ok
handedOff null: ok
handedOff wrong: "handedOff" must be true or false, not a string
reason missing: "reason" is missing
reason null: "reason" is missing
reason wrong: "reason" must be a string, not a number
reason unknown: ok
sentAt missing: ok
sentAt null: ok
sentAt wrong: "sentAt" must be a date, not a number
sentAt unknown: "sentAt" is not a date of the form 2026-01-31T12:00:00Z
since missing: "since" is missing
since null: "since" is missing
since wrong: "since" must be a date, not a number
since unknown: "since" is not a date of the form 2026-01-31T12:00:00Z
tries missing: "tries" is missing
tries null: "tries" is missing
tries wrong: "tries" must be a whole number, not a string
tries fraction: "tries" must be a whole number
tries wide: ok
tries negative: ok
until missing: "until" is missing
until null: "until" is missing
until wrong: "until" must be a date, not a number
until unknown: "until" is not a date of the form 2026-01-31T12:00:00Z
why missing: ok
why null: ok
why wrong: "why" must be a string, not a number
why unknown: ok
)");
}

TEST(AccountsRecordJson, AccountsState) {
  Accounts::State full = [] {
    Accounts::State x;
    x.accounts = std::vector<Accounts::Account>{[] {
      Accounts::Account x;
      x.id = "id-1";
      x.agent = "agent-2";
      x.name = "name-3";
      x.plan = "plan-4";
      x.signedIn = true;
      x.limitedUntil = Date::fromSeconds(1767247206);
      x.checkedAt = Date::fromSeconds(1767250807);
      return x;
    }()};
    x.active = std::map<std::string, std::string>{{"active-k8", "active-9"}};
    x.pinned = std::map<std::string, std::string>{{"pinned-k10", "pinned-11"}};
    x.paused = std::vector<Accounts::Pause>{[] {
      Accounts::Pause x;
      x.agent = "agent-12";
      x.chat = "chat-13";
      x.account = "account-14";
      x.until = Date::fromSeconds(1767279615);
      x.since = Date::fromSeconds(1767283216);
      x.reason = "reason-17";
      x.announced = true;
      x.tries = 19;
      x.handedOff = true;
      x.from = "from-21";
      x.why = "why-22";
      x.sentAt = Date::fromSeconds(1767308423);
      return x;
    }()};
    x.autoSwitch = true;
    x.autoContinue = true;
    return x;
  }();
  const std::string populated =
      R"({"accounts":[{"agent":"agent-2","checkedAt":"2026-01-01T07:00:07Z","id":"id-1","limitedUntil":"2026-01-01T06:00:06Z","name":"name-3","plan":"plan-4","signedIn":true}],"active":{"active-k8":"active-9"},"autoContinue":true,"autoSwitch":true,"paused":[{"account":"account-14","agent":"agent-12","announced":true,"chat":"chat-13","from":"from-21","handedOff":true,"reason":"reason-17","sentAt":"2026-01-01T23:00:23Z","since":"2026-01-01T16:00:16Z","tries":19,"until":"2026-01-01T15:00:15Z","why":"why-22"}],"pinned":{"pinned-k10":"pinned-11"}})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Accounts::State{}),
            R"({"accounts":[],"active":{},"autoContinue":true,"autoSwitch":true,"paused":[],"pinned":{}})");
  EXPECT_EQ(test::goldenOutcomes<Accounts::State>(populated), R"(whole: ok
{}: "accounts" is missing
array: the value must be an object, not an array
accounts missing: "accounts" is missing
accounts null: "accounts" is missing
accounts wrong: "accounts" must be an array, not an object
accounts element: "accounts[0]" must be an object, not an array
active missing: "active" is missing
active null: "active" is missing
active wrong: "active" must be an object, not an array
autoContinue missing: "autoContinue" is missing
autoContinue null: "autoContinue" is missing
autoContinue wrong: "autoContinue" must be true or false, not a string
autoSwitch missing: "autoSwitch" is missing
autoSwitch null: "autoSwitch" is missing
autoSwitch wrong: "autoSwitch" must be true or false, not a string
paused missing: "paused" is missing
paused null: "paused" is missing
paused wrong: "paused" must be an array, not an object
paused element: "paused[0]" must be an object, not an array
pinned missing: "pinned" is missing
pinned null: "pinned" is missing
pinned wrong: "pinned" must be an object, not an array
)");
}

TEST(AccountsRecordJson, AccountsViewItem) {
  Accounts::View::Item full = [] {
    Accounts::View::Item x;
    x.id = "id-1";
    x.agent = "agent-2";
    x.name = "name-3";
    x.plan = "plan-4";
    x.signedIn = true;
    x.active = true;
    x.main = true;
    x.limitedUntil = Date::fromSeconds(1767254408);
    x.used = 9.25;
    x.chatsNow = 10;
    return x;
  }();
  const std::string populated =
      R"({"active":true,"agent":"agent-2","chatsNow":10,"id":"id-1","limitedUntil":"2026-01-01T08:00:08Z","main":true,"name":"name-3","plan":"plan-4","signedIn":true,"used":9.25})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Accounts::View::Item{}),
            R"({"active":false,"agent":"","chatsNow":0,"id":"","main":false,"name":"","signedIn":false})");
  EXPECT_EQ(test::goldenOutcomes<Accounts::View::Item>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
active missing: "active" is missing
active null: "active" is missing
active wrong: "active" must be true or false, not a string
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: ok
chatsNow missing: "chatsNow" is missing
chatsNow null: "chatsNow" is missing
chatsNow wrong: "chatsNow" must be a whole number, not a string
chatsNow fraction: "chatsNow" must be a whole number
chatsNow wide: ok
chatsNow negative: ok
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
limitedUntil missing: ok
limitedUntil null: ok
limitedUntil wrong: "limitedUntil" must be a date, not a number
limitedUntil unknown: "limitedUntil" is not a date of the form 2026-01-31T12:00:00Z
main missing: "main" is missing
main null: "main" is missing
main wrong: "main" must be true or false, not a string
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
plan missing: ok
plan null: ok
plan wrong: "plan" must be a string, not a number
plan unknown: ok
signedIn missing: "signedIn" is missing
signedIn null: "signedIn" is missing
signedIn wrong: "signedIn" must be true or false, not a string
used missing: ok
used null: ok
used wrong: "used" must be a number, not a string
used fraction: ok
used wide: ok
used negative: ok
)");
}

TEST(AccountsRecordJson, AccountsViewPaused) {
  Accounts::View::Paused full =
      Accounts::View::Paused{"agent-1", "chat-2", "account-3", "reason-4", Date::fromSeconds(1767243605)};
  const std::string populated =
      R"({"account":"account-3","agent":"agent-1","chat":"chat-2","reason":"reason-4","until":"2026-01-01T05:00:05Z"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Accounts::View::Paused{}),
            R"({"account":"","agent":"","chat":"","reason":"","until":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(test::goldenOutcomes<Accounts::View::Paused>(populated), R"(whole: ok
{}: "agent" is missing
array: the value must be an object, not an array
account missing: "account" is missing
account null: "account" is missing
account wrong: "account" must be a string, not a number
account unknown: ok
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: ok
chat missing: "chat" is missing
chat null: "chat" is missing
chat wrong: "chat" must be a string, not a number
chat unknown: ok
reason missing: "reason" is missing
reason null: "reason" is missing
reason wrong: "reason" must be a string, not a number
reason unknown: ok
until missing: "until" is missing
until null: "until" is missing
until wrong: "until" must be a date, not a number
until unknown: "until" is not a date of the form 2026-01-31T12:00:00Z
)");
}

TEST(AccountsRecordJson, AccountsView) {
  Accounts::View full =
      Accounts::View{std::vector<Accounts::View::Item>{[] {
                       Accounts::View::Item x;
                       x.id = "id-1";
                       x.agent = "agent-2";
                       x.name = "name-3";
                       x.plan = "plan-4";
                       x.signedIn = true;
                       x.active = true;
                       x.main = true;
                       x.limitedUntil = Date::fromSeconds(1767254408);
                       x.used = 9.25;
                       x.chatsNow = 10;
                       return x;
                     }()},
                     true, true,
                     std::vector<Accounts::View::Paused>{Accounts::View::Paused{
                         "agent-13", "chat-14", "account-15", "reason-16", Date::fromSeconds(1767286817)}}};
  const std::string populated =
      R"({"accounts":[{"active":true,"agent":"agent-2","chatsNow":10,"id":"id-1","limitedUntil":"2026-01-01T08:00:08Z","main":true,"name":"name-3","plan":"plan-4","signedIn":true,"used":9.25}],"autoContinue":true,"autoSwitch":true,"paused":[{"account":"account-15","agent":"agent-13","chat":"chat-14","reason":"reason-16","until":"2026-01-01T17:00:17Z"}]})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(Accounts::View{}), R"({"accounts":[],"autoContinue":false,"autoSwitch":false,"paused":[]})");
  EXPECT_EQ(test::goldenOutcomes<Accounts::View>(populated), R"(whole: ok
{}: "accounts" is missing
array: the value must be an object, not an array
accounts missing: "accounts" is missing
accounts null: "accounts" is missing
accounts wrong: "accounts" must be an array, not an object
accounts element: "accounts[0]" must be an object, not an array
autoContinue missing: "autoContinue" is missing
autoContinue null: "autoContinue" is missing
autoContinue wrong: "autoContinue" must be true or false, not a string
autoSwitch missing: "autoSwitch" is missing
autoSwitch null: "autoSwitch" is missing
autoSwitch wrong: "autoSwitch" must be true or false, not a string
paused missing: "paused" is missing
paused null: "paused" is missing
paused wrong: "paused" must be an array, not an object
paused element: "paused[0]" must be an object, not an array
)");
}

TEST(AccountsRecordJson, AgentUsageWindow) {
  AgentUsage::Window full = AgentUsage::Window{"label-1", 2.25, "resetsAt-3", true};
  const std::string populated = R"({"label":"label-1","limited":true,"resetsAt":"resetsAt-3","usedPercent":2.25})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(AgentUsage::Window{}), R"({"label":"","limited":false})");
  EXPECT_EQ(test::goldenOutcomes<AgentUsage::Window>(populated), R"(whole: ok
{}: "label" is missing
array: the value must be an object, not an array
label missing: "label" is missing
label null: "label" is missing
label wrong: "label" must be a string, not a number
label unknown: ok
limited missing: "limited" is missing
limited null: "limited" is missing
limited wrong: "limited" must be true or false, not a string
resetsAt missing: ok
resetsAt null: ok
resetsAt wrong: "resetsAt" must be a string, not a number
resetsAt unknown: ok
usedPercent missing: ok
usedPercent null: ok
usedPercent wrong: "usedPercent" must be a number, not a string
usedPercent fraction: ok
usedPercent wide: ok
usedPercent negative: ok
)");
}

TEST(AccountsRecordJson, AgentUsage) {
  AgentUsage full = AgentUsage{"agent-1", "name-2",
                               std::vector<AgentUsage::Window>{AgentUsage::Window{"label-3", 4.25, "resetsAt-5", true}},
                               "updatedAt-7", "note-8"};
  const std::string populated =
      R"({"agent":"agent-1","name":"name-2","note":"note-8","updatedAt":"updatedAt-7","windows":[{"label":"label-3","limited":true,"resetsAt":"resetsAt-5","usedPercent":4.25}]})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(AgentUsage{}), R"({"agent":"","name":"","windows":[]})");
  EXPECT_EQ(test::goldenOutcomes<AgentUsage>(populated), R"(whole: ok
{}: "agent" is missing
array: the value must be an object, not an array
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: ok
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
note missing: ok
note null: ok
note wrong: "note" must be a string, not a number
note unknown: ok
updatedAt missing: ok
updatedAt null: ok
updatedAt wrong: "updatedAt" must be a string, not a number
updatedAt unknown: ok
windows missing: "windows" is missing
windows null: "windows" is missing
windows wrong: "windows" must be an array, not an object
windows element: "windows[0]" must be an object, not an array
)");
}
