#include "core/TomlCheck.hpp"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace tarnwick::tomlCheck {

bool parses(std::string_view text) { return static_cast<bool>(toml::parse(text)); }

std::optional<bool> definesServer(std::string_view text, std::string_view server) {
  toml::parse_result document = toml::parse(text);
  if (!document) return std::nullopt;
  const toml::table* servers = document.table()["mcp_servers"].as_table();
  return servers && servers->contains(server);
}

}  // namespace tarnwick::tomlCheck
