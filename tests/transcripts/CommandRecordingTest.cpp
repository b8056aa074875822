#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "transcripts/AgentCommand.hpp"
#include "transcripts/CommandRecording.hpp"

using namespace tarnwick;

namespace {

// ---- the command text of a call ----

struct CommandCase {
  const char* name;
  const char* tool;
  const char* input;  // JSON
  std::optional<std::string> command;
};

TEST(CommandRecording, CommandOfEachToolShape) {
  const std::vector<CommandCase> cases = {
      {"word list: a word with a space is quoted, its quotes closed and reopened", "shell",
       R"({"command": ["bash", "-lc", "echo 'hi'"]})", R"(bash -lc 'echo '\''hi'\''')"},
      {"word list: a quote alone does not quote the word", "local_shell", R"({"command": ["echo", "it's"]})",
       "echo it's"},
      {"word list: tab, line feed and no-break space quote the word", "exec_command",
       "{\"command\": [\"a\\tb\", \"c\\nd\", \"e\u00A0f\"]}", "'a\tb' 'c\nd' 'e\u00A0f'"},
      {"word list: a zero-width space is no white space", "shell", "{\"command\": [\"a\u200Bb\"]}", "a\u200Bb"},
      {"word list: empty words stay empty", "shell", R"({"command": ["a", "", "b"]})", "a  b"},
      {"word list: empty list", "shell", R"({"command": []})", ""},
      {"word list with a number is no command", "shell", R"({"command": ["ls", 1]})", std::nullopt},
      {"command text first", "Bash", R"({"command": "ls -la", "cmd": "pwd"})", "ls -la"},
      {"cmd when command is no text", "exec_command", R"({"command": 3, "cmd": "pwd"})", "pwd"},
      {"cmd before a word list", "shell", R"({"command": ["a b"], "cmd": "pwd"})", "pwd"},
      {"text kept whole, white space included", "Bash", R"({"command": "  echo 'a b'\n"})", "  echo 'a b'\n"},
      {"shell tool without a command", "Bash", R"({"description": "x"})", std::nullopt},
      {"input that is no object", "Bash", R"(["ls"])", std::nullopt},
      {"exec: cmd given twice, double then single quoted", "exec",
       R"j({"patch": "run({cmd: \"git status\"}); run({'cmd': 'ls -la'})"})j", "git status\n\nls -la"},
      {"exec: one cmd", "exec", R"({"patch": "x = {\"cmd\": \"make\"}"})", "make"},
      {"exec: no cmd", "exec", R"j({"patch": "print(1)"})j", std::nullopt},
      {"exec: no code", "exec", R"({})", std::nullopt},
      {"exec: command key is not read", "exec", R"({"command": "ls"})", std::nullopt},
      {"other tool", "Read", R"({"command": "ls", "cmd": "ls"})", std::nullopt},
      {"names are case-sensitive", "bash", R"({"command": "ls"})", std::nullopt},
      {"apply_patch has no command", "apply_patch", R"({"command": "ls"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandRecording::command(c.tool, json::parse(c.input)), c.command);
  }
}

// ---- one quoted literal ----

struct QuotedCase {
  const char* name;
  std::string text;
  size_t at;
  std::optional<std::pair<std::string, size_t>> literal;
};

TEST(CommandRecording, QuotedLiteralsAndTheirEscapes) {
  using P = std::pair<std::string, size_t>;
  const std::vector<QuotedCase> cases = {
      {"double quotes", R"("abc" rest)", 0, P{"abc", 5}},
      {"single quotes", R"('a"b')", 0, P{"a\"b", 5}},
      {"backquotes", "`a'b\"c`", 0, P{"a'b\"c", 7}},
      {"starting inside the text", R"(x = "hi" + 1)", 4, P{"hi", 8}},
      {"empty literal", R"("")", 0, P{"", 2}},
      {"no quote at the position", R"(x"a")", 0, std::nullopt},
      {"position past the end", R"("a")", 3, std::nullopt},
      {"no closing quote", R"("abc)", 0, std::nullopt},
      {"another kind of quote does not close", R"("a')", 0, std::nullopt},
      {"escaped quote does not close", R"("a\"b")", 0, P{"a\"b", 6}},
      {"escaped quote at the end leaves it open", R"("a\")", 0, std::nullopt},
      {"control escapes", R"("\n\r\t\b\f")", 0, P{"\n\r\t\b\f", 12}},
      {"backslash and line feed give nothing", "\"a\\\nb\"", 0, P{"ab", 6}},
      {"backslash and carriage return give the carriage return", "\"a\\\rb\"", 0, P{"a\rb", 6}},
      {"other escaped characters stand for themselves", R"("\q\\\/\'")", 0, P{"q\\/'", 10}},
      {"an escaped character of several bytes is kept whole", "\"\\\u00E9\\\U0001F600\"", 0, P{"\u00E9\U0001F600", 10}},
      {"unicode escape", R"("\u0041\u00e9\u20AC")", 0, P{"A\u00E9\u20AC", 20}},
      {"hex escape is a code point", R"("\x41\xe9")", 0, P{"A\u00E9", 10}},
      {"surrogate pair", R"("\uD83D\uDE00")", 0, P{"\U0001F600", 14}},
      {"lone high surrogate is dropped", R"("\uD83D")", 0, P{"", 8}},
      {"high surrogate before another escape is dropped", R"("\uD83D\u0041")", 0, P{"A", 14}},
      {"high surrogate before a hex escape is dropped", R"("\uD83D\x41")", 0, P{"A", 12}},
      {"high surrogate before text is dropped", R"("\uD83Dz")", 0, P{"z", 9}},
      {"two high surrogates and a low one", R"("\uD83D\uD83D\uDE00")", 0, P{"\U0001F600", 20}},
      {"lone low surrogate is dropped", R"("a\uDE00b")", 0, P{"ab", 10}},
      {"bad hex digit", R"("\u00G1")", 0, std::nullopt},
      {"too few hex digits", R"("\u12")", 0, std::nullopt},
      {"too few digits at the end", R"("\x4)", 0, std::nullopt},
      {"signs are no hex digits", R"("\x+1")", 0, std::nullopt},
      {"bad escape after a high surrogate", R"("\uD83D\uZZZZ")", 0, std::nullopt},
      {"backslash at the end of the text", R"("abc\)", 0, std::nullopt},
      {"the literal ends at the first unescaped quote", R"("a" "b")", 0, P{"a", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandRecording::quoted(c.text, c.at), c.literal);
  }
}

// ---- the literals of a field ----

struct LiteralsCase {
  const char* name;
  std::string field;
  std::string in;
  std::vector<std::string> literals;
};

const std::vector<LiteralsCase>& literalCases() {
  static const std::vector<LiteralsCase> cases = {
      {"bare name", "cmd", R"(cmd: "ls")", {"ls"}},
      {"both quote forms in order", "cmd", R"({"cmd": "a", 'cmd' : 'b'})", {"a", "b"}},
      {"mixed quote pair", "cmd", R"("cmd': "a")", {"a"}},
      {"backquoted value", "cmd", "cmd:`a`", {"a"}},
      {"white space and line breaks around the colon", "cmd", "cmd \n\t: \r\n 'a'", {"a"}},
      {"Unicode spaces around the colon", "cmd", "cmd\u3000:\u00A0'a'", {"a"}},
      {"a word letter before the name", "cmd", R"(xcmd: "a")", {}},
      {"an underscore before the name", "cmd", R"(_cmd: "a")", {}},
      {"a digit before the name", "cmd", R"(1cmd: "a")", {}},
      {"an accented letter before the name", "cmd", "\u00E9cmd: \"a\"", {}},
      {"a CJK letter before the name", "cmd", "\u65E5cmd: \"a\"", {}},
      {"punctuation before the name", "cmd", R"(.cmd: "a", (cmd: "b")", {"a", "b"}},
      {"a combining mark after a space is looked through", "cmd", " \u0301cmd: 'a'", {"a"}},
      {"a combining mark after a letter is looked through", "cmd", "e\u0301cmd: 'a'", {}},
      {"a format character after a letter is looked through", "cmd", "a\u200Bcmd: 'a'", {}},
      {"a joiner at the start is looked through", "cmd", "\u200Dcmd: 'a'", {"a"}},
      {"no colon", "cmd", R"(cmd = "a")", {}},
      {"quoted form starting right after an occurrence", "cmd", R"(cmd"cmd": 'a')", {"a"}},
      {"quoted form after a quoted occurrence", "cmd", R"("cmd"cmd": 'a')", {"a"}},
      {"longer name", "cmd", R"(cmdline: "a")", {}},
      {"no literal after a match", "cmd", R"(cmd: ls, cmd: "b")", {"b"}},
      {"the search goes on after the match, not after the literal",
       "cmd",
       R"(cmd: "cmd: 'inner'")",
       {"cmd: 'inner'", "inner"}},
      {"a match right after a match", "cmd", R"(cmd: cmd: "x")", {"x"}},
      {"unterminated literal", "cmd", R"(cmd: "a)", {}},
      {"escapes decoded", "cmd", R"(cmd: "a\tb\u0041")", {"a\tbA"}},
      {"name with pattern characters is literal", "a.b", R"(axb: "1", a.b: "2")", {"2"}},
      {"name starting with punctuation needs a word before it", "$x", R"($x: "1", a$x: "2", '$x': "3")", {"2", "3"}},
      {"empty name", "", R"(x: "1", "": "2", : "3")", {"1", "2"}},
      {"empty text", "cmd", "", {}},
  };
  return cases;
}

TEST(CommandRecording, LiteralsOfAField) {
  for (const auto& c : literalCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandRecording::literals(c.field, c.in), c.literals);
  }
}

// The scanner stands in for the pattern run by the regex engine: on small subjects both must find the
// same matches, so the literals read at each match's end are the same.
TEST(CommandRecording, LiteralsAgreeWithTheFieldPattern) {
  for (const auto& c : literalCases()) {
    SCOPED_TRACE(c.name);
    // The lookahead captures the rest of the subject, which places the end of each match.
    text::Regex pattern("(?:\\b\\Q" + c.field + "\\E|[\"']\\Q" + c.field + "\\E[\"'])\\s*:\\s*(?=([\\s\\S]*))");
    std::vector<std::string> expected;
    for (const auto& m : pattern.allMatches(c.in)) {
      ASSERT_TRUE(m.groups.at(1));
      size_t end = c.in.size() - m.groups[1]->size();
      if (auto literal = CommandRecording::quoted(c.in, end)) expected.push_back(literal->first);
    }
    EXPECT_EQ(CommandRecording::literals(c.field, c.in), expected);
  }
}

TEST(CommandRecording, LiteralsOfALongScriptAreAllFound) {
  // Megabytes of script: every value is found, in order.
  std::string script;
  const int count = 100'000;
  for (int k = 0; k < count; ++k) script += "await run({cmd: \"step " + std::to_string(k) + "\", note: 'x'});\n";
  auto values = CommandRecording::literals("cmd", script);
  ASSERT_EQ(values.size(), static_cast<size_t>(count));
  EXPECT_EQ(values.front(), "step 0");
  EXPECT_EQ(values[12'345], "step 12345");
  EXPECT_EQ(values.back(), "step 99999");
}

// ---- agent command output ----

struct PlainCase {
  const char* name;
  std::string text;
  std::string plain;
};

TEST(AgentCommand, PlainRemovesControlSequencesAndTrims) {
  const std::vector<PlainCase> cases = {
      {"colours", "\x1B[31mred\x1B[0m", "red"},
      {"parameters with ; and ?", "\x1B[?25l\x1B[1;32mok\x1B[?25h", "ok"},
      {"intermediate bytes", "a\x1B[2 qb", "ab"},
      {"an opening bracket is a final byte", "a\x1B[[b", "ab"},
      {"no parameters", "\x1B[Hx", "x"},
      {"parameter after an intermediate ends nothing", "\x1B[ 1m", "\x1B[ 1m"},
      {"delete is no final byte", "\x1B[1\x7Fx", "\x1B[1\x7Fx"},
      {"unterminated sequence stays", "x\x1B[31", "x\x1B[31"},
      {"escape alone stays", "x\x1B", "x\x1B"},
      {"other escapes stay", "\x1B]0;title\x07x", "\x1B]0;title\x07x"},
      {"a broken sequence before a whole one", "\x1B[1;2\x1B[0m", "\x1B[1;2"},
      {"escape before a sequence", "\x1B\x1B[0m", "\x1B"},
      {"trimmed after removal", "\x1B[0m  text \n\x1B[0m", "text"},
      {"white space and line breaks of Unicode", "\u00A0\n hi \u2028\t", "hi"},
      {"inner white space stays", " a \n b ", "a \n b"},
      {"empty", "", ""},
  };
  const text::Regex pattern("\\x1B\\[[0-9;?]*[ -/]*[@-~]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentCommand::plain(c.text), c.plain);
    EXPECT_EQ(AgentCommand::plain(c.text), text::trimWhitespaceAndNewlines(pattern.replaceAll(c.text, "")));
  }
}

}  // namespace
