#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "support/TextPieces.hpp"
#include "transcripts/ToolPhrasing.hpp"

using namespace tarnwick;

namespace {

using test::repeat;

const std::string kMinus = "\u2212 ";

std::string inputWith(const char* key, const std::string& value) {
  json::Value v = json::Value::object();
  v[key] = value;
  return json::encode(v);
}

// ---- the line, its detail and its mark ----

struct PhrasingCase {
  const char* name;
  std::string tool;
  std::string input;  // JSON
  std::string text;
  std::optional<std::string> detail;
  std::string category;
};

TEST(Phrasing, EachRuleGivesItsLineDetailAndCategory) {
  const std::string command100 = repeat("0123456789", 10);
  const std::string decomposed = "e\u0301";  // one character of three bytes
  const std::string patch5 =
      "*** Begin Patch\n*** Update File: src/a.txt\n@@\n-x\n+y\n*** Add File: b.txt\n+new\n"
      "*** Delete File: /tmp/c.txt\n*** Update File: d.txt\n*** Update File: e/f.txt\n*** End Patch\n";
  const std::vector<PhrasingCase> cases = {
      // Names matched in lower case, in order, before any other rule.
      {"image generation", "ImageGen", R"({"file_path": "/x"})", "Generated an image", std::nullopt, "image"},
      {"browser", "mcp__computer__CUA_click", "{}", "Used the browser", std::nullopt, "browser"},
      {"current time", "get_curr_time", "{}", "Checked the time", std::nullopt, "clock"},
      {"another server's tool with clock in its name", "mcp__timer__read_clock", "{}", "Waited", std::nullopt, "clock"},
      {"an own tool with clock in its name keeps the own mark", "mcp__tarnwick__clock", "{}", "Waited", std::nullopt,
       "mirrow"},
      {"a name lower-cased by Unicode rules (Kelvin sign)", "CLOC\u212A", "{}", "Waited", std::nullopt, "clock"},
      {"wait", "wait", "{}", "Waited", std::nullopt, "clock"},
      {"Wait is another tool", "Wait", "{}", "Used Wait", std::nullopt, "tool"},
      {"skill", "Skill", R"({"command": "ls"})", "Read a skill", std::nullopt, "skill"},
      {"question", "request_user_input", "{}", "Asked a question", std::nullopt, "question"},
      // Edits.
      {"edit of a full path: two old lines, one new", "Edit",
       R"({"file_path": "/Users/me/app/Sources/main.swift", "old_string": "a\nb", "new_string": "c"})",
       "Edited main.swift", kMinus + "a\n" + kMinus + "b\n+ c", "edit"},
      {"edit of empty texts", "Edit", R"({"file_path": "x", "old_string": "", "new_string": ""})", "Edited x",
       kMinus + "\n+ ", "edit"},
      {"edit without a new text has no detail", "Edit", R"({"file_path": "x", "old_string": "a"})", "Edited x",
       std::nullopt, "edit"},
      {"edit of a notebook path", "Edit", R"({"file_path": 5, "notebook_path": "/n/nb.ipynb"})", "Edited nb.ipynb",
       std::nullopt, "edit"},
      {"notebook edit", "NotebookEdit", R"({"notebook_path": "nb.ipynb", "new_source": "x"})", "Edited nb.ipynb",
       std::nullopt, "edit"},
      {"edit of a path with a trailing slash", "Edit", R"({"file_path": "/a/dir/"})", "Edited dir", std::nullopt,
       "edit"},
      {"edit without a path", "Edit", R"({"old_string": "a", "new_string": "b"})", "Edited a file", kMinus + "a\n+ b",
       "edit"},
      {"edit of an input that is no object", "Edit", "null", "Edited a file", std::nullopt, "edit"},
      {"multi-edit with an empty list", "MultiEdit", R"({"file_path": "/a/b.txt", "edits": []})", "Edited b.txt",
       std::nullopt, "edit"},
      {"multi-edit: the list, not the input, and only whole edits", "MultiEdit",
       R"({"file_path": "b.txt", "old_string": "no", "new_string": "no", "edits": [
           {"old_string": "a", "new_string": "b"}, {"old_string": "x"},
           {"old_string": "c\nd", "new_string": "e\nf"}]})",
       "Edited b.txt", kMinus + "a\n+ b\n\n" + kMinus + "c\n" + kMinus + "d\n+ e\n+ f", "edit"},
      {"multi-edit whose list holds a non-object reads the input", "MultiEdit",
       R"({"file_path": "b.txt", "old_string": "a", "new_string": "b", "edits": [{"old_string": "x", "new_string": "y"}, 7]})",
       "Edited b.txt", kMinus + "a\n+ b", "edit"},
      {"multi-edit whose edits are no list reads the input", "MultiEdit",
       R"({"file_path": "b.txt", "old_string": "a", "new_string": "b", "edits": {}})", "Edited b.txt",
       kMinus + "a\n+ b", "edit"},
      {"write of an empty text", "Write", R"({"file_path": "/a/b.md", "content": ""})", "Wrote b.md", "", "edit"},
      {"write without a path", "Write", R"({"content": "hi"})", "Wrote a file", "hi", "edit"},
      {"write whose content is no text", "Write", R"({"file_path": "a", "content": ["hi"]})", "Wrote a", std::nullopt,
       "edit"},
      {"write cut at 64,000 characters", "Write", inputWith("content", repeat(decomposed, 64'001)), "Wrote a file",
       repeat(decomposed, 64'000), "edit"},
      {"read", "Read", R"({"file_path": "/src/b.swift", "offset": 3})", "Read b.swift", std::nullopt, "read"},
      {"read without a path", "Read", "{}", "Read a file", std::nullopt, "read"},
      // Commands.
      {"bash with a description", "Bash", R"({"command": "ls -la", "description": "List files"})", "List files",
       "ls -la", "run"},
      {"bash with an empty description and a long command", "Bash",
       json::encode(json::Value{{"description", ""}, {"command", command100}}),
       "Ran " + command100.substr(0, 70) + "\u2026", command100, "run"},
      {"bash: the first non-empty line", "Bash", R"({"command": "\n\ncd /x\nmake"})", "Ran cd /x", "\n\ncd /x\nmake",
       "run"},
      {"bash: 70 characters are not cut", "Bash", inputWith("command", repeat(decomposed, 70)),
       "Ran " + repeat(decomposed, 70), repeat(decomposed, 70), "run"},
      {"bash: 71 characters are", "Bash", inputWith("command", repeat(decomposed, 71)),
       "Ran " + repeat(decomposed, 70) + "\u2026", repeat(decomposed, 71), "run"},
      {"bash: only empty lines", "Bash", R"({"command": "\n\n"})", "Ran \n\n", "\n\n", "run"},
      {"bash without a command", "Bash", "{}", "Ran ", std::nullopt, "run"},
      {"bash with a description that is no text", "Bash", R"({"description": 5, "command": "ls"})", "Ran ls", "ls",
       "run"},
      {"answer to a running command", "write_stdin", R"({"chars": "y\n"})", "Answered a running command", std::nullopt,
       "tool"},
      {"image view", "view_image", R"({"path": "/a.png"})", "Looked at an image", std::nullopt, "read"},
      {"web run", "web__run", "{}", "Searched the web", std::nullopt, "search"},
      {"web search", "web_search", R"({"query": "x"})", "Searched the web", std::nullopt, "search"},
      {"grep", "Grep", R"({"pattern": "TODO\nFIXME", "files": "x"})", "Searched for TODO", std::nullopt, "search"},
      {"glob by files", "Glob", R"({"files": "*.swift"})", "Searched for *.swift", std::nullopt, "search"},
      {"grep with nothing", "Grep", "{}", "Searched for ", std::nullopt, "search"},
      {"web search query", "WebSearch", R"({"query": "swift actors", "url": "https://x"})", "Searched the web",
       "swift actors", "search"},
      {"web fetch url", "WebFetch", R"({"url": "https://example.com"})", "Searched the web", "https://example.com",
       "search"},
      {"web fetch with nothing", "WebFetch", R"({"query": 1})", "Searched the web", std::nullopt, "search"},
      {"task", "Task", R"({"description": "Find the bug", "prompt": "..."})", "Started a helper agent", "Find the bug",
       "agent"},
      {"agent", "Agent", "{}", "Started a helper agent", std::nullopt, "agent"},
      {"spawned agent", "spawn_agent", R"({"description": "d"})", "Started a helper agent", "d", "agent"},
      // Patches.
      {"patch naming five files", "apply_patch", inputWith("patch", patch5), "Edited a.txt, b.txt, c.txt and 2 more",
       patch5, "edit"},
      {"patch naming a file twice", "apply_patch",
       R"({"patch": "*** Update File: a\n*** Update File: a\n*** Move to: m"})", "Edited a, a",
       "*** Update File: a\n*** Update File: a\n*** Move to: m", "edit"},
      {"patch without a file header", "apply_patch", R"({"patch": "just text"})", "Edited files", "just text", "edit"},
      {"patch given as input", "apply_patch", R"({"input": "*** Add File: n.txt\n+x"})", "Edited n.txt",
       "*** Add File: n.txt\n+x", "edit"},
      {"empty patch", "apply_patch", "{}", "Edited files", std::nullopt, "edit"},
      // Shell tools.
      {"shell word list: words joined on the line, quoted in the detail", "shell",
       R"({"command": ["bash", "-lc", "echo 'hi'"]})", "Ran bash -lc echo 'hi'", R"(bash -lc 'echo '\''hi'\''')",
       "run"},
      {"shell: the word list before cmd", "shell", R"({"command": ["ls", "-l"], "cmd": "pwd"})", "Ran ls -l", "pwd",
       "run"},
      {"exec_command: cmd before a command text", "exec_command", R"({"cmd": "git diff\nmore", "command": "ls"})",
       "Ran git diff", "ls", "run"},
      {"local shell command text", "local_shell", R"({"command": "make test"})", "Ran make test", "make test", "run"},
      {"shell without a command", "shell", "{}", "Ran ", std::nullopt, "run"},
      // Other tools.
      {"own tool", "mcp__tarnwick__list_items", "{}", "Used Tarnwick \u00B7 list items", std::nullopt, "mirrow"},
      {"own tool under the old server name", "mcp__mirrow__ask", "{}", "Used Tarnwick \u00B7 ask", std::nullopt,
       "mirrow"},
      {"own tool in capitals", "MCP__Tarnwick__Ask_Me", "{}", "Used Tarnwick \u00B7 Ask Me", std::nullopt, "mirrow"},
      {"another server's tool", "mcp__github__create_issue", "{}", "Used create issue", std::nullopt, "tool"},
      {"a name without __", "do_the_thing", "{}", "Used do the thing", std::nullopt, "tool"},
      {"split at __ from the left", "a___b", "{}", "Used  b", std::nullopt, "tool"},
      {"a name ending in __", "mcp__x__", "{}", "Used ", std::nullopt, "tool"},
      // Scripts.
      {"script holding a patch with escapes", "exec",
       R"j({"patch": "const p = \"*** Begin Patch\\n*** Update File: src/a.txt\\n-say(\\\"x\\\")\\n+say('y')\\tz\\n+C:\\\\new\\n*** End Patch\";\napply(p)"})j",
       "Edited a.txt",
       "*** Begin Patch\n*** Update File: src/a.txt\n-say(\"x\")\n+say('y')\tz\n+C:\\new\n*** End Patch", "edit"},
      {"script patch without its end marker is the whole code", "exec",
       R"({"patch": "p = '*** Begin Patch\\n*** Add File: n.txt\\n+\\'a\\''"})", "Edited n.txt",
       "p = '*** Begin Patch\n*** Add File: n.txt\n+'a''", "edit"},
      {"script patch: the first end marker after the start", "exec",
       R"({"patch": "*** End Patch\n*** Begin Patch\n*** Add File: a\n*** End Patch\n*** End Patch"})", "Edited a",
       "*** Begin Patch\n*** Add File: a\n*** End Patch", "edit"},
      {"script with three commands", "exec",
       R"j({"patch": "await run({cmd: \"git status\"});\nawait run({'cmd': 'ls -la'});\nrun({cmd: `pwd`})"})j",
       "Ran git status and 2 more", "git status\n\nls -la\n\npwd", "run"},
      {"script with one long command", "exec", inputWith("patch", "run({cmd: \"" + command100 + "\"})"),
       "Ran " + command100.substr(0, 70) + "\u2026", command100, "run"},
      {"script calling a tool of its own", "exec", R"j({"patch": "tools.other(); mcp__tarnwick__send_note({})"})j",
       "Used Tarnwick \u00B7 send note", std::nullopt, "mirrow"},
      {"script: own tool names are case-sensitive", "exec", R"j({"patch": "mcp__Tarnwick__x(); mcp__mirrow__y_1()"})j",
       "Used Tarnwick \u00B7 y 1", std::nullopt, "mirrow"},
      {"script calling a tool through tools.", "exec", R"j({"patch": "tools. ; await tools.fetch_page({url})"})j",
       "Used fetch page", std::nullopt, "tool"},
      {"script calling a search tool", "exec", R"j({"patch": "tools.web_search({q})"})j", "Searched the web",
       std::nullopt, "search"},
      {"script calling the image viewer", "exec", R"j({"patch": "tools.view_image({})"})j", "Looked at an image",
       std::nullopt, "read"},
      {"script calling the clock", "exec", R"j({"patch": "mcp__mirrow__clock()"})j", "Waited", std::nullopt, "clock"},
      {"script deleting a file is no patch", "exec", R"({"patch": "*** Delete File: a.txt"})", "Worked", std::nullopt,
       "tool"},
      {"script with nothing known", "exec", R"j({"patch": "console.log(1 + 1)"})j", "Worked", std::nullopt, "tool"},
      {"script without code", "exec", "{}", "Worked", std::nullopt, "tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = toolPhrasing::describe(c.tool, json::parse(c.input));
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(toolPhrasing::category(c.tool, p.text), c.category);
  }
}

TEST(Phrasing, PatchDetailsAreCutAtCharactersNotBytes) {
  const std::string decomposed = "e\u0301";
  const std::string patch = "*** Update File: a\n" + repeat(decomposed, 64'000);
  auto p = toolPhrasing::describe("apply_patch", json::parse(inputWith("patch", patch)));
  ASSERT_TRUE(p.detail);
  EXPECT_EQ(text::graphemeCount(*p.detail), 64'000u);
  EXPECT_EQ(*p.detail, patch.substr(0, p.detail->size()));

  const std::string edit = json::encode(json::Value{{"old_string", ""}, {"new_string", repeat(decomposed, 70'000)}});
  auto e = toolPhrasing::describe("Edit", json::parse(edit));
  ASSERT_TRUE(e.detail);
  EXPECT_EQ(text::graphemeCount(*e.detail), 64'000u);
  EXPECT_TRUE(e.detail->starts_with(kMinus + "\n+ " + decomposed));
}

// ---- the mark for lines phrased elsewhere ----

struct CategoryCase {
  std::string tool;
  std::string line;
  std::string category;
};

TEST(Phrasing, CategoryRulesInOrder) {
  const std::vector<CategoryCase> cases = {
      {"mcp__tarnwick__x", "Generated an image", "mirrow"},
      {"anything", "Used Tarnwick \u00B7 x", "mirrow"},
      {"anything", "Used Mirrow \u00B7 x", "mirrow"},
      {"anything", "Used Mirrow", "tool"},
      {"my_imagegen", "Waited", "image"},
      {"anything", "Generated an image", "image"},
      {"cua", "Waited", "browser"},
      {"anything", "Used the browser", "browser"},
      {"big_clock", "Started a helper agent", "clock"},
      {"anything", "Checked the time", "clock"},
      {"Task", "Read a skill", "agent"},
      {"anything", "Started a helper agent", "agent"},
      {"skills", "Edited x", "skill"},
      {"anything", "Read a skill", "skill"},
      {"Request_User_Input", "x", "question"},
      {"anything", "Asked a question", "question"},
      {"Write", "Ran x", "edit"},
      {"apply_patch", "x", "edit"},
      {"Bash", "Edited x", "run"},
      {"local_shell", "x", "run"},
      {"Read", "x", "read"},
      {"view_image", "x", "read"},
      {"Glob", "x", "search"},
      {"web__run", "x", "search"},
      {"exec", "Edited files", "edit"},
      {"exec", "Ran", "run"},
      {"exec", "Searched for x", "search"},
      {"exec", "Looked at an image", "read"},
      {"exec", "Read notes.md", "read"},
      {"exec", "Reading", "tool"},
      {"exec", "Worked", "tool"},
      {"not_exec", "Ran x", "tool"},
      {"bash", "Ran x", "tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " / " + c.line);
    EXPECT_EQ(toolPhrasing::category(c.tool, c.line), c.category);
  }
}

// ---- the files a call names ----

struct FilesCase {
  const char* name;
  std::string tool;
  std::string input;  // JSON
  std::vector<std::string> files;
};

TEST(Phrasing, EditedFilesOfEachTool) {
  const std::vector<FilesCase> cases = {
      {"edit keeps the whole path", "Edit", R"({"file_path": "/a/b.txt"})", {"/a/b.txt"}},
      {"multi-edit", "MultiEdit", R"({"file_path": "b.txt", "edits": []})", {"b.txt"}},
      {"notebook path when there is no file path",
       "NotebookEdit",
       R"({"file_path": 1, "notebook_path": "n.ipynb"})",
       {"n.ipynb"}},
      {"write", "Write", R"({"file_path": "w.txt", "content": "x"})", {"w.txt"}},
      {"read lists the file it read", "Read", R"({"file_path": "/r/read.md"})", {"/r/read.md"}},
      {"edit without a path", "Edit", R"({"old_string": "a"})", {}},
      {"input that is no object", "Write", "\"w.txt\"", {}},
      {"patch that updates and then moves the same file lists it once",
       "apply_patch",
       R"({"patch": "*** Begin Patch\n*** Update File: src/a.txt\n*** Move to: src/a.txt\n@@\n-x\n+y\n*** End Patch"})",
       {"src/a.txt"}},
      {"moved, then updated again: each name once, in order",
       "apply_patch",
       R"({"patch": "*** Update File: a\n*** Move to: b\n*** Update File: a\n*** Delete File: c\n*** Add File: b"})",
       {"a", "b", "c"}},
      {"names trimmed, empty names left out",
       "apply_patch",
       "{\"patch\": \"*** Add File:  \\t\\n*** Update File:   s p.txt \\r\\n*** Delete File: \\u00A0x\\u00A0\"}",
       {"s p.txt", "x"}},
      {"headers must start the line", "apply_patch", R"({"patch": " *** Add File: a\nx*** Add File: b"})", {}},
      {"patch given as input", "apply_patch", R"({"input": "*** Add File: i.txt"})", {"i.txt"}},
      {"patch text before input", "apply_patch", R"({"patch": "*** Add File: p", "input": "*** Add File: i"})", {"p"}},
      {"script: escaped line breaks split lines",
       "exec",
       R"j({"patch": "apply(\"*** Begin Patch\\n*** Add File: new.txt\\n+hi\\n*** Delete File: old.txt\\n*** End Patch\")"})j",
       {"new.txt", "old.txt"}},
      {"script: a doubled backslash before n still splits", "exec", R"({"patch": "x\\\\n*** Add File: a"})", {"a"}},
      {"script without code", "exec", "{}", {}},
      {"other tools", "Bash", R"({"file_path": "a", "patch": "*** Add File: a"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolPhrasing::editedFiles(c.tool, json::parse(c.input)), c.files);
  }
}

}  // namespace
