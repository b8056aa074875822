#pragma once
// The everyday commands a developer types at the Mac (the glance, reading, answering, starting and
// stopping chats, local statistics, …): the set of their words, the dispatcher that runs one and
// reports every failure in one place with status 1, and the small pieces the commands share. Each
// command with an operation of its own lives in its own EverydayX.cpp.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "client/ServiceClient.hpp"

namespace tarnwick::everyday {

namespace fs = std::filesystem;

// A failure whose message the developer sees word for word.
struct Problem : std::runtime_error {
  explicit Problem(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr std::string_view kNotRunning =
    "Tarnwick isn't running on this Mac. Open the Tarnwick app, then try again.";
inline constexpr std::string_view kNotConfirmed = "The Mac's owner didn't confirm that, so nothing was sent.";

// "tui", "glance", "start", "answer", "stop", "stats", "sessions", "session", "requests", "respond",
// "presence"; exact match.
bool isCommand(std::string_view word);

// Runs the everyday command in `args` (the arguments after the program name, possibly none) and
// returns the exit status. Never throws.
int run(const std::vector<std::string>& args, const fs::path& home);

// --- shared pieces ---------------------------------------------------------------------------------

// Whether standard output is a terminal (worked out once): colours only then.
bool tty();
// `text` between the dim, green or yellow control and the reset on a terminal; `text` otherwise.
std::string dim(std::string_view text);
std::string green(std::string_view text);
std::string yellow(std::string_view text);

// The display name of an agent's wire name: Claude, Codex, Cursor, Antigravity, else every word
// capitalized.
std::string names(std::string_view agent);
// The short age of `time` at `now`: "now" under a minute (and for the future), else whole minutes,
// hours or days followed by "m", "h" or "d".
std::string ago(Date time, Date now);
// A chat's "updatedAt", with or without fractional seconds; the distant past when unreadable.
Date date(const json::Value& chat);
// The chat's feed as a JSON object; nothing when the chat names no agent or id, or the request or
// its answer fails.
std::optional<json::Value> feed(const json::Value* chat, const ServiceClient& client);
// The chat list of GET /v1/sessions: a body that is not JSON fails, JSON that is not a list of
// objects is an empty list.
std::vector<json::Value> chatList(const ServiceClient& client);
// A folder as the service should get it (it runs in a folder of its own): a relative one is taken
// against `here`, the command's folder, lexically; "~" forms and absolute paths go as typed.
std::string againstHere(const std::string& typed, const std::string& here);
// A decimal whole number with an optional sign, in the signed 64-bit range.
std::optional<int64_t> wholeNumber(std::string_view text);

// A refused request of a command that has its own text for the chat's refusals: the owner's refusal
// (403) has its sentence, an unreachable service or an invalid answer passes on (the not-running
// text), and every other refusal becomes `ownText`.
[[noreturn]] void refused(const ClientError& e, const std::string& ownText);

// --- the commands ----------------------------------------------------------------------------------

void overview(const ServiceClient& client);
void readSession(const std::vector<std::string>& rest, const ServiceClient& client);
void respond(const std::vector<std::string>& rest, const ServiceClient& client);
void start(const std::vector<std::string>& rest, const ServiceClient& client, const fs::path& home);
void answer(const std::vector<std::string>& rest, const ServiceClient& client);
void stop(const std::vector<std::string>& rest, const ServiceClient& client);
// The working chat of `agent` that `answer` and `stop` act on, with its feed: the first working one,
// or with `needingAnswer` the first whose feed shows a question.
std::pair<json::Value, std::optional<json::Value>> chat(const std::string& agent, const ServiceClient& client,
                                                        bool needingAnswer);
void stats(const std::vector<std::string>& rest, const fs::path& home);

}  // namespace tarnwick::everyday
