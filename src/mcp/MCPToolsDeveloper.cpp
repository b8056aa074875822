// The tools through which an agent reaches the developer in person: a question on the phone that
// waits for the answer, a notification in the inbox, and a command the developer runs as themselves.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <utility>

#include "base/Text.hpp"
#include "core/ItemLimits.hpp"
#include "core/ProjectName.hpp"
#include "mcp/MCP.hpp"

namespace tarnwick {

namespace {

constexpr double kDefaultMinutes = 30;
constexpr double kMaxTimeoutSeconds = 86400;
constexpr double kMaxMinutes = 1440;

bool blank(const std::string& s) { return text::trimWhitespaceAndNewlines(s).empty(); }

// Minutes as the developer reads them: no grouping, at most six decimals, none when whole.
std::string minutesText(double minutes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", minutes);
  std::string out = buffer;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

// A notification too long to be an inbox title: its first line (cut to kShortTitle characters) is
// the title, and the rest goes ahead of the details, so nothing the agent wrote is lost.
constexpr size_t kShortTitle = 200;
std::pair<std::string, std::optional<std::string>> splitLong(const std::string& message,
                                                             std::optional<std::string> details) {
  if (message.size() <= limits::kTitleBytes) return {message, std::move(details)};
  std::string trimmed = text::trimWhitespaceAndNewlines(message);
  std::string firstLine = text::trimWhitespaceAndNewlines(std::string_view(trimmed).substr(0, trimmed.find('\n')));
  // Cut in bytes first so a huge first line costs no segmentation; a sequence cut there is mended.
  std::string head = text::sanitizeUtf8(std::string_view(firstLine).substr(0, kShortTitle * 8));
  std::string title = text::trimWhitespaceAndNewlines(text::prefix(head, kShortTitle));
  std::string_view after = std::string_view(trimmed).starts_with(title) ? std::string_view(trimmed).substr(title.size())
                                                                        : std::string_view(trimmed);
  std::string rest = text::trimWhitespaceAndNewlines(after);
  if (title.size() < firstLine.size()) {
    title += "\u2026";
    rest = "\u2026" + rest;
  }
  if (details && !blank(*details)) rest += (rest.empty() ? "" : "\n\n") + *details;
  if (rest.empty()) return {std::move(title), std::nullopt};
  return {std::move(title), std::move(rest)};
}

std::string currentFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

MCPServer::Outcome MCPServer::developerTool(std::string_view name, const JSONValue& arguments, const From& from,
                                            const CancelToken& cancel) {
  const bool ask = name == "ask_developer";
  const std::string key = ask ? "question" : "message";
  const RPCError invalid{-32602, "Provide a nonempty " + key + " and valid arguments."};

  for (const auto& member : arguments.keys()) {
    bool allowed =
        ask ? (member == "question" || member == "options" || member == "details" || member == "timeout_minutes")
            : (member == "message" || member == "details");
    if (!allowed) return invalid;
  }
  auto title = arguments[key];
  if (!title || !title->string() || blank(*title->string())) return invalid;
  auto details = arguments["details"];
  if (details && !details->string()) return invalid;

  std::optional<std::vector<std::string>> options;
  if (auto given = arguments["options"]) {
    const RPCError badOptions{-32602, "Options must be an array of nonempty strings."};
    if (!given->isArray()) return badOptions;
    auto elements = given->elements();
    if (elements.empty()) return badOptions;
    options.emplace();
    for (const auto& e : elements) {
      if (!e.string() || blank(*e.string())) return badOptions;
      options->push_back(*e.string());
    }
  }

  double minutes = kDefaultMinutes;
  if (auto given = arguments["timeout_minutes"]) {
    auto n = given->number();
    if (!n || !std::isfinite(*n) || *n <= 0 || !std::isfinite(*n * 60))
      return RPCError{-32602, "Provide a positive timeout in minutes."};
    minutes = *n;
  }

  std::string heading = *title->string();
  std::optional<std::string> detail;
  if (details) detail = *details->string();
  if (!ask) std::tie(heading, detail) = splitLong(heading, std::move(detail));
  CreateRequest request = CreateRequest::make(std::move(heading), std::move(detail), std::move(options), from,
                                              std::min(minutes * 60, kMaxTimeoutSeconds));
  const char* phone = std::getenv("MIRROW_PHONE_PROMPT");
  if (phone && std::string_view(phone) == "1") request.delivery = "phone";

  std::optional<Item> created;
  try {
    created = client_.create(request, ask ? Item::Kind::ask : Item::Kind::notify, cancel);
    if (!ask) return text("Saved to Tarnwick Inbox.", false);
    Item item = client_.wait(*created, cancel);
    if (item.status == Item::Status::answered)
      return text("The developer answered: " + item.answer.value_or(""), false);
    return text("No answer within " + minutesText(std::min(minutes, kMaxMinutes)) + " minutes.", false);
  } catch (...) {
    if (created && ask) withdraw(*created, cancel);
    return text(failureText("The Tarnwick request failed. ", std::current_exception()), true);
  }
}

JSONValue MCPServer::runTool(const JSONValue& arguments, const From& from, const CancelToken& cancel) {
  auto command = arguments["command"];
  if (!command || !command->string() || blank(*command->string())) return text("Give the exact command to run.", true);

  double timeout = 1800;
  if (auto n = arguments["timeout_minutes"] ? arguments["timeout_minutes"]->number() : std::nullopt)
    timeout = *n <= 1 ? 60 : std::min(*n, kMaxMinutes) * 60;

  std::string cwd;
  if (auto given = arguments["cwd"]; given && given->string() && !given->string()->empty())
    cwd = *given->string();
  else
    cwd = currentFolder();
  std::optional<std::string> why;
  if (auto given = arguments["why"]; given && given->string()) why = *given->string();

  // The sender names the project the command runs in, not the server's own.
  From sender{from.agent, from.name, ProjectName::of(cwd), std::nullopt};
  const std::string_view sentence = "Tarnwick couldn't send it to the developer. ";
  if (!hooks_.runAsMe || !hooks_.describeRun) return text(failureText(sentence, nullptr), true);
  try {
    RunStatus status = hooks_.runAsMe(client_, *command->string(), why, cwd, sender, timeout, cancel);
    bool ok = status.state == RunStatus::State::finished && status.exitCode && *status.exitCode == 0;
    return text(hooks_.describeRun(status), !ok);
  } catch (...) {
    return text(failureText(sentence, std::current_exception()), true);
  }
}

}  // namespace tarnwick
