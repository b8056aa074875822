// `start`: a new chat of an agent in a folder, with its first message.
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "cli/Everyday.hpp"
#include "cli/Report.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::everyday {

namespace {

// The folder the service gets: "~" forms expanded here, the rest as the other commands send folders.
std::string chosenFolder(const std::string& typed, const fs::path& home, const std::string& here) {
  return typed.starts_with("~") ? files::expandTilde(typed, home) : againstHere(typed, here);
}

std::string replaceAll(std::string text, const std::string& what, std::string_view with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

void start(const std::vector<std::string>& rest, const ServiceClient& client, const fs::path& home) {
  if (rest.empty() || (rest[0] != "claude" && rest[0] != "codex" && rest[0] != "cursor"))
    throw Problem("Usage: tarnwick start <claude|codex|cursor> \"what to do\" [--in <folder>] [--model <id>]");
  const std::string& agent = rest[0];
  const std::string here = fs::current_path().string();
  std::string folder = here;
  std::optional<std::string> model;
  std::vector<std::string> words;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--in" && i + 1 < rest.size()) {
      folder = chosenFolder(rest[++i], home, here);
    } else if (rest[i] == "--model" && i + 1 < rest.size()) {
      model = rest[++i];
    } else {
      words.push_back(rest[i]);
    }
  }
  std::string text = text::trimWhitespaceAndNewlines(text::join(words, " "));
  if (text.empty())
    throw Problem("Say what " + names(agent) + " should do: tarnwick start " + agent + " \"fix the login screen\"");

  json::Value body = {{"agent", agent}, {"folder", folder}, {"text", text}, {"requestID", text::upper(uuid::make())}};
  if (model) body["model"] = *model;
  std::string answer = client.request("POST", "/v1/sessions", json::encode(body), 60);
  std::string id;
  if (auto parsed = json::tryParse(answer); parsed && parsed->is_object())
    if (const std::string* s = fields::textOf(*parsed, "sessionID")) id = *s;

  report::out("Started " + names(agent) + " in " + replaceAll(folder, home.string(), "~") +
              ". It's on your phone too.");
  if (!id.empty()) report::out(dim("chat " + id));
}

}  // namespace tarnwick::everyday
