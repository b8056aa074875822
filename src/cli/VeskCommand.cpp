#include "cli/VeskCommand.hpp"

#include <algorithm>
#include <array>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/OneRequest.hpp"
#include "cli/Report.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"

namespace tarnwick::veskCommand {

namespace {

using oneRequest::Request;

// "usage" reads like "show"; "remove" posts under the run like the members' verbs.
constexpr std::array<std::string_view, 4> kRunWords = {"new", "list", "show", "usage"};
constexpr std::array<std::string_view, 12> kMemberVerbs = {"plan",   "say",     "ask",    "done", "finish", "approve",
                                                           "revise", "message", "answer", "stop", "merge",  "remove"};

bool oneOf(const std::string& word, const auto& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// new, list, show and usage; `a` holds at least the word "vesk" and the verb.
std::optional<Request> runRequest(const std::vector<std::string>& a) {
  if (a[1] == "list") return Request{"GET", "/v1/vesk", std::nullopt};
  if (a.size() < 3) return std::nullopt;
  // The developer's JSON goes out as typed: the service is the one that reads it.
  if (a[1] == "new") return Request{"POST", "/v1/vesk", a[2]};
  if (!uuid::isValid(a[2])) return std::nullopt;
  std::string path = "/v1/vesk/" + text::asciiLower(a[2]);
  if (a[1] == "usage") path += "/usage";
  return Request{"GET", path, std::nullopt};
}

// An answer's top-level string "text", the sentence the service wrote for whoever acted.
std::optional<std::string> answerText(const std::string& answer) {
  std::optional<json::Value> v = json::tryParse(answer);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("text");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

int memberVerb(const std::vector<std::string>& a, const std::filesystem::path& home) {
  std::string body = a.size() >= 4 ? a[3] : "{}";
  // Tested before anything is read, so a mistyped argument is told apart from a missing setup.
  std::optional<json::Value> parsed = json::tryParse(body);
  if (!parsed || !parsed->is_object()) {
    report::err(kNotAnObject);
    return exitStatus::usage;
  }
  try {
    ServiceClient client(Config::load(home));
    std::string answer =
        client.request("POST", "/v1/vesk/" + text::asciiLower(a[2]) + "/" + a[1], body, oneRequest::kTimeout);
    report::out(answerText(answer).value_or(answer));
    return exitStatus::success;
  } catch (...) {  // expected: the member verbs name no failure, only what to check
    report::err(kCouldNotRecord);
    return exitStatus::failure;
  }
}

}  // namespace

std::optional<int> run(const std::vector<std::string>& a, const std::filesystem::path& home) {
  if (a.size() >= 2 && oneOf(a[1], kRunWords))
    return oneRequest::run(
        home, [&] { return runRequest(a); }, kUsage);
  if (a.size() >= 3 && oneOf(a[1], kMemberVerbs) && uuid::isValid(a[2])) return memberVerb(a, home);
  return std::nullopt;
}

}  // namespace tarnwick::veskCommand
