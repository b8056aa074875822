// `session`: one page of one chat, exactly as the service serves it.
#include "base/Text.hpp"
#include "cli/Everyday.hpp"
#include "cli/Report.hpp"

namespace tarnwick::everyday {

void readSession(const std::vector<std::string>& rest, const ServiceClient& client) {
  static const text::Regex kId("^[A-Za-z0-9-]{8,80}\\z");
  const bool agentOk = !rest.empty() && (rest[0] == "claude" || rest[0] == "codex" || rest[0] == "cursor");
  if (rest.size() < 2 || !agentOk || !kId.search(rest[1]))
    throw Problem("Usage: tarnwick session <claude|codex|cursor> <id> [--before <offset>] [--json]");
  const Problem badOption("Expected --json or --before <offset>.");
  std::string query;
  bool before = false;
  for (size_t i = 2; i < rest.size(); ++i) {
    if (rest[i] == "--json") continue;
    if (rest[i] != "--before" || before || i + 1 == rest.size()) throw badOption;
    auto offset = wholeNumber(rest[++i]);
    if (!offset || *offset < 0) throw badOption;
    query = "?before=" + std::to_string(*offset);
    before = true;
  }
  report::out(client.request("GET", "/v1/sessions/" + rest[0] + "/" + rest[1] + query, std::nullopt, 20));
}

}  // namespace tarnwick::everyday
