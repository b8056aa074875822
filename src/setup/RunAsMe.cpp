#include "setup/RunAsMe.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/Text.hpp"

namespace tarnwick {

namespace {

bool settled(const RunStatus& s) {
  return s.state == RunStatus::State::finished || s.state == RunStatus::State::declined ||
         s.state == RunStatus::State::expired;
}

RunStatus decode(const std::string& body) { return json::decode<RunStatus>(body); }

}  // namespace

RunStatus RunAsMe::run(const ServiceClient& client, const std::string& command, const std::optional<std::string>& why,
                       const std::string& cwd, const From& from, double timeoutSeconds, const CancelToken& cancel) {
  const char* phone = std::getenv("MIRROW_PHONE_PROMPT");
  double answerTime = std::isnan(timeoutSeconds) ? kShortest : std::clamp(timeoutSeconds, kShortest, kLongest);
  json::Value ask = json::Value::object();
  ask["command"] = command;
  if (why) ask["why"] = *why;
  ask["cwd"] = cwd;
  ask["from"] = json::toValue(from);
  ask["timeoutSec"] = answerTime;
  if (phone && std::string_view(phone) == "1") ask["delivery"] = "phone";
  std::string body = json::encode(ask);

  using Clock = std::chrono::steady_clock;
  std::string first = client.request("POST", "/v1/runs", body, 15, cancel);
  RunStatus status = decode(first);
  // The caller's own time-out, not the clamped one, sets how long this side follows the run.
  double follow = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 1e9) + kGrace : kLongest + kGrace;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(follow));
  while (!settled(status) && Clock::now() < deadline) {
    std::string next = client.request("GET", "/v1/runs/" + status.run.id + "?wait=60", std::nullopt, 90, cancel);
    status = decode(next);
  }
  return status;
}

std::string RunAsMe::describe(const RunStatus& status) {
  switch (status.state) {
    case RunStatus::State::declined:
      return "The developer declined to run it. Don't run it another way; ask what they'd like instead.";
    case RunStatus::State::expired:
      return "The developer didn't answer in time, so it didn't run.";
    case RunStatus::State::finished: {
      std::string output = text::trimWhitespaceAndNewlines(status.output.value_or(""));
      return "The developer ran it on their Mac. Exit code " +
             (status.exitCode ? std::to_string(*status.exitCode) : std::string("unknown")) + ".\n" +
             (output.empty() ? std::string("(no output)") : output);
    }
    default:
      return "Still not finished. The developer can see it in Tarnwick's Terminal tab.";
  }
}

}  // namespace tarnwick
