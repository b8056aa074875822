#include "cli/OneRequest.hpp"

#include <exception>

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"

namespace tarnwick::oneRequest {

int run(const std::filesystem::path& home, const std::function<std::optional<Request>()>& shape,
        std::string_view usage) {
  std::optional<Config> config;
  try {
    config.emplace(Config::load(home));
  } catch (const std::exception&) {
    report::err(kNotSetUp);
    return exitStatus::failure;
  }
  try {
    auto request = shape();
    if (!request) {
      report::err(usage);
      return exitStatus::usage;
    }
    ServiceClient client(*config);
    report::out(client.request(request->method, request->path, request->body, kTimeout));
    return exitStatus::success;
  } catch (...) {
    report::err(std::string(kCouldNot) + report::failureText(std::current_exception()));
    return exitStatus::failure;
  }
}

}  // namespace tarnwick::oneRequest
