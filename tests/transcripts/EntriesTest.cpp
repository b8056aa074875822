// The rules behind the feed lines that whole transcripts exercise less directly: which texts the
// developer typed, queued prompt texts, local slash commands, and records that must never throw.
#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "transcripts/TranscriptLines.hpp"

namespace tarnwick {
namespace {

TEST(Entries, WhatTheDeveloperTyped) {
  struct Case {
    const char* text;
    bool typed;
  } cases[] = {
      {"fix the build", true},
      {"  Caveat: the messages below were generated", false},
      {"caveat the messages below", true},
      {"   \n\t ", false},
      {"", false},
      {"<command-name>/model</command-name>", false},
      {"<local-command-stdout>ok</local-command-stdout>", false},
      {"<system-reminder>x</system-reminder>", false},
      {"<environment_context>cwd</environment_context>", false},
      {"<user_instructions>be brief</user_instructions>", false},
      {"# AGENTS.md instructions", false},
      {"<permissions instructions>", false},
      {"<task-notification>done</task-notification>", false},
      {"[Request interrupted by user]", false},
      {"see <command-name> below", true},
      {"\u3000# AGENTS.md", false},  // ideographic space is white space too
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptLines::isPrompt(c.text), c.typed) << c.text;
}

TEST(Entries, QueuedPromptTexts) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
  } cases[] = {
      {R"("look at this [Image #1]")", "look at this"},
      {R"("[Image #12] and [Image #3]x")", "and x"},
      {R"("[Image #] stays")", "[Image #] stays"},
      {R"("[Image #\u0663] Arabic-Indic digits count")", "Arabic-Indic digits count"},
      {R"([{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":" two [Image #2]"}])", "one\n two"},
      {R"([{"type":"text","text":"one"},"two"])", std::nullopt},
      {R"([])", ""},
      {R"(7)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptLines::queuedText(json::parse(c.value)), c.text) << c.value;
}

TEST(Entries, LocalCommandRecords) {
  struct Case {
    const char* record;
    std::optional<std::vector<std::string>> lines;  // kind:text[:detail]
  } cases[] = {
      {R"({"type":"user","message":{"content":"<command-name>/model</command-name>\n<command-args> opus </command-args>"}})",
       std::vector<std::string>{"you:/model opus"}},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})",
       std::vector<std::string>{"you:/clear"}},
      {R"({"type":"system","subtype":"local_command","content":"<command-name>/exit</command-name>"})",
       std::vector<std::string>{}},
      {R"({"type":"user","message":{"content":"<command-name>/model"}})", std::nullopt},
      {R"({"type":"system","subtype":"local_command","content":"<local-command-stderr>\u001b[31mno such\u001b[0m</local-command-stderr>"})",
       std::vector<std::string>{"command:Result:no such"}},
      {R"({"type":"user","message":{"content":"<local-command-stdout>\u001b[1m\u001b[0m</local-command-stdout>"}})",
       std::vector<std::string>{}},
      {R"({"type":"user","isMeta":true,"message":{"content":"  ## Context Usage\n42%  "}})",
       std::vector<std::string>{"command:Context window:## Context Usage\n42%"}},
      {R"({"type":"user","message":{"content":"## Context Usage"}})", std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<command-name>/x</command-name>"}]}})",
       std::nullopt},
      {R"({"type":"assistant","message":{"content":"<command-name>/x</command-name>"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = transcriptLines::commandEntries(json::parse(c.record), 9, std::nullopt);
    std::optional<std::vector<std::string>> shown;
    if (got) {
      shown.emplace();
      for (const auto& e : *got) {
        EXPECT_EQ(e.n, 9);
        shown->push_back(std::string(json::enumName(e.kind)) + ":" + e.text + (e.detail ? ":" + *e.detail : ""));
      }
    }
    EXPECT_EQ(shown, c.lines) << c.record;
  }
}

TEST(Entries, ShapesNoAgentWritesGiveNoLinesAndNeverThrow) {
  const char* records[] = {
      "[]",
      "7",
      R"({"type":7,"message":[]})",
      R"({"type":"assistant","message":{"content":[1,2]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"yes"}]}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":7,"arguments":"{\"a\":"}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"text"}})",
      R"({"type":"attachment","attachment":{"type":"queued_command","origin":{"kind":"human"},"prompt":"<system-reminder>"}})",
  };
  for (Agent agent : {Agent::claude, Agent::codex, Agent::gemini}) {
    for (const char* r : records) {
      std::vector<FeedEntry> lines;
      EXPECT_NO_THROW(lines = transcriptLines::entries(agent, json::parse(r), 0)) << r;
      for (const auto& e : lines) EXPECT_NE(e.kind, FeedEntry::Kind::you) << r;
    }
  }
}

}  // namespace
}  // namespace tarnwick
