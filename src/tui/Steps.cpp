// The steps an agent took in the open chat and the viewer that shows one: a command with its output
// and exit code, fetched from the service in a task, or a file change, diffed on the loop's thread
// (git waits a bounded time).
#include <algorithm>
#include <exception>
#include <filesystem>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "http/Target.hpp"
#include "tui/App.hpp"
#include "tui/Readers.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

constexpr double kTraceTimeout = 15;
constexpr size_t kMostOutputLines = 4000;
const char* const kNotKept = "Its output isn't kept for this step.";

using ViewerLines = std::vector<std::pair<std::string, RGB>>;

// The viewer's lines for a command step from the service's trace, or the fallback when there is none.
ViewerLines traceLines(const std::optional<std::string>& body, const Entry& step) {
  std::optional<json::Value> trace;
  if (body) trace = json::tryParse(*body);
  ViewerLines lines;
  if (!trace || !trace->is_object()) {
    lines.emplace_back("$ " + (step.detail.empty() ? step.text : step.detail), colour::lime);
    lines.emplace_back("", colour::secondary);
    lines.emplace_back(kNotKept, colour::secondary);
    return lines;
  }
  if (auto command = readers::string(*trace, "command"); command && !command->empty()) {
    lines.emplace_back("$ " + veskText::clean(*command), colour::lime);
    lines.emplace_back("", colour::secondary);
  }
  const std::string output = readers::string(*trace, "output").value_or("No output was captured.");
  std::string_view rest = output;
  for (size_t taken = 0; taken < kMostOutputLines; ++taken) {
    const size_t end = rest.find('\n');
    lines.emplace_back(veskText::clean(rest.substr(0, end)), colour::body);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (auto code = readers::wholeNumber(*trace, "exitCode")) {
    lines.emplace_back("", colour::secondary);
    lines.emplace_back("exit " + std::to_string(*code), *code == 0 ? colour::secondary : colour::red);
  }
  return lines;
}

}  // namespace

int App::viewerWidth() const { return std::max(20, width - 8); }

void App::openSteps() {
  if (!currentChat()) {
    toast("Open a chat first.");
    return;
  }
  if (recentSteps().empty()) {
    toast("No steps in this chat yet.");
    return;
  }
  stepPick = 0;
  overlay = Overlay::steps;
}

void App::openStep(const Entry& step) {
  auto chat = currentChat();
  if (!chat) return;
  const bool fileChange = step.tool == "edit" || step.tool == "write" || step.text.starts_with("Edit") ||
                          step.text.starts_with("Wrote") || step.text.starts_with("Created");
  if (fileChange && !step.files.empty()) {
    std::filesystem::path file = step.files.front();
    if (!file.is_absolute()) file = std::filesystem::path(chatFolder(*chat)) / file;
    showViewer("Change · " + veskText::lastComponent(file.string()),
               this->fileChange(file.lexically_normal().string()));
    return;
  }
  const std::string title = "Step · " + step.text;
  const unsigned long long generation = showViewer(title, {{"Loading…", colour::secondary}});
  const std::string path = "/v1/sessions/" + encodePathSegment(chat->agent) + "/" + encodePathSegment(chat->id) +
                           "/steps/" + std::to_string(step.n) + "/" + std::to_string(step.part);
  spawn(Tasks::Lane::action, [path, step, title, wrap = viewerWidth(), generation](const ServiceClient& c, State& s,
                                                                                   const CancelToken& cancel) {
    std::optional<std::string> body;
    try {
      body = c.request("GET", path, std::nullopt, kTraceTimeout, cancel);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {  // expected: any failure shows the step's own text and says so
    }
    auto lines = veskText::wrapLines(traceLines(body, step), wrap);
    std::lock_guard g(s.lock);
    // A viewer opened since (another step, the changes) is not overwritten by this late reply.
    if (s.viewerGeneration != generation) return;
    s.viewer = ViewerText{title, std::move(lines)};
  });
}

}  // namespace tarnwick::tui
