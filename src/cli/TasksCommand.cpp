#include "cli/TasksCommand.hpp"

#include <optional>

#include "base/Json.hpp"
#include "cli/Everyday.hpp"
#include "cli/OneRequest.hpp"

namespace tarnwick::tasksCommand {

namespace {

using oneRequest::Request;

// The request of the arguments after "tasks"; nothing for a shape that is no `tasks` command.
std::optional<Request> requestOf(const std::vector<std::string>& a, const std::string& here) {
  if (a.size() == 1) return Request{"GET", "/v1/tasks", std::nullopt};
  if (a.size() < 4) return std::nullopt;
  // An empty folder stays empty (the service refuses it) rather than quietly becoming this folder.
  std::string folder = a[2].empty() ? a[2] : everyday::againstHere(a[2], here);
  if (a[1] == "add")
    return Request{"POST", "/v1/tasks", json::encode(json::Value{{"project", folder}, {"text", a[3]}})};
  if (a[1] != "auto") return std::nullopt;
  json::Value body = {{"project", folder}, {"on", a[3] == "on"}};
  if (a.size() >= 5) body["agent"] = a[4];
  return Request{"POST", "/v1/tasks/auto", json::encode(body)};
}

}  // namespace

int run(const std::vector<std::string>& arguments, const std::filesystem::path& home, const std::string& here) {
  return oneRequest::run(
      home, [&] { return requestOf(arguments, here); }, kUsage);
}

}  // namespace tarnwick::tasksCommand
