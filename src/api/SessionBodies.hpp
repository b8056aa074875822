#pragma once
// The bodies the chat action routes read, and the menu they answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "transcripts/AgentCommand.hpp"

namespace tarnwick::sessionBodies {

struct Hide {
  Agent agent = Agent::claude;
  std::string id;
  std::optional<bool> hidden;
  static constexpr auto jsonFields = json::fields(json::field("agent", &Hide::agent), json::field("id", &Hide::id),
                                                  json::field("hidden", &Hide::hidden));
};

// An image the phone stores for a later message.
struct Upload {
  std::string id;
  std::string mimeType;
  std::string data;
  static constexpr auto jsonFields = json::fields(
      json::field("id", &Upload::id), json::field("mimeType", &Upload::mimeType), json::field("data", &Upload::data));
};

// The body of a new chat.
struct New {
  Agent agent = Agent::claude;
  std::string folder;
  std::optional<std::string> model;
  std::string text;
  std::optional<std::vector<std::string>> imageIDs;
  std::optional<std::string> requestID;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> custom;
  static constexpr auto jsonFields = json::fields(
      json::field("agent", &New::agent), json::field("folder", &New::folder), json::field("model", &New::model),
      json::field("text", &New::text), json::field("imageIDs", &New::imageIDs),
      json::field("requestID", &New::requestID), json::field("mode", &New::mode), json::field("effort", &New::effort),
      json::field("custom", &New::custom));
};

// A message for a chat.
struct PromptBody {
  std::string text;
  std::optional<std::vector<std::string>> imageIDs;
  std::optional<std::string> requestID;
  std::optional<bool> fork;
  std::optional<std::string> mode, model, effort;
  std::optional<bool> side;
  static constexpr auto jsonFields =
      json::fields(json::field("text", &PromptBody::text), json::field("imageIDs", &PromptBody::imageIDs),
                   json::field("requestID", &PromptBody::requestID), json::field("fork", &PromptBody::fork),
                   json::field("mode", &PromptBody::mode), json::field("model", &PromptBody::model),
                   json::field("effort", &PromptBody::effort), json::field("side", &PromptBody::side));
};

// The option chosen in a numbered question and the text it showed.
struct Choice {
  int64_t option = 0;
  std::string label;
  static constexpr auto jsonFields =
      json::fields(json::field("option", &Choice::option), json::field("label", &Choice::label));
};

// A slash command to run: its name with the slash, and one of its options when it takes any.
struct Run {
  std::string name;
  std::optional<std::string> argument;
  static constexpr auto jsonFields =
      json::fields(json::field("name", &Run::name), json::field("argument", &Run::argument));
};

// The menu of a chat.
struct Listing {
  std::vector<AgentCommand> commands;
  static constexpr auto jsonFields = json::fields(json::field("commands", &Listing::commands));
};

}  // namespace tarnwick::sessionBodies
