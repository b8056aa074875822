#include "agents/codex/CodexAgent.hpp"

#include "base/Text.hpp"

namespace tarnwick {

const AgentKind::AccountRules* CodexAgent::accountRules() const {
  static const AccountRules rules{
      .accountName = "Codex account",
      .shortName = "Codex",
      .defaultFolder = ".codex",
      // Made first, so every account's chats land in the one sessions folder even before Codex wrote any.
      .createdItems = {"sessions"},
      .sharedItems = {"sessions", "archived_sessions", "config.toml", "AGENTS.md", "prompts", "rules", "skills"},
      .logout = {"logout"},
      .check = {"login", "status"},
      .login = "login",
      .status = "login status",
      .statusLineLimits = false,
  };
  return &rules;
}

AgentKind::SignIn CodexAgent::signIn(int32_t status, std::string_view output) const {
  SignIn out;
  std::string said = text::lower(text::sanitizeUtf8(output));
  out.signedIn =
      status == 0 && said.find("logged in") != std::string::npos && said.find("not logged in") == std::string::npos;
  if (said.find("chatgpt") != std::string::npos) {
    out.plan = "ChatGPT";
  } else if (said.find("api key") != std::string::npos) {
    out.plan = "API key";
  }
  return out;
}

}  // namespace tarnwick
