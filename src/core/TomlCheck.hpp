#pragma once
// A real TOML reader, used only to judge Codex's configuration: whether texts that the hookup edits
// line by line could still be loaded, whether a server is defined in a form the line edits cannot see
// (inline under [mcp_servers], or through dotted keys), and whether unattended chats may pre-approve
// the tools of a server Codex knows.
#include <optional>
#include <string_view>

namespace tarnwick::tomlCheck {

// Whether `text` is a TOML document.
bool parses(std::string_view text);
// Whether the document defines mcp_servers.<server> in any form; none when it is no TOML document.
std::optional<bool> definesServer(std::string_view text, std::string_view server);

}  // namespace tarnwick::tomlCheck
