// The glance: which Mac this is, whether a phone is paired, how many chats were active in the last
// day and which of the most recent ones work or wait for the developer. Everything is printed after
// the last request, so a glance that fails prints nothing.
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "base/FdIo.hpp"
#include "base/Text.hpp"
#include "cli/Everyday.hpp"
#include "cli/Report.hpp"
#include "core/Config.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::everyday {

namespace {

constexpr double kDay = 86400;
constexpr size_t kShown = 12;

bool phonePaired(const ServiceClient& client) {
  try {
    auto list = json::tryParse(client.request("GET", "/v1/phones", std::nullopt, 10));
    return list && list->is_array() && !list->empty();
  } catch (const std::exception&) {
    return false;
  }
}

// The computer's user-visible name: the pretty host name of the system's machine information, else the
// host name; "This Mac" when there is neither.
std::string hostName() { return Config::defaultName("/etc/machine-info", "This Mac"); }

std::string oneLine(std::string_view title) {
  std::string out(title);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace

void overview(const ServiceClient& client) {
  bool paired = phonePaired(client);
  std::vector<json::Value> chats = chatList(client);

  std::vector<const json::Value*> recent;
  for (const auto& chat : chats)
    if (SystemClock().now().secondsSince(date(chat)) < kDay) recent.push_back(&chat);

  std::vector<std::pair<std::string, std::string>> rows;
  size_t working = 0, waiting = 0;
  for (size_t i = 0; i < recent.size() && i < kShown; ++i) {
    const json::Value& chat = *recent[i];
    std::string marker = dim("\u25CB");
    std::string state = dim(text::fitColumns("idle", 10));
    if (fields::isTrue(chat, "working")) {
      if (auto page = feed(&chat, client)) {
        if (const json::Value* prompt = fields::objectOf(*page, "prompt")) {
          marker = yellow("\u25CF");
          state = yellow("needs you") + " \u00B7 \"" + std::string(fields::textOr(*prompt, "question")) + "\"";
          ++waiting;
        } else {
          marker = green("\u25CF");
          state = green(text::fitColumns("working", 10));
          ++working;
        }
      }
    }
    std::string line = text::fitColumns(names(fields::textOr(chat, "agent")), 8) + " " +
                       text::fitColumns(fields::textOr(chat, "project"), 18) + " " + state + "  " +
                       dim(text::fitColumns(oneLine(fields::textOr(chat, "title")), 40)) + "  " +
                       dim(ago(date(chat), SystemClock().now()));
    rows.emplace_back(std::move(marker), std::move(line));
  }

  std::string host = hostName();
  std::string header = host + " \u00B7 " + (paired ? "iPhone paired" : "no phone paired yet") + " \u00B7 " +
                       std::to_string(recent.size()) + " chats today \u00B7 " + std::to_string(working) +
                       " working \u00B7 " + std::to_string(waiting) + " need you";
  std::string out = dim(header) + "\n\n";
  for (const auto& [marker, line] : rows) out += "  " + marker + " " + line + "\n";
  if (rows.empty())
    out += "  No agent chats in the last day. Start one: tarnwick start claude \"\u2026\" --in <folder>\n";
  if (waiting > 0)
    out +=
        "\n" + dim("  answer: tarnwick answer <agent> <n>   \u00B7   see the choices: tarnwick answer <agent>") + "\n";
  // One write: the header's and the rows' bytes as they are (a line break is no part of a row).
  fdio::writeAll(STDOUT_FILENO, text::sanitizeUtf8(out));
}

}  // namespace tarnwick::everyday
