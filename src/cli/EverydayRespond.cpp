// `respond`: answers a waiting inbox request by its id.
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "cli/Everyday.hpp"
#include "cli/Report.hpp"
#include "setup/OwnerPrompt.hpp"

namespace tarnwick::everyday {

void respond(const std::vector<std::string>& rest, const ServiceClient& client) {
  if (rest.size() < 2 || !uuid::isValid(rest[0])) throw Problem("Usage: tarnwick respond <request-id> <answer>");
  std::vector<std::string> words(rest.begin() + 1, rest.end());
  std::string answer = text::trimWhitespaceAndNewlines(text::join(words, " "));
  if (answer.empty()) throw Problem("Answer cannot be empty.");
  json::Value body = {{"answer", answer}};
  // The store keeps ids in lower case and compares them exactly.
  std::string id = text::asciiLower(rest[0]);
  // An allowing answer makes the service ask the owner, through an agent on this terminal.
  auto ownerAgent = ownerPrompt::around(client.config().port);
  report::out(client.request("POST", "/v1/items/" + id + "/answer", json::encode(body), 130));
}

}  // namespace tarnwick::everyday
