#pragma once
// A slash command a chat offers the phone (each agent's adapter lists its own), and the clean-up of
// an agent program's terminal output that their reports and the feed's local-command lines share.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick {

struct AgentCommand {
  // A chat command is typed into the chat; a report is answered by the service.
  enum class Kind { report, chat };

  std::string name;  // as typed, with its slash: the key a command is run by
  std::string title;
  std::string detail;
  Kind kind = Kind::report;
  // The only arguments the command takes; absent when it takes none.
  std::optional<std::vector<std::string>> options;

  static constexpr auto jsonFields =
      json::fields(json::field("name", &AgentCommand::name), json::field("title", &AgentCommand::title),
                   json::field("detail", &AgentCommand::detail), json::field("kind", &AgentCommand::kind),
                   json::field("options", &AgentCommand::options));
  bool operator==(const AgentCommand&) const = default;

  // The text without its terminal control sequences (ESC "[", parameters 0-9 ; ?, intermediates
  // space to "/", one final byte "@" to "~"), trimmed of white space and line breaks.
  static std::string plain(std::string_view text);
};

}  // namespace tarnwick

namespace tarnwick::json {
template <>
struct EnumNames<AgentCommand::Kind> {
  static constexpr std::array names{std::pair{AgentCommand::Kind::report, std::string_view("report")},
                                    std::pair{AgentCommand::Kind::chat, std::string_view("chat")}};
};
}  // namespace tarnwick::json
