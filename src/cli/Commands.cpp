#include "cli/Commands.hpp"

#include <exception>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "cli/ActionCommands.hpp"
#include "cli/AgentCommands.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/HookupCommands.hpp"
#include "cli/PhoneCommands.hpp"
#include "cli/Report.hpp"
#include "cli/ServiceCommands.hpp"
#include "cli/SiteCommands.hpp"
#include "cli/StatusAnswers.hpp"
#include "cli/Unbuilt.hpp"
#include "cli/UpkeepCommands.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "core/Device.hpp"
#include "core/Models.hpp"
#include "core/Store.hpp"
#include "mcp/MCP.hpp"
#include "projects/BuildLibrary.hpp"
#include "push/APNSToken.hpp"
#include "push/PushAvailability.hpp"
#include "remote/Preferences.hpp"
#include "remote/ScreenState.hpp"
#include "server/Serve.hpp"
#include "setup/RunAsMe.hpp"

namespace tarnwick::commands {

namespace {

namespace fs = std::filesystem;
using Command = CLIArguments::Command;

constexpr double kRequestTimeout = 130;  // every request of the command line

const std::string kSep = " \u00b7 ";

int ask(const CLIArguments& a, const ServiceClient& client) {
  Item created = client.create(*a.request, Item::Kind::ask);
  Item settled = client.wait(created);
  if (settled.status == Item::Status::answered) {
    report::out(settled.answer.value_or(""));
    return exitStatus::success;
  }
  report::err("No answer arrived before the question expired.");
  return exitStatus::unanswered;
}

int notify(const CLIArguments& a, const ServiceClient& client) {
  client.create(*a.request, Item::Kind::notify);
  report::out("Saved to Tarnwick Inbox.");
  return exitStatus::success;
}

int status(const ServiceClient& client, const Config& config, const fs::path& home) {
  auto health = json::decode<statusAnswers::Health>(client.request("GET", "/v1/health", std::nullopt, kRequestTimeout));
  auto listing =
      json::decode<statusAnswers::Listing>(client.request("GET", "/v1/items?limit=500", std::nullopt, kRequestTimeout));
  size_t waiting = 0;
  for (const auto& item : listing.items)
    if (item.status == Item::Status::waiting) ++waiting;
  report::out("Tarnwick is running on " + health.name + ".\nURL: http://127.0.0.1:" + std::to_string(config.port) +
              "\nWaiting: " + std::to_string(waiting));
  std::string push;
  try {
    push =
        json::decode<PushAvailability>(client.request("GET", "/v1/push-status", std::nullopt, kRequestTimeout)).line();
  } catch (const std::exception&) {
    // The service could not tell: judge by the Apple key file alone.
    push = apns::status(config.apns, home);
  }
  report::out(push);
  return exitStatus::success;
}

int devices(const CLIArguments& a, const ServiceClient& client) {
  if (a.removePhone) {
    json::Writer body;
    body.set("nameOrID", *a.removePhone);
    client.request("POST", "/v1/phones/remove", json::encode(body.take()), kRequestTimeout);
    report::out("The phone and its push registrations were removed.");
    return exitStatus::success;
  }
  auto phones =
      json::decode<std::vector<PhoneSummary>>(client.request("GET", "/v1/phones", std::nullopt, kRequestTimeout));
  if (a.json) {
    report::printJSON(phones);
    return exitStatus::success;
  }
  for (const auto& p : phones)
    report::out(p.name + kSep + p.id + " \u00b7 paired " + p.createdAt.iso() + " \u00b7 last seen " + p.lastSeen.iso());
  auto registrations =
      json::decode<std::vector<DeviceSummary>>(client.request("GET", "/v1/devices", std::nullopt, kRequestTimeout));
  if (phones.empty()) report::out("No phones are paired.");
  if (!registrations.empty()) {
    report::out("Push registrations:");
    for (const auto& d : registrations)
      report::out(d.name + kSep + (d.sandbox ? "sandbox" : "production") + " \u00b7 last seen " + d.lastSeen.iso() +
                  " \u00b7 \u2026" + d.tokenEnd);
  }
  return exitStatus::success;
}

int publish(const CLIArguments& a, const ServiceClient& client) {
  client.request("POST", "/v1/builds/publish", json::encode(*a.publish), kRequestTimeout);
  report::out("The build is published and its notification is queued.");
  return exitStatus::success;
}

// What the phone may do with the screen; with --ask, after the service asked for what is missing.
int screenAccess(const CLIArguments& a, const ServiceClient& client) {
  auto state = json::decode<remote::ScreenState>(
      a.askAccess ? client.request("POST", "/v1/screen/access", std::nullopt, kRequestTimeout)
                  : client.request("GET", "/v1/screen", std::nullopt, kRequestTimeout));
  if (a.json) {
    report::printJSON(state);
    return exitStatus::success;
  }
  report::out(std::string("See the screen: ") + (state.canSee ? "allowed" : "not allowed yet") +
              "\nControl the Mac: " + (state.canControl ? "allowed" : "not allowed yet"));
  return exitStatus::success;
}

int testPush(const ServiceClient& client) {
  client.request("POST", "/v1/test-push", std::nullopt, kRequestTimeout);
  report::out("Requested a test notification. Run tarnwick status to check notification setup.");
  return exitStatus::success;
}

int withService(const CLIArguments& a, const fs::path& home) {
  Config config = Config::load(home);
  ServiceClient client(config);
  switch (a.command) {
    case Command::serve:
      return serve(home, config, serviceCommands::serveOptions());
    case Command::mcp: {
      MCPServer::Hooks hooks;
      hooks.runAsMe = &RunAsMe::run;
      hooks.describeRun = &RunAsMe::describe;
      // Under Ultra permission, what the service's own runs would still ask about goes to the phone.
      hooks.needsAsking = &remote::Preferences::needsAsking;
      return mcp::run(client, std::move(hooks));
    }
    case Command::ask:
      return ask(a, client);
    case Command::notify:
      return notify(a, client);
    case Command::status:
      return status(client, config, home);
    case Command::devices:
      return devices(a, client);
    case Command::pair:
      return phoneCommands::pair(a, client, home);
    case Command::phoneInstall:
      return phoneCommands::phoneInstall(a, config, home);
    case Command::publish:
      return publish(a, client);
    case Command::testPush:
      return testPush(client);
    case Command::wait:
      return agentCommands::wait(a, client);
    case Command::running:
      return agentCommands::running(a, client);
    case Command::run:
      return agentCommands::run(a, client);
    case Command::setupStatus:
      return serviceCommands::setupStatus(a, home, config, client);
    case Command::screenAccess:
      return screenAccess(a, client);
    case Command::buildsURL:
      // Read in this process: the page address needs no running service.
      report::out(BuildLibrary(home, config).pageURL());
      return exitStatus::success;
    default:
      return unbuilt::notAvailable();
  }
}

}  // namespace

int run(const CLIArguments& a, const fs::path& home) {
  try {
    switch (a.command) {
      // These run without the configuration.
      case Command::agents:
        return hookupCommands::agents(a, home);
      case Command::connect:
      case Command::disconnect:
        return hookupCommands::connect(a, home);
      case Command::installService:
        return serviceCommands::install(home);
      case Command::uninstallService:
        return serviceCommands::uninstall(home);
      case Command::actions:
        return actionCommands::list(home);
      case Command::saveActions:
        return actionCommands::save(home);
      case Command::sites:
        return siteCommands::list(home);
      case Command::saveSites:
        return siteCommands::save(home);
      case Command::phoneApprovals:
        return upkeepCommands::phoneApprovals(a, home);
      default:
        return withService(a, home);
    }
  } catch (...) {
    return report::failed(std::current_exception());
  }
}

}  // namespace tarnwick::commands
