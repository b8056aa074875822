#include "setup/SetupStatus.hpp"

#include <unistd.h>

#include <exception>
#include <filesystem>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "platform/LaunchAgent.hpp"
#include "setup/SetupChecks.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

using setupChecks::executableFile;
using setupChecks::withoutOuterDots;

void readTailscale(const AgentConnector& connector, const SetupStatus::Runner& runner, SetupStatus::Tailscale& out) {
  std::optional<fs::path> program = connector.executable("tailscale");
  const fs::path app = connector.applications() / "Tailscale.app";
  if (!program && executableFile(app / "Contents" / "MacOS" / "Tailscale"))
    program = app / "Contents" / "MacOS" / "Tailscale";
  std::error_code ec;
  // On Linux the daemon alone, without the command line on the PATH, is an installed Tailscale too.
  const bool daemon = connector.executable("tailscaled").has_value() || executableFile("/usr/sbin/tailscaled");
  out.installed = program.has_value() || fs::symlink_status(app, ec).type() != fs::file_type::not_found || daemon;
  if (!program) return;
  try {
    auto ran =
        runner(program->string(), {"status", "--json"}, connector.pinnedEnvironment(), SetupStatus::kTailscaleLimit);
    if (ran.status != 0 || ran.timedOut) return;
    auto status = json::tryParse(ran.output);
    if (!status || !status->is_object()) return;
    auto state = status->find("BackendState");
    out.running = state != status->end() && state->is_string() && state->get_ref<const std::string&>() == "Running";
    auto self = status->find("Self");
    if (self == status->end() || !self->is_object()) return;
    auto name = self->find("DNSName");
    if (name == self->end() || !name->is_string()) return;
    std::string trimmed = withoutOuterDots(name->get<std::string>());
    if (trimmed.empty()) return;
    out.signedIn = true;
    out.dnsName = std::move(trimmed);
  } catch (const std::exception&) {  // expected: a probe that fails reports false
  }
}

bool healthy(const ServiceClient& client) {
  try {
    auto body = json::tryParse(client.request("GET", "/v1/health", std::nullopt, SetupStatus::kRequestLimit));
    if (!body || !body->is_object()) return false;
    auto ok = body->find("ok");
    return ok != body->end() && ok->is_boolean() && ok->get<bool>();
  } catch (const std::exception&) {  // expected: a service that does not answer is not running
    return false;
  }
}

int phoneCount(const ServiceClient& client, const fs::path& home) {
  try {
    auto body = json::tryParse(client.request("GET", "/v1/phones", std::nullopt, SetupStatus::kRequestLimit));
    if (body && body->is_array()) return static_cast<int>(body->size());
  } catch (const std::exception&) {  // expected: counted from the file below
  }
  try {
    auto bytes = files::read(Config::directory(home) / "phones.json");
    if (!bytes) return 0;
    auto list = json::tryParse(*bytes);
    return list && list->is_array() ? static_cast<int>(list->size()) : 0;
  } catch (const std::exception&) {  // expected: an unreadable file counts no phone
    return 0;
  }
}

}  // namespace

SetupStatus SetupStatus::read(const AgentConnector& connector, const Config& config, const ServiceClient& client,
                              const Runner& runner) {
  SetupStatus status;
  readTailscale(connector, runner, status.tailscale);
  // One request after the other, never at once.
  status.service.running = healthy(client);
  status.phones = phoneCount(client, connector.home());
  std::error_code ec;
  status.service.installed =
      fs::symlink_status(platform::LaunchAgent::unitFile(connector.home()), ec).type() != fs::file_type::not_found;
  status.publicURL = config.publicURL;
  try {
    status.agents = connector.statuses();
  } catch (const std::exception&) {  // expected: no agent listed rather than no report
  }
  return status;
}

std::string SetupStatus::lines() const {
  return std::string("Tailscale: ") + (tailscale.running ? "running" : "not running") +
         "\nTarnwick service: " + (service.running ? "running" : "not running") + "\nPhones: " + std::to_string(phones);
}

}  // namespace tarnwick
