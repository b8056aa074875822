#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "support/TempHome.hpp"
#include "support/TextPieces.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"

using namespace tarnwick;

namespace {

using test::repeat;

struct EntriesCase {
  const char* name;
  std::string record;    // one transcript record
  std::string expected;  // the lines, as a JSON array of feed entries
};

// A planner response with one tool call and no text of its own.
std::string call(const std::string& callJson) {
  return R"({"source":"MODEL","type":"PLANNER_RESPONSE","timestamp":"2026-03-04T05:06:07.890Z","tool_calls":[)" +
         callJson + "]}";
}

// The one `did` line such a record gives (n 40, part 0), with the other fields as JSON members.
std::string did(const std::string& members) {
  return R"([{"n":40,"kind":"did","t":"2026-03-04T05:06:07Z","part":0,"images":[],"files":[],)" + members + "}]";
}

const std::string kLong70 = repeat("e\xCC\x81", 70);  // 70 characters of two code points each
const std::string kLong80 = repeat("abcdefghij", 8);

const EntriesCase kEntries[] = {
    // The developer's messages.
    {"request tags keep what lies between them",
     R"({"source":"USER_EXPLICIT","type":"USER_INPUT","timestamp":"2026-03-04T05:06:07Z",)"
     R"("content":"x<USER_REQUEST>\nfix the login \n</USER_REQUEST>y"})",
     R"([{"n":40,"kind":"you","text":"fix the login","t":"2026-03-04T05:06:07Z","part":0,"images":[],"files":[]}])"},
    {"a missing closing tag keeps the whole content, trimmed",
     R"({"source":"USER_EXPLICIT","type":"USER_INPUT","timestamp":"2026-03-04T05:06:07Z",)"
     R"("content":" x<USER_REQUEST>\nfix the login \n"})",
     R"([{"n":40,"kind":"you","text":"x<USER_REQUEST>\nfix the login","t":"2026-03-04T05:06:07Z","part":0,)"
     R"("images":[],"files":[]}])"},
    {"a closing tag before the opening one does not count",
     R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"a</USER_REQUEST>b<USER_REQUEST>c"})",
     R"([{"n":40,"kind":"you","text":"a</USER_REQUEST>b<USER_REQUEST>c","part":0,"images":[],"files":[]}])"},
    {"tags in another letter case are text",
     R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"<user_request>hi</user_request>"})",
     R"([{"n":40,"kind":"you","text":"<user_request>hi</user_request>","part":0,"images":[],"files":[]}])"},
    {"an empty request between tags gives nothing",
     R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"x<USER_REQUEST> \n </USER_REQUEST>y"})", "[]"},
    {"blank content gives nothing", R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":" \n\t\n "})", "[]"},
    {"no content gives nothing", R"({"source":"USER_EXPLICIT","type":"USER_INPUT"})", "[]"},
    {"content of another type gives nothing", R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":["fix it"]})",
     "[]"},
    {"the time comes from created_at when there is no timestamp",
     R"({"source":"USER_EXPLICIT","type":"USER_INPUT","created_at":"2026-03-04T05:06:07+01:00","content":"go"})",
     R"([{"n":40,"kind":"you","text":"go","t":"2026-03-04T04:06:07Z","part":0,"images":[],"files":[]}])"},

    // Records that are neither.
    {"the model as user input gives nothing", R"({"source":"MODEL","type":"USER_INPUT","content":"hello"})", "[]"},
    {"no source gives nothing", R"({"type":"USER_INPUT","content":"hello"})", "[]"},
    {"the developer as planner gives nothing",
     R"({"source":"USER_EXPLICIT","type":"PLANNER_RESPONSE","content":"hello"})", "[]"},
    {"a source of another type gives nothing", R"({"source":["USER_EXPLICIT"],"type":"USER_INPUT","content":"hello"})",
     "[]"},
    {"not an object gives nothing", R"(["USER_EXPLICIT","USER_INPUT"])", "[]"},

    // Planner responses.
    {"two calls and text give three numbered lines",
     R"({"source":"MODEL","type":"PLANNER_RESPONSE","timestamp":"2026-03-04T05:06:07.999Z","content":" Done.\n",)"
     R"("tool_calls":[{"name":"grep_search","args":{}},{"name":"view_file","args":{"AbsolutePath":"/w/a.txt"}}]})",
     R"([{"n":40,"kind":"did","text":"Searched","tool":"search","t":"2026-03-04T05:06:07Z","part":0,"images":[],"files":[]},)"
     R"({"n":40,"kind":"did","text":"Read a.txt","detail":"/w/a.txt","tool":"read","t":"2026-03-04T05:06:07Z","part":1,)"
     R"("images":[],"files":[]},)"
     R"({"n":40,"kind":"said","text":"Done.","t":"2026-03-04T05:06:07Z","part":2,"images":[],"files":[]}])"},
    {"no calls and blank text give nothing",
     R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"  \n","tool_calls":[]})", "[]"},
    {"text alone is said with part 0",
     R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"All set.","tool_calls":"none"})",
     R"([{"n":40,"kind":"said","text":"All set.","part":0,"images":[],"files":[]}])"},
    {"a call list holding something other than objects counts as no calls",
     R"({"source":"MODEL","type":"PLANNER_RESPONSE","content":"Hi","tool_calls":[{"name":"grep_search"},7]})",
     R"([{"n":40,"kind":"said","text":"Hi","part":0,"images":[],"files":[]}])"},

    // The tool table.
    {"run_command: the first non-empty line",
     call(R"({"name":"run_command","args":{"CommandLine":"\n\nnpm test\nnpm run lint"}})"),
     did(R"("text":"Ran npm test","detail":"\n\nnpm test\nnpm run lint","tool":"run",)"
         R"("command":"\n\nnpm test\nnpm run lint")")},
    {"run_command: a long first line is cut at 70 characters",
     call(R"({"name":"run_command","args":{"CommandLine":")" + kLong80 + R"("}})"),
     did(R"("text":"Ran )" + kLong80.substr(0, 70) + R"(…","detail":")" + kLong80 + R"(","tool":"run","command":")" +
         kLong80 + R"(")")},
    {"run_command: 70 characters stay whole",
     call(R"({"name":"run_command","args":{"CommandLine":")" + kLong70 + R"("}})"),
     did(R"("text":"Ran )" + kLong70 + R"(","detail":")" + kLong70 + R"(","tool":"run","command":")" + kLong70 +
         R"(")")},
    {"run_command: 71 characters are cut by character, not by byte",
     call(R"({"name":"run_command","args":{"CommandLine":")" + kLong70 + R"(x"}})"),
     did(R"("text":"Ran )" + kLong70 + R"(…","detail":")" + kLong70 + R"(x","tool":"run","command":")" + kLong70 +
         R"(x")")},
    {"run_command: no command line", call(R"({"name":"run_command","args":{"CommandLine":5}})"),
     did(R"("text":"Ran ","detail":"","tool":"run","command":"")")},
    {"run_command: a summary replaces the text only",
     call(R"({"name":"run_command","args":{"toolSummary":"  \"Running tests\"  ","CommandLine":"npm test"}})"),
     did(R"("text":"Running tests","detail":"npm test","tool":"run","command":"npm test")")},
    {"a summary of blanks and quotes counts as none",
     call(R"({"name":"run_command","args":{"toolSummary":" '\"\n' \"","CommandLine":"make"}})"),
     did(R"("text":"Ran make","detail":"make","tool":"run","command":"make")")},
    {"a summary that is not a string counts as none",
     call(R"({"name":"grep_search","args":{"toolSummary":["Found it"]}})"),
     did(R"("text":"Searched","tool":"search")")},
    {"view_file: Path comes before path", call(R"({"name":"view_file","args":{"Path":"/w/a.txt","path":"/w/b.txt"}})"),
     did(R"("text":"Read a.txt","detail":"/w/a.txt","tool":"read")")},
    {"read_file: AbsolutePath comes first",
     call(R"({"name":"read_file","args":{"path":"/w/b.txt","AbsolutePath":"/w/c.md"}})"),
     did(R"("text":"Read c.md","detail":"/w/c.md","tool":"read")")},
    {"read_file: a first key of another type is an empty path",
     call(R"({"name":"read_file","args":{"AbsolutePath":42,"Path":"/w/a.txt"}})"),
     did(R"("text":"Read a file","tool":"read")")},
    {"read_file: a summary keeps the detail",
     call(R"({"name":"read_file","args":{"toolSummary":"Reading the config","path":"/w/app.json"}})"),
     did(R"("text":"Reading the config","detail":"/w/app.json","tool":"read")")},
    {"edit_file: TargetFile names the file",
     call(R"({"name":"edit_file","args":{"TargetFile":"/w/src/app.ts","AbsolutePath":"/w/other.ts"}})"),
     did(R"("text":"Edited app.ts","tool":"edit","files":["/w/src/app.ts"])")},
    {"write_to_file: a null TargetFile is an empty path",
     call(R"({"name":"write_to_file","args":{"TargetFile":null,"AbsolutePath":"/w/other.ts"}})"),
     did(R"("text":"Edited a file","tool":"edit")")},
    {"replace_file_content: a summary keeps the files",
     call(R"({"name":"replace_file_content","args":{"toolSummary":"Fixing the import","path":"/w/b.py"}})"),
     did(R"("text":"Fixing the import","tool":"edit","files":["/w/b.py"])")},
    {"multi_replace_file_content: a folder path names its last component",
     call(R"({"name":"multi_replace_file_content","args":{"AbsolutePath":"/w/pkg/"}})"),
     did(R"("text":"Edited pkg","tool":"edit","files":["/w/pkg/"])")},
    {"find_by_name", call(R"({"name":"find_by_name","args":{"Pattern":"*.ts"}})"),
     did(R"("text":"Searched","tool":"search")")},
    {"codebase_search with a summary",
     call(R"({"name":"codebase_search","args":{"toolSummary":"Looking for the router"}})"),
     did(R"("text":"Looking for the router","tool":"search")")},
    {"search_web", call(R"({"name":"search_web","args":{"query":"asio strands"}})"),
     did(R"("text":"Searched","tool":"search")")},
    {"the service's own tool ignores the summary",
     call(R"({"name":"mcp__mirrow__ask_developer","args":{"toolSummary":"Asking"}})"),
     did(R"("text":"Used Tarnwick · ask developer","tool":"mirrow")")},
    {"the service's own tool under its other prefixes",
     call(R"({"name":"mcp_tarnwick_post_note_mcp__tarnwick__x","args":{}})"),
     did(R"("text":"Used Tarnwick · post note x","tool":"mirrow")")},
    {"mcp_mirrow_ prefix", call(R"({"name":"mcp_mirrow_notify"})"),
     did(R"("text":"Used Tarnwick · notify","tool":"mirrow")")},
    {"another tool without summary", call(R"({"name":"browser_open","args":{}})"),
     did(R"("text":"Used browser open","tool":"tool")")},
    {"another tool with a summary", call(R"({"name":"browser_open","args":{"toolSummary":"Opened the page"}})"),
     did(R"("text":"Opened the page","tool":"tool")")},
    {"a summary naming the service counts as the service",
     call(R"({"name":"mcp_other_tool","args":{"toolSummary":"Used Mirrow to ask"}})"),
     did(R"("text":"Used Mirrow to ask","tool":"mirrow")")},
    {"a call without a name", call(R"({"args":{"CommandLine":"ls"}})"), did(R"("text":"Used tool","tool":"tool")")},
    {"a name of another type and arguments that are no object", call(R"({"name":7,"args":"run_command"})"),
     did(R"("text":"Used tool","tool":"tool")")},
};

void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.name; }

class AgyEntries : public testing::TestWithParam<EntriesCase> {};

TEST_P(AgyEntries, GivesTheLines) {
  const EntriesCase& c = GetParam();
  auto record = json::parse(c.record);
  auto lines = transcriptLines::agyEntries(record, 40);
  EXPECT_EQ(json::toValue(lines), json::parse(c.expected)) << json::encode(json::toValue(lines));
}

INSTANTIATE_TEST_SUITE_P(Table, AgyEntries, testing::ValuesIn(kEntries),
                         [](const testing::TestParamInfo<EntriesCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return std::to_string(info.index) + "_" + name;
                         });

// --- the workspace of a conversation --------------------------------------------------------------

constexpr const char* kConversation = "7f1c2a9e-4b1d-4c55-9d0e-2b7c1f3a8e10";
constexpr const char* kHistory = ".gemini/antigravity-cli/history.jsonl";

std::string historyLine(const std::string& conversation, const std::string& workspace) {
  json::Value v = {{"conversationId", conversation}, {"workspace", workspace}, {"display", "fix the build"}};
  return json::encode(v) + "\n";
}

struct WorkspaceCase {
  const char* name;
  std::string history;
  std::optional<std::string> expected;
};

const std::string kOtherConversation = "0a9b8c7d-1111-4222-8333-944455556666";

const WorkspaceCase kWorkspaces[] = {
    {"the last matching line decides",
     historyLine(kConversation, "/w/one") + historyLine(kConversation, "file:///w/two") +
         historyLine(kConversation, "") +
         // Another conversation whose prompt mentions this one's id.
         R"({"conversationId":")" + kOtherConversation + R"(","workspace":"/w/three","display":"see )" + kConversation +
         "\"}\n",
     "/w/two"},
    {"a file address is percent-decoded", historyLine(kConversation, "file:///w/my%20app/%E2%9C%93"),
     "/w/my app/\xE2\x9C\x93"},
    {"a file address with a host and a trailing slash", historyLine(kConversation, "file://localhost/w/app/"),
     "/w/app"},
    {"a file address that is no URL gives nothing",
     historyLine(kConversation, "/w/one") + historyLine(kConversation, "file:///w/my app"), std::nullopt},
    {"a bad escape is no URL", historyLine(kConversation, "file:///w/100%"), std::nullopt},
    {"a later plain path replaces a broken address",
     historyLine(kConversation, "file:///w/a b") + historyLine(kConversation, "/w/plain"), "/w/plain"},
    {"an id that only begins the conversation id is another conversation",
     historyLine(std::string(kConversation) + "0", "/w/longer"), std::nullopt},
    {"lines that are no record, or hold other types, are passed over",
     historyLine(kConversation, "/w/good") + std::string(kConversation) + "\n" + R"({"conversationId":")" +
         kConversation + R"(","workspace":["/w/list"]})" + "\n" + R"(["conversationId",")" + kConversation + R"("])" +
         "\n" + R"({"conversationId":")" + kConversation + R"(","workspace":"/w/cut)" + "\n\n\n",
     "/w/good"},
    {"a last line without a line feed counts",
     historyLine(kConversation, "/w/one") + R"({"conversationId":")" + kConversation + R"(","workspace":"/w/last"})",
     "/w/last"},
    {"no line of the conversation", historyLine(kOtherConversation, "/w/other"), std::nullopt},
    {"a history that is not UTF-8 gives nothing", historyLine(kConversation, "/w/one") + "\xFF\xFE\n", std::nullopt},
    {"an empty history", "", std::nullopt},
};

void PrintTo(const WorkspaceCase& c, std::ostream* os) { *os << c.name; }

class AgyWorkspace : public testing::TestWithParam<WorkspaceCase> {};

TEST_P(AgyWorkspace, ReadsTheHistory) {
  const WorkspaceCase& c = GetParam();
  test::TempHome home;
  home.writeFile(kHistory, c.history);
  EXPECT_EQ(transcriptFiles::agyWorkspace(kConversation, home.path()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, AgyWorkspace, testing::ValuesIn(kWorkspaces),
                         [](const testing::TestParamInfo<WorkspaceCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return std::to_string(info.index) + "_" + name;
                         });

TEST(AgyWorkspaceFile, MissingOrUnreadableGivesNothing) {
  test::TempHome home;
  EXPECT_EQ(transcriptFiles::agyWorkspace(kConversation, home.path()), std::nullopt);
  // A folder where the history file should be cannot be read as one.
  std::filesystem::create_directories(home.path() / kHistory);
  EXPECT_EQ(transcriptFiles::agyWorkspace(kConversation, home.path()), std::nullopt);
}

}  // namespace
