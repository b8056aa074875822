#pragma once
// Claude Code's multiple-choice questions (its "AskUserQuestion" tool, through a "PreToolUse" hook)
// put on the developer's phone one after the other, and the answers handed back as the hook's
// decision. Whenever it cannot finish it prints nothing, and Claude Code asks in its own terminal.
// Runs in the short-lived hook process; keeps no state, writes no file, prints nothing on standard
// error.
#include <optional>
#include <string>
#include <string_view>

#include "client/ServiceClient.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct ClaudeAsk {
  // Claude Code stops the hook after 1,560 seconds. Every question shares one deadline from the
  // hook's start, so no question is left open on the phone after the hook is gone, and none is
  // raised when too little time is left for the developer to answer it.
  struct Limits {
    double overall = 1500;  // seconds from the hook's start
    double margin = 30;     // no further question with less than this left
  };
  // The limits, shortened by TARNWICK_ASK_SECONDS and TARNWICK_ASK_MARGIN when set (never longer).
  static Limits limitsFromEnvironment();

  static constexpr std::string_view kOnMyMac = "Answer on my Mac";
  static constexpr size_t kQuestions = 4;
  static constexpr size_t kLabels = 8;

  // The hook's whole work: the bytes to print (empty: print nothing). Never fails.
  static std::string handle(std::string_view input, const ServiceClient* client, Limits limits);

  // The item for one question object (the "AskUserQuestion" input's shape), with the sender's
  // project and chat; nothing when the trimmed question is empty.
  static std::optional<CreateRequest> request(const json::Value& question, const std::string& project,
                                              const std::optional<std::string>& session, double timeoutSec);

  // Long-polls the item until it is answered (its answer), expires or stops waiting otherwise, a
  // request fails, or `deadline` (monotonic seconds, as monotonicNow) passes: nothing. Never fails.
  static std::optional<std::string> waitForAnswer(const Item& item, const ServiceClient& client, double deadline);

  static double monotonicNow();
};

}  // namespace tarnwick
