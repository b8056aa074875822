// Golden bytes of the records' JSON: a fully populated and an empty record encoded, and what
// decoding gives for variants of the populated one (missing, null, wrong-typed fields).
#include <gtest/gtest.h>

#include "support/JsonGolden.hpp"
#include "usage/LiveAgents.hpp"
#include "usage/TokenUsage.hpp"

using namespace tarnwick;

TEST(UsageRecordJson, LiveAgent) {
  LiveAgent full = [] {
    LiveAgent x;
    x.id = "id-1";
    x.agent = test::otherEnum<Agent>();
    x.name = "name-3";
    x.project = "project-4";
    x.path = "path-5";
    x.pid = 6;
    x.startedAt = Date::fromSeconds(1767250807);
    x.state = test::otherEnum<LiveAgent::State>();
    x.since = Date::fromSeconds(1767258009);
    x.last = "last-10";
    x.waitingItemId = "waitingItemId-11";
    x.fromPhone = true;
    x.branch = "branch-13";
    return x;
  }();
  const std::string populated =
      R"({"agent":"codex","branch":"branch-13","fromPhone":true,"id":"id-1","last":"last-10","name":"name-3","path":"path-5","pid":6,"project":"project-4","since":"2026-01-01T09:00:09Z","startedAt":"2026-01-01T07:00:07Z","state":"waiting","waitingItemId":"waitingItemId-11"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(
      json::encode(LiveAgent{}),
      R"({"agent":"claude","id":"","last":"","name":"","path":"","pid":0,"project":"","since":"1970-01-01T00:00:00Z","startedAt":"1970-01-01T00:00:00Z","state":"idle","waitingItemId":null})");
  EXPECT_EQ(test::goldenOutcomes<LiveAgent>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: "agent" has an unknown value "zzz"
branch missing: ok
branch null: ok
branch wrong: "branch" must be a string, not a number
branch unknown: ok
fromPhone missing: ok
fromPhone null: ok
fromPhone wrong: "fromPhone" must be true or false, not a string
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
last missing: "last" is missing
last null: "last" is missing
last wrong: "last" must be a string, not a number
last unknown: ok
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
path missing: "path" is missing
path null: "path" is missing
path wrong: "path" must be a string, not a number
path unknown: ok
pid missing: "pid" is missing
pid null: "pid" is missing
pid wrong: "pid" must be a whole number, not a string
pid fraction: "pid" must be a whole number
pid wide: "pid" is out of range
pid negative: ok
project missing: "project" is missing
project null: "project" is missing
project wrong: "project" must be a string, not a number
project unknown: ok
since missing: "since" is missing
since null: "since" is missing
since wrong: "since" must be a date, not a number
since unknown: "since" is not a date of the form 2026-01-31T12:00:00Z
startedAt missing: "startedAt" is missing
startedAt null: "startedAt" is missing
startedAt wrong: "startedAt" must be a date, not a number
startedAt unknown: "startedAt" is not a date of the form 2026-01-31T12:00:00Z
state missing: "state" is missing
state null: "state" is missing
state wrong: "state" must be a string, not a number
state unknown: "state" has an unknown value "zzz"
waitingItemId missing: -> {"agent":"codex","branch":"branch-13","fromPhone":true,"id":"id-1","last":"last-10","name":"name-3","path":"path-5","pid":6,"project":"project-4","since":"2026-01-01T09:00:09Z","startedAt":"2026-01-01T07:00:07Z","state":"waiting","waitingItemId":null}
waitingItemId null: -> {"agent":"codex","branch":"branch-13","fromPhone":true,"id":"id-1","last":"last-10","name":"name-3","path":"path-5","pid":6,"project":"project-4","since":"2026-01-01T09:00:09Z","startedAt":"2026-01-01T07:00:07Z","state":"waiting","waitingItemId":null}
waitingItemId wrong: "waitingItemId" must be a string, not a number
waitingItemId unknown: ok
)");
}

TEST(UsageRecordJson, LiveAgentsResponse) {
  LiveAgentsResponse full = LiveAgentsResponse{std::vector<LiveAgent>{[] {
                                                 LiveAgent x;
                                                 x.id = "id-1";
                                                 x.agent = test::otherEnum<Agent>();
                                                 x.name = "name-3";
                                                 x.project = "project-4";
                                                 x.path = "path-5";
                                                 x.pid = 6;
                                                 x.startedAt = Date::fromSeconds(1767250807);
                                                 x.state = test::otherEnum<LiveAgent::State>();
                                                 x.since = Date::fromSeconds(1767258009);
                                                 x.last = "last-10";
                                                 x.waitingItemId = "waitingItemId-11";
                                                 x.fromPhone = true;
                                                 x.branch = "branch-13";
                                                 return x;
                                               }()},
                                               Date::fromSeconds(1767276014)};
  const std::string populated =
      R"({"agents":[{"agent":"codex","branch":"branch-13","fromPhone":true,"id":"id-1","last":"last-10","name":"name-3","path":"path-5","pid":6,"project":"project-4","since":"2026-01-01T09:00:09Z","startedAt":"2026-01-01T07:00:07Z","state":"waiting","waitingItemId":"waitingItemId-11"}],"now":"2026-01-01T14:00:14Z"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(LiveAgentsResponse{}), R"({"agents":[],"now":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(test::goldenOutcomes<LiveAgentsResponse>(populated), R"(whole: ok
{}: "agents" is missing
array: the value must be an object, not an array
agents missing: "agents" is missing
agents null: "agents" is missing
agents wrong: "agents" must be an array, not an object
agents element: "agents[0]" must be an object, not an array
now missing: "now" is missing
now null: "now" is missing
now wrong: "now" must be a date, not a number
now unknown: "now" is not a date of the form 2026-01-31T12:00:00Z
)");
}

TEST(UsageRecordJson, TokenUse) {
  TokenUse full = TokenUse{1, 2, 3, 4};
  const std::string populated = R"({"cached":3,"fresh":2,"output":4,"replies":1})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(TokenUse{}), R"({"cached":0,"fresh":0,"output":0,"replies":0})");
  EXPECT_EQ(test::goldenOutcomes<TokenUse>(populated), R"(whole: ok
{}: "replies" is missing
array: the value must be an object, not an array
cached missing: "cached" is missing
cached null: "cached" is missing
cached wrong: "cached" must be a whole number, not a string
cached fraction: "cached" must be a whole number
cached wide: ok
cached negative: ok
fresh missing: "fresh" is missing
fresh null: "fresh" is missing
fresh wrong: "fresh" must be a whole number, not a string
fresh fraction: "fresh" must be a whole number
fresh wide: ok
fresh negative: ok
output missing: "output" is missing
output null: "output" is missing
output wrong: "output" must be a whole number, not a string
output fraction: "output" must be a whole number
output wide: ok
output negative: ok
replies missing: "replies" is missing
replies null: "replies" is missing
replies wrong: "replies" must be a whole number, not a string
replies fraction: "replies" must be a whole number
replies wide: ok
replies negative: ok
)");
}
