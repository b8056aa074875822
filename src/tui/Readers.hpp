#pragma once
// Lenient readers of the service's answers: every field is taken only when its value has the expected
// kind, else it takes its default, so no answer can make a record fail. Every text from the service
// passes veskText::clean before it reaches the screen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "tui/Records.hpp"

namespace tarnwick::tui::readers {

// The kinds, each nothing when the value is missing or of another kind.
std::optional<std::string> string(const json::Value& object, std::string_view key);
std::optional<int> wholeNumber(const json::Value& object, std::string_view key);
// A 64-bit whole number, such as a record's offset in a transcript (negative in a forked chat).
std::optional<int64_t> offset(const json::Value& object, std::string_view key);
std::optional<double> number(const json::Value& object, std::string_view key);
std::optional<bool> boolean(const json::Value& object, std::string_view key);
// Every element a string (an empty array counts).
std::optional<std::vector<std::string>> strings(const json::Value& object, std::string_view key);
// Every element an object (an empty array counts); the elements themselves.
std::optional<std::vector<const json::Value*>> objects(const json::Value& value);
std::optional<std::vector<const json::Value*>> objects(const json::Value& object, std::string_view key);
// An internet date-time with whole seconds and a zone; fractions count as missing.
std::optional<Date> time(const json::Value& object, std::string_view key);

Chat chat(const json::Value& object);
Ask ask(const json::Value& item);
// Whether an inbox item is a waiting question.
bool isWaitingAsk(const json::Value& item);
Team team(const json::Value& object);
// Nothing when the agent has no window.
std::optional<Meter> meter(const json::Value& agent);
TeamRun teamRun(const json::Value& object);
Entry entry(const json::Value& object);
// Nothing when `prompt` is no object.
std::optional<ScreenPrompt> prompt(const json::Value* prompt);

// Body parsers of each request: nothing when the body is no JSON or not of the expected shape.
std::optional<std::vector<Chat>> chatList(std::string_view body);
std::optional<std::vector<Ask>> questions(std::string_view body);
// The first five runs of a bare list or of {"runs": [...]}.
std::optional<std::vector<Team>> teamRows(std::string_view body);
std::optional<std::vector<Meter>> meters(std::string_view body);
std::optional<std::string> presenceMode(std::string_view body);

struct Feed {
  std::vector<Entry> entries;
  std::string streaming;
  std::optional<ScreenPrompt> prompt;
  std::optional<bool> sending;  // the "sending" boolean when there was one
};
std::optional<Feed> feed(std::string_view body);

// Stable, newest first; chats without a readable time (the distant past) last.
void sortChats(std::vector<Chat>& chats);

}  // namespace tarnwick::tui::readers
