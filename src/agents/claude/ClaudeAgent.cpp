#include "agents/claude/ClaudeAgent.hpp"

#include "base/Json.hpp"

namespace tarnwick {

const AgentKind::AccountRules* ClaudeAgent::accountRules() const {
  static const AccountRules rules{
      .accountName = "Claude account",
      .shortName = "Claude",
      .defaultFolder = ".claude",
      .createdItems = {},
      .sharedItems = {"projects", "settings.json", "CLAUDE.md", "commands", "agents", "skills", "plugins", "hooks",
                      "output-styles"},
      .logout = {"auth", "logout"},
      .check = {"auth", "status", "--json"},
      .login = "auth login",
      .status = "auth status --text",
      .statusLineLimits = true,
  };
  return &rules;
}

AgentKind::SignIn ClaudeAgent::signIn(int32_t, std::string_view output) const {
  SignIn out;
  auto value = json::tryParse(output);
  if (!value || !value->is_object()) return out;
  auto in = value->find("loggedIn");
  out.signedIn = in != value->end() && in->is_boolean() && in->get<bool>();
  if (auto e = value->find("email"); e != value->end() && e->is_string()) out.email = e->get<std::string>();
  if (auto p = value->find("subscriptionType"); p != value->end() && p->is_string()) out.plan = p->get<std::string>();
  return out;
}

}  // namespace tarnwick
