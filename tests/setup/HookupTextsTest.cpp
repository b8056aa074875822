// The text edits of Codex's TOML file and of marked blocks, the documents written for the agents and
// the small rules the entries are made with: tables of cases.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/Errors.hpp"
#include "core/TomlCheck.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/AgentDocuments.hpp"

namespace tarnwick {
namespace {

const std::string kUnfinished = "Codex's TOML has an unfinished value. No files were changed.";
const std::string kEndOnly = "The Tarnwick instructions have incomplete markers. No files were changed.";
const std::string kFixThem =
    "The Tarnwick instructions have incomplete markers. Fix them before connecting or disconnecting.";

// The answer of an edit, or its refusal, as one text.
template <class F>
std::string outcome(F f) {
  try {
    return f();
  } catch (const IntegrationError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(HookupTexts, TomlWithoutRemovesOnlyTheServersTables) {
  struct C {
    const char* name;
    std::string text;
    std::string server;
    std::string kept;  // or "refused: …"
    bool found;
  };
  std::vector<C> cases{
      {"table, env sub-table, then the developer's",
       "model = \"o3\"\n[mcp_servers.tarnwick]\ncommand = \"/a\"\n[mcp_servers.tarnwick.env]\nK = \"v\"\n"
       "[mcp_servers.other]\ncommand = \"/o\"\n",
       "tarnwick", "model = \"o3\"\n[mcp_servers.other]\ncommand = \"/o\"\n", true},
      {"quoted keys, spaces round the dot and in the brackets, a comment",
       "[ \"mcp_servers\" . 'tarnwick' ] # ours\nx = 1\n[other]\ny = 2", "tarnwick", "[other]\ny = 2", true},
      {"double-quoted server", "[mcp_servers.\"mirrow\"]\nx = 1\n", "mirrow", "", true},
      {"another server whose name starts the same", "[mcp_servers.tarnwick2]\nx = 1\n", "tarnwick",
       "[mcp_servers.tarnwick2]\nx = 1\n", false},
      {"a header-like line inside a multi-line string",
       "a = \"\"\"\n[mcp_servers.tarnwick]\n\"\"\"\n[mcp_servers.tarnwick]\nb = 1\n", "tarnwick",
       "a = \"\"\"\n[mcp_servers.tarnwick]\n\"\"\"\n", true},
      {"a literal multi-line string", "a = '''\n[x]\n'''\n[mcp_servers.tarnwick]\n", "tarnwick", "a = '''\n[x]\n'''\n",
       true},
      {"an array over several lines is kept whole",
       "[mcp_servers.tarnwick]\nargs = [\n  \"mcp\",\n]\n[keep]\nlist = [\n[1],\n[2],\n]\n", "tarnwick",
       "[keep]\nlist = [\n[1],\n[2],\n]\n", true},
      {"CRLF lines keep their ends", "a = 1\r\n[mcp_servers.tarnwick]\r\nx = 1\r\n[b]\r\nc = 2\r\n", "tarnwick",
       "a = 1\r\n[b]\r\nc = 2\r\n", true},
      {"an escaped quote inside a string", "a = \"x\\\"[\"\n[mcp_servers.tarnwick]\n", "tarnwick", "a = \"x\\\"[\"\n",
       true},
      {"a bracket in a comment counts for nothing", "a = 1 # [\n[mcp_servers.tarnwick]\n", "tarnwick", "a = 1 # [\n",
       true},
      {"lines that only look like headers go with the table",
       "[mcp_servers.tarnwick]\n[x] y = 1\n[]\n[[a]] # c\r\nb = 2\n", "tarnwick", "[[a]] # c\r\nb = 2\n", true},
      {"a header with other letters ends the table", "[mcp_servers.tarnwick]\nx = 1\n[caf\xc3\xa9] # \xc3\xbc\ny = 2",
       "tarnwick", "[caf\xc3\xa9] # \xc3\xbc\ny = 2", true},
      {"a tab before the comment", "[mcp_servers.tarnwick]\n[t]\t# c\nz = 1", "tarnwick", "[t]\t# c\nz = 1", true},
      {"nothing to remove", "a = 1", "tarnwick", "a = 1", false},
      {"an empty text", "", "tarnwick", "", false},
      {"an unclosed triple-quoted string", "a = \"\"\"\nopen\n[mcp_servers.tarnwick]\n", "tarnwick",
       "refused: " + kUnfinished, false},
      {"an unbalanced bracket far from the table", "[mcp_servers.tarnwick]\nx = 1\n[other]\ny = [1, 2\n", "tarnwick",
       "refused: " + kUnfinished, false},
      {"inline under [mcp_servers] is not a table", "[mcp_servers]\ntarnwick = { command = \"/a\" }\n", "tarnwick",
       "[mcp_servers]\ntarnwick = { command = \"/a\" }\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    std::string kept = outcome([&] {
      auto [text, f] = AgentConnector::tomlWithout(c.text, c.server);
      found = f;
      return text;
    });
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(found, c.found);
  }
}

TEST(HookupTexts, TomlCheckSeesServersTheLineEditsCannot) {
  struct C {
    const char* text;
    std::optional<bool> defines;
  };
  for (const auto& c : std::vector<C>{{"[mcp_servers]\ntarnwick = { command = \"/a\" }\n", true},
                                      {"mcp_servers.tarnwick.command = \"/a\"\n", true},
                                      {"mcp_servers = { tarnwick = { command = \"/a\" } }\n", true},
                                      {"[mcp_servers.tarnwick]\ncommand = \"/a\"\n", true},
                                      {"[mcp_servers.other]\ncommand = \"/a\"\n", false},
                                      {"a = [1,\n", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tomlCheck::definesServer(c.text, "tarnwick"), c.defines);
  }
}

TEST(HookupTexts, MarkedBlocks) {
  const std::string s = "<!-- mirrow:start -->", e = "<!-- mirrow:end -->";
  struct C {
    const char* name;
    std::string text;
    std::string result;
    bool found;
  };
  std::vector<C> cases{
      {"two complete blocks", "a\n" + s + "\nx\n" + e + "\nb\n" + s + "y" + e + "c", "a\nb\nc", true},
      {"the line feed before the marker stays", "a\n" + s + "x" + e, "a\n", true},
      {"no markers", "plain\n", "plain\n", false},
      {"an end marker alone", "a\n" + e + "\n", "refused: " + kEndOnly, false},
      {"an end before the first start", e + "\n" + s + "x" + e, "refused: " + kEndOnly, false},
      {"a start without an end", "a\n" + s + "\nx", "refused: " + kFixThem, false},
      {"two starts before one end", s + s + e, "refused: " + kFixThem, false},
      {"a marker formed across a cut is removed as well", "<!-- mir" + s + e + "row:start -->x" + e + "y", "y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    std::string result = outcome([&] {
      auto [text, f] = AgentConnector::withoutMarkedBlock(c.text, s, e);
      found = f;
      return text;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(found, c.found);
  }
}

TEST(HookupTexts, ActionsBlockIsPutInPlace) {
  const std::string block(agentDocuments::actionsBlock());
  const std::string s = "<!-- mirrow-actions:start -->", e = "<!-- mirrow-actions:end -->";
  struct C {
    const char* name;
    std::string text;
    std::string result;
  };
  std::vector<C> cases{
      {"empty", "", block + "\n"},
      {"no final line feed", "notes", "notes\n" + block + "\n"},
      {"a final line feed", "notes\n", "notes\n" + block + "\n"},
      {"an old block is replaced in place", "a\n" + s + "\nold\n" + e + "\nafter\n", "a\n" + block + "\nafter\n"},
      {"incomplete markers are refused", "a\n" + s + "\n", "refused: " + kFixThem},
      {"an end alone is refused", "a\n" + e + "\n", "refused: " + kEndOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome([&] { return AgentConnector::withActionsBlock(c.text); }), c.result);
  }
}

TEST(HookupTexts, SameTextIgnoresOnlyTrailingLineFeeds) {
  struct C {
    std::string bytes;
    std::string text;
    bool same;
  };
  for (const auto& c : std::vector<C>{{"a\n\n\n", "a", true},
                                      {"a", "a\n", true},
                                      {"\n\n", "", true},
                                      {"a ", "a", false},
                                      {"a\r\n", "a", false},
                                      {"a\r\n", "a\r", true},
                                      {"\n a", " a", false}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(AgentConnector::sameText(c.bytes, c.text), c.same);
  }
  EXPECT_TRUE(AgentConnector::sameText(std::string("caf\xff"), "caf\xef\xbf\xbd"));
}

TEST(HookupTexts, ShellQuote) {
  struct C {
    std::string path;
    std::string quoted;
  };
  for (const auto& c : std::vector<C>{{"/usr/local/bin/tarnwick", "/usr/local/bin/tarnwick"},
                                      {"", ""},
                                      {"/a_b-c.d/e", "/a_b-c.d/e"},
                                      {"/My Apps/tarnwick", "'/My Apps/tarnwick'"},
                                      {"/it's/t", "'/it'\\''s/t'"},
                                      {"/caf\xc3\xa9/t", "'/caf\xc3\xa9/t'"},
                                      {"/a$b", "'/a$b'"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AgentConnector::shellQuote(c.path), c.quoted);
  }
}

TEST(HookupTexts, EntriesNameTheProgram) {
  EXPECT_EQ(AgentConnector::tomlServer("/opt/t \"x\"/tarnwick"),
            "[mcp_servers.tarnwick]\ncommand = \"/opt/t \\\"x\\\"/tarnwick\"\nargs = [\"mcp\"]\n"
            "tool_timeout_sec = 100800\n");
  EXPECT_TRUE(tomlCheck::parses(AgentConnector::tomlServer("/a\\b\x01/tarnwick")));
  EXPECT_EQ(
      json::encode(AgentConnector::hook("ask", "/a b/t")),
      R"({"hooks":[{"command":"'\/a b\/t' hook claude ask","timeout":1560,"type":"command"}],"matcher":"AskUserQuestion"})");
  EXPECT_EQ(json::encode(AgentConnector::hook("stop", "/t")),
            R"({"hooks":[{"command":"\/t hook claude stop","type":"command"}],"matcher":""})");
  EXPECT_EQ(json::encode(AgentConnector::statusLine("/t")), R"({"command":"\/t statusline claude","type":"command"})");
  EXPECT_EQ(AgentConnector::json({{"b", "/x"}, {"a", 1}}), "{\n  \"a\": 1,\n  \"b\": \"/x\"\n}\n");
}

TEST(HookupTexts, DocumentsHaveTheirFormAndNames) {
  struct C {
    std::string_view text;
    std::vector<std::string> pieces;  // in order
  };
  std::vector<C> cases{
      {agentDocuments::claudeSkill(),
       {"---\nname: tarnwick\ndescription: Reach the developer on their phone through Tarnwick when they may be away "
        "from the computer.",
        "(MCP server \"tarnwick\"), or the `tarnwick` command.\n---\n\n# Tarnwick: reach the developer on their "
        "phone\n",
        "\n## When to ask (`ask_developer`)\n",
        "2–3 `options`",
        "\n## When to tell (`notify_developer`)\n",
        "\"Done: Team built · 629 tests pass\"",
        "\n## When only they can run it (`run_as_developer`)\n",
        "If they decline, don't run it another way. Never use it to get around a refusal or a safety rule.",
        "\n## While you wait\n",
        "\n## What else Tarnwick does (so you know what the developer sees)\n",
        "`~/.tarnwick/page-notes/…/notes.md`",
        "`tarnwick publish App.ipa --name … --bundle-id … --version … --notes \"…\"`",
        "`[Tarnwick]`",
        "`list_agents`",
        "`wait_for_agent`",
        "`vesk_*`",
        "\"Check my work\" / \"Ask it to test\"",
        "\n## Without MCP\n",
        "`tarnwick ask \"Deploy build 25 to test?\" --options \"Deploy,Not yet\" --detail \"629 tests pass\" --from "
        "claude`",
        "`tarnwick notify \"Tests passed\" --from claude`",
        "`tarnwick run \"xcrun notarytool store-credentials …\" --why \"Needs your Keychain\" --from claude`"}},
      {agentDocuments::actionsSkill(),
       {"---\nname: tarnwick-actions\ndescription: Set up Tarnwick phone shortcuts when requested,",
        "\n---\n\n# Set up a Tarnwick action for the user\n", "\n## When an action helps\n",
        "**Actions → How Actions work**", "\n## Find the command\n", "\n## Save without losing other actions\n",
        "`/Applications/Tarnwick.app/Contents/Resources/tarnwick`",
        "1. Read the current JSON array with `tarnwick actions`", "`tarnwick save-actions`",
        "\"id\": \"project-tests\"", "\"executable\": \"/usr/bin/env\"", "\"arguments\": [\"npm\", \"test\"]",
        "\"confirm\": false", "`/bin/zsh`", "`confirm: true`", "**Tarnwick → Actions**",
        "\n## Finish in the user's words\n"}},
      {agentDocuments::sitesSkill(),
       {"---\nname: tarnwick-sites\ndescription: Make a project's development preview usable from the user's phone in "
        "Tarnwick Mac → Sites,",
        "\n---\n\n# Project previews in Tarnwick\n",
        "Do not enable a\npublic tunnel, reset Tailscale Serve, change Pellmark's port, or expose a service publicly "
        "as "
        "a shortcut.",
        "read `tarnwick sites`", "`tarnwick save-sites`", "\"id\": \"project-preview\"", ":5173\"",
        "**Tarnwick → Mac → Sites**", "not proof of remote connectivity.\n",
        "\n## Preview tools (test helpers for the running site)\n", "`.tarnwick/tools.json`", "\"Recorded flows\"",
        "\"login-owner\"", "\"npm run seed -- --appointments {{count}}\"", "\"How many appointments?\"",
        "\"npm run seed -- --reset\"", "\"/calendar?day=tomorrow\"", "\"site\": \"127.0.0.1:5173\""}},
      {agentDocuments::actionsBlock(),
       {"<!-- mirrow-actions:start -->\n## Tarnwick Actions: set up phone buttons for the user\n",
        "`~/.claude/skills/tarnwick-actions/SKILL.md`, `~/.codex/skills/tarnwick-actions/SKILL.md`, "
        "`~/.cursor/skills/tarnwick-actions/SKILL.md`, or `~/.gemini/skills/tarnwick-actions/SKILL.md`",
        "Tarnwick → Actions.", "`tarnwick sites` / `tarnwick save-sites`",
        "Tarnwick → Mac → Sites.\n<!-- mirrow-actions:end -->"}},
      {agentDocuments::codexBlock(),
       {"<!-- mirrow:start -->\n## Tarnwick: reach the developer on Mac or phone\n",
        "Tarnwick chooses the Mac or phone from the developer's activity; the agent does not choose a device.",
        "`tarnwick ask \"Your question\" --from codex`", "`tarnwick notify \"Task finished\" --from codex`",
        "`tarnwick run \"command\" --why \"reason\" --from codex`", "`tarnwick publish`", "[Tarnwick]",
        "\n<!-- mirrow:end -->"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    size_t at = 0;
    for (const auto& piece : c.pieces) {
      size_t found = c.text.find(piece, at);
      EXPECT_NE(found, std::string_view::npos) << piece;
      if (found != std::string_view::npos) at = found + piece.size();
    }
    EXPECT_EQ(c.text.find("/home/"), std::string_view::npos);
  }
  // Skills end with exactly one line feed, blocks with their end marker.
  for (auto skill : {agentDocuments::claudeSkill(), agentDocuments::actionsSkill(), agentDocuments::sitesSkill()}) {
    EXPECT_TRUE(skill.ends_with("\n"));
    EXPECT_FALSE(skill.ends_with("\n\n"));
  }
  // The blocks' paragraphs are one line each.
  EXPECT_EQ(std::count(agentDocuments::actionsBlock().begin(), agentDocuments::actionsBlock().end(), '\n'), 6);
  EXPECT_EQ(std::count(agentDocuments::codexBlock().begin(), agentDocuments::codexBlock().end(), '\n'), 6);
}

TEST(HookupTexts, EarlierTextsAreTheProgramsAndEditedOnesAreNot) {
  auto actions = agentDocuments::knownActionsSkills();
  auto sites = agentDocuments::knownSitesSkills();
  ASSERT_EQ(actions.size(), 3u);
  ASSERT_EQ(sites.size(), 5u);
  // The derivations really differ from each other and follow their edits.
  EXPECT_NE(actions[1].find("name: mirrow-actions\n"), std::string::npos);
  EXPECT_EQ(actions[1].find("arnwick"), std::string::npos);
  EXPECT_NE(actions[2].find("description: Create or update saved Mirrow Actions when"), std::string::npos);
  EXPECT_EQ(actions[2].find("## When an action helps"), std::string::npos);
  EXPECT_NE(actions[2].find("for the user\n\nTurn a request"), std::string::npos);
  EXPECT_NE(actions[2].find("or JSON.\n\n## Find the command\n"), std::string::npos);
  EXPECT_EQ(sites[1].find("`path` of the page"), std::string::npos);
  EXPECT_NE(sites[1].find("(read the code for selectors).\n- `command`"), std::string::npos);
  EXPECT_NE(sites[2].find("(merge with what's there, keep ids stable):\n"), std::string::npos);
  EXPECT_TRUE(sites[3].ends_with("not proof of remote connectivity.\n"));
  EXPECT_EQ(sites[3].find("## Preview tools"), std::string::npos);
  EXPECT_NE(sites[4].find("name: mirrow-sites"), std::string::npos);
  EXPECT_NE(sites[4].find("read `tarnwick sites`, merge"), std::string::npos);
  EXPECT_NE(sites[4].find("pipe the encoded array to `mirrow save-sites`"), std::string::npos);

  for (const auto& known : actions) {
    EXPECT_TRUE(AgentConnector::isOwnedActionsSkill(known));
    EXPECT_TRUE(AgentConnector::isOwnedActionsSkill(known + "\n\n"));
    EXPECT_FALSE(AgentConnector::isOwnedActionsSkill(known + "My own line.\n"));
    EXPECT_FALSE(AgentConnector::isOwnedSitesSkill(known));
  }
  for (const auto& known : sites) {
    EXPECT_TRUE(AgentConnector::isOwnedSitesSkill(known));
    EXPECT_FALSE(AgentConnector::isOwnedSitesSkill(known + "One more sentence of mine.\n"));
  }
  EXPECT_FALSE(AgentConnector::isOwnedActionsSkill(std::nullopt));

  const std::string claude(agentDocuments::claudeSkill());
  std::string earlierClaude = agentDocuments::earlierNaming(claude);
  struct C {
    std::optional<std::string> bytes;
    bool owned;
  };
  for (const auto& c : std::vector<C>{{claude, true},
                                      {earlierClaude, true},
                                      {claude + "\nMy own notes.\n", true},
                                      {"---\nname: tarnwick\n", false},
                                      {"# Tarnwick: reach the developer on their phone\n", false},
                                      {std::nullopt, false}}) {
    EXPECT_EQ(AgentConnector::isOwnedClaudeSkill(c.bytes), c.owned) << c.bytes.value_or("(none)").substr(0, 30);
  }
}

}  // namespace
}  // namespace tarnwick
