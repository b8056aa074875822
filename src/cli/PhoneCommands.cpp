#include "cli/PhoneCommands.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/FdIo.hpp"
#include "base/Json.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "core/Store.hpp"
#include "projects/BuildLibrary.hpp"
#include "setup/OwnerPrompt.hpp"
#include "setup/PhoneInstall.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick::phoneCommands {

namespace fs = std::filesystem;

namespace {

constexpr double kRequestTimeout = 130;

}  // namespace

int pair(const CLIArguments& a, const ServiceClient& client, const fs::path& home) {
  // The service asks its owner before it issues a code, through an agent on this terminal.
  const uint16_t port = client.config().port;
  if (a.codeOnly) {
    auto ownerAgent = ownerPrompt::around(port);
    auto code = json::decode<PairingCode>(client.request("POST", "/v1/pair/code", std::nullopt, kRequestTimeout));
    report::out(code.code);
    return exitStatus::success;
  }
  // Only the code request is held inside the agent: Tailscale is asked and checked before it starts.
  SystemIntegration::AroundCode around = [port]() -> std::shared_ptr<void> { return ownerPrompt::around(port); };
  if (a.json) {
    report::printJSON(SystemIntegration::preparePair(client.config(), client, home, std::nullopt,
                                                     SystemIntegration::pairRunner(), around));
    return exitStatus::success;
  }
  const std::string text = SystemIntegration::pair(client.config(), client, home, around);
  fdio::writeAll(STDOUT_FILENO, text);
  return exitStatus::success;
}

int phoneInstall(const CLIArguments& a, const Config& config, const fs::path& home) {
  fs::path ipa;
  std::string bundle;
  PhoneInstall::Version version;
  if (a.phoneInstallPath) {
    ipa = *a.phoneInstallPath;
    std::error_code ec;
    if (!fs::exists(ipa, ec)) {
      report::err("There is no file at " + ipa.string() + ".");
      return exitStatus::failure;
    }
    auto identity = PhoneInstall::ipaInfo(ipa);
    bundle = identity ? identity->bundle : std::string(PhoneInstall::appBundleID);
    version = identity ? identity->version : PhoneInstall::Version{"?", "?"};
  } else {
    auto build = BuildLibrary(home, config).newestBuild(PhoneInstall::appBundleID);
    if (!build) {
      report::err(kNothingPublished);
      return exitStatus::failure;
    }
    ipa = build->ipa;
    bundle = build->bundle;
    auto identity = PhoneInstall::ipaInfo(ipa);
    version = identity ? identity->version : PhoneInstall::Version{build->version, build->version};
  }
  bool unreachable = false;
  for (const std::string& line : PhoneInstall::install(ipa, bundle, version)) {
    report::out(line);
    if (line.starts_with("Couldn't reach")) unreachable = true;
  }
  return unreachable ? exitStatus::failure : exitStatus::success;
}

}  // namespace tarnwick::phoneCommands
