// Golden bytes of the records' JSON: a fully populated and an empty record encoded, and what
// decoding gives for variants of the populated one (missing, null, wrong-typed fields).
#include <gtest/gtest.h>

#include "support/JsonGolden.hpp"
#include "transcripts/AgentCommand.hpp"
#include "transcripts/ChatRecords.hpp"

using namespace tarnwick;

TEST(TranscriptsRecordJson, AgentCommand) {
  AgentCommand full = AgentCommand{"name-1", "title-2", "detail-3", test::otherEnum<AgentCommand::Kind>(),
                                   std::vector<std::string>{"options-5"}};
  const std::string populated =
      R"({"detail":"detail-3","kind":"chat","name":"name-1","options":["options-5"],"title":"title-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(AgentCommand{}), R"({"detail":"","kind":"report","name":"","title":""})");
  EXPECT_EQ(test::goldenOutcomes<AgentCommand>(populated), R"(whole: ok
{}: "name" is missing
array: the value must be an object, not an array
detail missing: "detail" is missing
detail null: "detail" is missing
detail wrong: "detail" must be a string, not a number
detail unknown: ok
kind missing: "kind" is missing
kind null: "kind" is missing
kind wrong: "kind" must be a string, not a number
kind unknown: "kind" has an unknown value "zzz"
name missing: "name" is missing
name null: "name" is missing
name wrong: "name" must be a string, not a number
name unknown: ok
options missing: ok
options null: ok
options wrong: "options" must be an array, not an object
options element: "options[0]" must be a string, not a number
title missing: "title" is missing
title null: "title" is missing
title wrong: "title" must be a string, not a number
title unknown: ok
)");
}

TEST(TranscriptsRecordJson, SessionSummary) {
  SessionSummary full = [] {
    SessionSummary x;
    x.id = "id-1";
    x.agent = test::otherEnum<Agent>();
    x.project = "project-3";
    x.path = "path-4";
    x.title = "title-5";
    x.updatedAt = Date::fromSeconds(1767247206);
    x.working = true;
    x.live = true;
    x.startedByMirrow = true;
    x.app = "app-10";
    return x;
  }();
  const std::string populated =
      R"({"agent":"codex","app":"app-10","id":"id-1","live":true,"path":"path-4","project":"project-3","startedByMirrow":true,"title":"title-5","updatedAt":"2026-01-01T06:00:06Z","working":true})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(
      json::encode(SessionSummary{}),
      R"({"agent":"claude","id":"","path":"","project":"","title":"","updatedAt":"1970-01-01T00:00:00Z","working":false})");
  EXPECT_EQ(test::goldenOutcomes<SessionSummary>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
agent missing: "agent" is missing
agent null: "agent" is missing
agent wrong: "agent" must be a string, not a number
agent unknown: "agent" has an unknown value "zzz"
app missing: ok
app null: ok
app wrong: "app" must be a string, not a number
app unknown: ok
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
live missing: ok
live null: ok
live wrong: "live" must be true or false, not a string
path missing: "path" is missing
path null: "path" is missing
path wrong: "path" must be a string, not a number
path unknown: ok
project missing: "project" is missing
project null: "project" is missing
project wrong: "project" must be a string, not a number
project unknown: ok
startedByMirrow missing: ok
startedByMirrow null: ok
startedByMirrow wrong: "startedByMirrow" must be true or false, not a string
title missing: "title" is missing
title null: "title" is missing
title wrong: "title" must be a string, not a number
title unknown: ok
updatedAt missing: "updatedAt" is missing
updatedAt null: "updatedAt" is missing
updatedAt wrong: "updatedAt" must be a date, not a number
updatedAt unknown: "updatedAt" is not a date of the form 2026-01-31T12:00:00Z
working missing: "working" is missing
working null: "working" is missing
working wrong: "working" must be true or false, not a string
)");
}

TEST(TranscriptsRecordJson, FeedImage) {
  FeedImage full = FeedImage{"id-1", "mimeType-2"};
  const std::string populated = R"({"id":"id-1","mimeType":"mimeType-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(FeedImage{}), R"({"id":"","mimeType":""})");
  EXPECT_EQ(test::goldenOutcomes<FeedImage>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
mimeType missing: "mimeType" is missing
mimeType null: "mimeType" is missing
mimeType wrong: "mimeType" must be a string, not a number
mimeType unknown: ok
)");
}

TEST(TranscriptsRecordJson, FeedEntry) {
  FeedEntry full = [] {
    FeedEntry x;
    x.n = 1;
    x.kind = test::otherEnum<FeedEntry::Kind>();
    x.text = "text-3";
    x.detail = "detail-4";
    x.t = Date::fromSeconds(1767243605);
    x.tool = "tool-6";
    x.part = 7;
    x.images = std::vector<FeedImage>{FeedImage{"id-8", "mimeType-9"}};
    x.files = std::vector<std::string>{"files-10"};
    x.command = "command-11";
    x.callID = "callID-12";
    return x;
  }();
  const std::string populated =
      R"({"callID":"callID-12","command":"command-11","detail":"detail-4","files":["files-10"],"images":[{"id":"id-8","mimeType":"mimeType-9"}],"kind":"said","n":1,"part":7,"t":"2026-01-01T05:00:05Z","text":"text-3","tool":"tool-6"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(FeedEntry{}), R"({"files":[],"images":[],"kind":"said","n":0,"part":0,"text":""})");
  EXPECT_EQ(test::goldenOutcomes<FeedEntry>(populated), R"(whole: ok
{}: "n" is missing
array: the value must be an object, not an array
callID missing: ok
callID null: ok
callID wrong: "callID" must be a string, not a number
callID unknown: ok
command missing: ok
command null: ok
command wrong: "command" must be a string, not a number
command unknown: ok
detail missing: ok
detail null: ok
detail wrong: "detail" must be a string, not a number
detail unknown: ok
files missing: "files" is missing
files null: "files" is missing
files wrong: "files" must be an array, not an object
files element: "files[0]" must be a string, not a number
images missing: "images" is missing
images null: "images" is missing
images wrong: "images" must be an array, not an object
images element: "images[0]" must be an object, not an array
kind missing: "kind" is missing
kind null: "kind" is missing
kind wrong: "kind" must be a string, not a number
kind unknown: "kind" has an unknown value "zzz"
n missing: "n" is missing
n null: "n" is missing
n wrong: "n" must be a whole number, not a string
n fraction: "n" must be a whole number
n wide: ok
n negative: ok
part missing: "part" is missing
part null: "part" is missing
part wrong: "part" must be a whole number, not a string
part fraction: "part" must be a whole number
part wide: ok
part negative: ok
t missing: ok
t null: ok
t wrong: "t" must be a date, not a number
t unknown: "t" is not a date of the form 2026-01-31T12:00:00Z
text missing: "text" is missing
text null: "text" is missing
text wrong: "text" must be a string, not a number
text unknown: ok
tool missing: ok
tool null: ok
tool wrong: "tool" must be a string, not a number
tool unknown: ok
)");
}

TEST(TranscriptsRecordJson, StreamedReply) {
  StreamedReply full = StreamedReply{"id-1", "text-2"};
  const std::string populated = R"({"id":"id-1","text":"text-2"})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(StreamedReply{}), R"({"id":"","text":""})");
  EXPECT_EQ(test::goldenOutcomes<StreamedReply>(populated), R"(whole: ok
{}: "id" is missing
array: the value must be an object, not an array
id missing: "id" is missing
id null: "id" is missing
id wrong: "id" must be a string, not a number
id unknown: ok
text missing: "text" is missing
text null: "text" is missing
text wrong: "text" must be a string, not a number
text unknown: ok
)");
}

TEST(TranscriptsRecordJson, ChatCopy) {
  ChatCopy full = ChatCopy{"text-1", 2.25, true};
  const std::string populated = R"({"at":2.25,"text":"text-1","you":true})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(ChatCopy{}), R"({"at":0,"text":"","you":false})");
  EXPECT_EQ(test::goldenOutcomes<ChatCopy>(populated), R"(whole: ok
{}: "text" is missing
array: the value must be an object, not an array
at missing: "at" is missing
at null: "at" is missing
at wrong: "at" must be a number, not a string
at fraction: ok
at wide: ok
at negative: ok
text missing: "text" is missing
text null: "text" is missing
text wrong: "text" must be a string, not a number
text unknown: ok
you missing: "you" is missing
you null: "you" is missing
you wrong: "you" must be true or false, not a string
)");
}

TEST(TranscriptsRecordJson, CommandTrace) {
  CommandTrace full = [] {
    CommandTrace x;
    x.command = "command-1";
    x.output = "output-2";
    x.running = true;
    x.exitCode = 4;
    x.limited = true;
    return x;
  }();
  const std::string populated =
      R"({"command":"command-1","exitCode":4,"limited":true,"output":"output-2","running":true})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(json::encode(CommandTrace{}), R"({"limited":false,"running":false})");
  EXPECT_EQ(test::goldenOutcomes<CommandTrace>(populated), R"(whole: ok
{}: "running" is missing
array: the value must be an object, not an array
command missing: ok
command null: ok
command wrong: "command" must be a string, not a number
command unknown: ok
exitCode missing: ok
exitCode null: ok
exitCode wrong: "exitCode" must be a whole number, not a string
exitCode fraction: "exitCode" must be a whole number
exitCode wide: ok
exitCode negative: ok
limited missing: "limited" is missing
limited null: "limited" is missing
limited wrong: "limited" must be true or false, not a string
output missing: ok
output null: ok
output wrong: "output" must be a string, not a number
output unknown: ok
running missing: "running" is missing
running null: "running" is missing
running wrong: "running" must be true or false, not a string
)");
}

TEST(TranscriptsRecordJson, SessionFeed) {
  SessionFeed full = [] {
    SessionFeed x;
    x.session = [] {
      SessionSummary x;
      x.id = "id-1";
      x.agent = test::otherEnum<Agent>();
      x.project = "project-3";
      x.path = "path-4";
      x.title = "title-5";
      x.updatedAt = Date::fromSeconds(1767247206);
      x.working = true;
      x.live = true;
      x.startedByMirrow = true;
      x.app = "app-10";
      return x;
    }();
    x.entries = std::vector<FeedEntry>{[] {
      FeedEntry x;
      x.n = 11;
      x.kind = test::otherEnum<FeedEntry::Kind>();
      x.text = "text-13";
      x.detail = "detail-14";
      x.t = Date::fromSeconds(1767279615);
      x.tool = "tool-16";
      x.part = 17;
      x.images = std::vector<FeedImage>{FeedImage{"id-18", "mimeType-19"}};
      x.files = std::vector<std::string>{"files-20"};
      x.command = "command-21";
      x.callID = "callID-22";
      return x;
    }()};
    x.sending = true;
    x.earlierCursor = 24;
    x.nextCursor = 25;
    x.sendError = "sendError-26";
    x.streaming = std::vector<StreamedReply>{StreamedReply{"id-27", "text-28"}};
    x.prompt = [] {
      ScreenPrompt x;
      x.question = "question-29";
      x.context = "context-30";
      x.options = std::vector<ScreenPrompt::Option>{ScreenPrompt::Option{31, "label-32"}};
      x.selected = 33;
      return x;
    }();
    x.movedTo = "movedTo-34";
    x.twoCopies = true;
    x.copies = std::vector<ChatCopy>{ChatCopy{"text-36", 37.25, true}};
    return x;
  }();
  const std::string populated =
      R"({"copies":[{"at":37.25,"text":"text-36","you":true}],"earlierCursor":24,"entries":[{"callID":"callID-22","command":"command-21","detail":"detail-14","files":["files-20"],"images":[{"id":"id-18","mimeType":"mimeType-19"}],"kind":"said","n":11,"part":17,"t":"2026-01-01T15:00:15Z","text":"text-13","tool":"tool-16"}],"movedTo":"movedTo-34","nextCursor":25,"prompt":{"context":"context-30","options":[{"label":"label-32","n":31}],"question":"question-29","selected":33},"sendError":"sendError-26","sending":true,"session":{"agent":"codex","app":"app-10","id":"id-1","live":true,"path":"path-4","project":"project-3","startedByMirrow":true,"title":"title-5","updatedAt":"2026-01-01T06:00:06Z","working":true},"streaming":[{"id":"id-27","text":"text-28"}],"twoCopies":true})";
  EXPECT_EQ(json::encode(full), populated);
  EXPECT_EQ(
      json::encode(SessionFeed{}),
      R"({"entries":[],"sending":false,"session":{"agent":"claude","id":"","path":"","project":"","title":"","updatedAt":"1970-01-01T00:00:00Z","working":false}})");
  EXPECT_EQ(test::goldenOutcomes<SessionFeed>(populated), R"(whole: ok
{}: "session" is missing
array: the value must be an object, not an array
copies missing: ok
copies null: ok
copies wrong: "copies" must be an array, not an object
copies element: "copies[0]" must be an object, not an array
earlierCursor missing: ok
earlierCursor null: ok
earlierCursor wrong: "earlierCursor" must be a whole number, not a string
earlierCursor fraction: "earlierCursor" must be a whole number
earlierCursor wide: ok
earlierCursor negative: ok
entries missing: "entries" is missing
entries null: "entries" is missing
entries wrong: "entries" must be an array, not an object
entries element: "entries[0]" must be an object, not an array
movedTo missing: ok
movedTo null: ok
movedTo wrong: "movedTo" must be a string, not a number
movedTo unknown: ok
nextCursor missing: ok
nextCursor null: ok
nextCursor wrong: "nextCursor" must be a whole number, not a string
nextCursor fraction: "nextCursor" must be a whole number
nextCursor wide: ok
nextCursor negative: ok
prompt missing: ok
prompt null: ok
prompt wrong: "prompt" must be an object, not an array
sendError missing: ok
sendError null: ok
sendError wrong: "sendError" must be a string, not a number
sendError unknown: ok
sending missing: "sending" is missing
sending null: "sending" is missing
sending wrong: "sending" must be true or false, not a string
session missing: "session" is missing
session null: "session" is missing
session wrong: "session" must be an object, not an array
streaming missing: ok
streaming null: ok
streaming wrong: "streaming" must be an array, not an object
streaming element: "streaming[0]" must be an object, not an array
twoCopies missing: ok
twoCopies null: ok
twoCopies wrong: "twoCopies" must be true or false, not a string
)");
}
