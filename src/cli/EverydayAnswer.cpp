// `answer` and `stop`: the numbered question an agent's working chat waits on, a choice among its
// options, and stopping a working chat's turn.
#include "cli/Everyday.hpp"
#include "cli/Report.hpp"
#include "setup/OwnerPrompt.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::everyday {

namespace {

std::optional<int64_t> optionNumber(const json::Value& option) {
  const json::Value* n = fields::member(option, "n");
  if (!n) return std::nullopt;
  if (n->is_number_integer()) return n->get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::pair<json::Value, std::optional<json::Value>> chat(const std::string& agent, const ServiceClient& client,
                                                        bool needingAnswer) {
  std::vector<json::Value> chats = chatList(client);
  std::vector<const json::Value*> candidates;
  for (const auto& c : chats)
    if (fields::textIs(c, "agent", agent) && fields::isTrue(c, "working")) candidates.push_back(&c);
  const Problem none(names(agent) +
                     (needingAnswer ? " isn't asking anything right now." : " isn't working on anything right now."));
  if (candidates.empty()) throw none;
  if (!needingAnswer) return {*candidates[0], feed(candidates[0], client)};
  for (const json::Value* c : candidates) {
    auto page = feed(c, client);
    if (page && page->contains("prompt")) return {*c, std::move(page)};
  }
  throw none;
}

void answer(const std::vector<std::string>& rest, const ServiceClient& client) {
  if (rest.empty()) throw Problem("Usage: tarnwick answer <agent> [<n>]");
  const std::string& agent = rest[0];
  auto [found, page] = chat(agent, client, true);
  const json::Value* prompt = page ? fields::objectOf(*page, "prompt") : nullptr;
  const json::Value* options = prompt ? fields::member(*prompt, "options") : nullptr;
  if (!options || !fields::isListOfObjects(options)) return;
  const std::string id(fields::textOr(found, "id"));

  std::optional<int64_t> chosen = rest.size() >= 2 ? wholeNumber(rest[1]) : std::nullopt;
  if (chosen) {
    const json::Value* option = nullptr;
    for (const auto& o : *options)
      if (optionNumber(o) == chosen) {
        option = &o;
        break;
      }
    const std::string* label = option ? fields::textOf(*option, "label") : nullptr;
    if (!label)
      throw Problem("There's no option " + std::to_string(*chosen) + ". Choose 1 to " +
                    std::to_string(options->size()) + ".");
    json::Value body = {{"option", *chosen}, {"label", *label}};
    // An allowing choice makes the service ask the owner, through an agent on this terminal.
    auto ownerAgent = ownerPrompt::around(client.config().port);
    // The owner may take a while to type a password; the agent goes with the request.
    const double limit = ownerAgent ? ServiceClient::kLongTimeout : 20;
    try {
      client.request("POST", "/v1/sessions/" + agent + "/" + id + "/choose", json::encode(body), limit);
    } catch (const ClientError& e) {
      refused(e, "That question changed on screen. Run tarnwick answer " + agent + " to see it again.");
    }
    report::out("Answered " + names(agent) + ": " + std::to_string(*chosen) + ". " + *label);
    return;
  }

  std::string out = names(agent) + " \u00B7 " + std::string(fields::textOr(found, "project")) +
                    " asks: " + std::string(fields::textOr(*prompt, "question")) + "\n";
  if (const std::string* context = fields::textOf(*prompt, "context")) out += "  " + dim(*context) + "\n";
  for (const auto& o : *options)
    out += "  " + std::to_string(optionNumber(o).value_or(0)) + ". " + std::string(fields::textOr(o, "label")) + "\n";
  out += dim("answer with: tarnwick answer " + agent + " <n>");
  report::out(out);
}

void stop(const std::vector<std::string>& rest, const ServiceClient& client) {
  if (rest.empty()) throw Problem("Usage: tarnwick stop <agent>");
  const std::string& agent = rest[0];
  auto found = chat(agent, client, false).first;
  const std::string id(fields::textOr(found, "id"));
  try {
    client.request("POST", "/v1/sessions/" + agent + "/" + id + "/stop", std::nullopt, 20);
  } catch (const ClientError& e) {
    refused(e, names(agent) + " is running in a window Tarnwick doesn't hold. Stop it there (Esc).");
  }
  report::out("Stopped " + names(agent) + " in " + std::string(fields::textOr(found, "project")) + ".");
}

}  // namespace tarnwick::everyday
