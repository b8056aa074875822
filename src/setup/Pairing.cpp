// Pairing a phone over Tailscale: the Tailscale program, its Serve settings read and, when port 8443
// is free, set to publish the service; the pairing code from the running service; the address saved
// as the public one; and the text `tarnwick pair` prints.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "core/Store.hpp"
#include "projects/BuildLibrary.hpp"
#include "setup/SetupChecks.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHTTPSPort = "8443";

using setupChecks::executableFile;
using setupChecks::withoutOuterDots;

bool endsWith8443(std::string_view key) { return key.ends_with(":8443"); }

// Whether an object, or any object nested in it at any depth, has a key "8443" or one ending ":8443".
// Walked with a list of its own, so no nesting the parser takes can exhaust the stack.
bool contains8443(const json::Value& top) {
  std::vector<const json::Value*> pending{&top};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (!v->is_object()) continue;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.key() == kHTTPSPort || endsWith8443(it.key())) return true;
      if (it.value().is_object()) pending.push_back(&it.value());
    }
  }
  return false;
}

[[noreturn]] void refuse(std::string_view text) { throw IntegrationError(std::string(text)); }

bool failed(const process::Result& r) { return r.status != 0 || r.timedOut; }

// Tailscale's own words when the daemon refuses a user without operator rights.
bool accessDenied(std::string_view output) {
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower.find("access denied") != std::string::npos;
}

}  // namespace

std::string SystemIntegration::tailscaleExecutable(std::optional<std::string_view> pathVariable) {
  std::vector<std::string> candidates;
  if (pathVariable)
    for (const std::string& folder : process::absoluteFolders(*pathVariable))
      candidates.push_back(folder + "/tailscale");
  for (const char* fixed : {"/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale",
                            "/Applications/Tailscale.app/Contents/MacOS/Tailscale"})
    candidates.emplace_back(fixed);
  for (const std::string& candidate : candidates)
    if (executableFile(candidate)) return candidate;
  refuse(kInstallTailscale);
}

std::string SystemIntegration::tailscaleExecutable() {
  const char* path = std::getenv("PATH");
  return tailscaleExecutable(path ? std::optional<std::string_view>(path) : std::nullopt);
}

std::optional<bool> SystemIntegration::inspectServe(std::string_view bytes, uint16_t port) {
  const json::Value settings = json::parse(bytes);
  if (!settings.is_object()) refuse(kServeUnreadable);
  for (const char* key : {"TCP", "Web", "Foreground", "AllowFunnel"}) {
    const json::Value* v = json::member(settings, key);
    if (v && !v->is_object()) refuse(kServeUnreadable);
  }
  const json::Value empty = json::Value::object();
  const json::Value* tcp = json::member(settings, "TCP");
  const json::Value* web = json::member(settings, "Web");
  if (!tcp) tcp = &empty;
  if (!web) web = &empty;
  if (const json::Value* foreground = json::member(settings, "Foreground"); foreground && contains8443(*foreground))
    return false;
  if (const json::Value* funnel = json::member(settings, "AllowFunnel")) {
    const bool allBooleans =
        std::all_of(funnel->begin(), funnel->end(), [](const json::Value& v) { return v.is_boolean(); });
    if (allBooleans)
      for (auto it = funnel->begin(); it != funnel->end(); ++it)
        if (endsWith8443(it.key()) && it.value().get<bool>()) return false;
  }
  std::vector<const json::Value*> webEntries;
  for (auto it = web->begin(); it != web->end(); ++it)
    if (endsWith8443(it.key())) webEntries.push_back(&it.value());
  const json::Value* tcp8443 = json::member(*tcp, kHTTPSPort);
  if (!tcp8443 && webEntries.empty()) return std::nullopt;
  if (!tcp8443 || !tcp8443->is_object()) return false;
  const json::Value* https = json::member(*tcp8443, "HTTPS");
  if (!https || !https->is_boolean() || !https->get<bool>()) return false;
  if (webEntries.size() != 1) return false;
  const json::Value* handlers = json::member(*webEntries.front(), "Handlers");
  if (!handlers || !handlers->is_object()) return false;
  const json::Value* root = json::member(*handlers, "/");
  if (!root || !root->is_object()) return false;
  const std::string* proxy = json::textOf(json::member(*root, "Proxy"));
  return proxy && *proxy == "http://127.0.0.1:" + std::to_string(port);
}

SystemIntegration::PairingURL SystemIntegration::pairingURL(const Config& config, std::string_view dnsName,
                                                            std::string_view code) {
  const std::string name = withoutOuterDots(dnsName);
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) refuse(kInvalidDNSName);
  PairingURL out;
  out.service = "https://" + name + ":" + std::string(kHTTPSPort);
  out.link = "mirrow://pair?u=" + BuildLibrary::pct(out.service) + "&c=" + BuildLibrary::pct(code) +
             "&n=" + BuildLibrary::pct(config.name);
  return out;
}

SystemIntegration::PairRunner SystemIntegration::pairRunner() {
  return [](const std::string& program, const std::vector<std::string>& args, bool outputOnly) {
    process::Options o;
    o.timeout = kPairRunnerLimit;
    o.outputOnly = outputOnly;
    return process::run(program, args, o);
  };
}

PairPresentation SystemIntegration::preparePair(const Config& config, const ServiceClient& client, const fs::path& home,
                                                std::optional<std::string> executable, const PairRunner& runner,
                                                const AroundCode& around) {
  const std::string program = executable ? *executable : tailscaleExecutable();
  // Standard output alone wherever JSON is read: Tailscale writes its warnings to standard error.
  const process::Result serve = runner(program, {"serve", "status", "--json"}, true);
  if (failed(serve)) refuse(kServeUnreadable);
  const std::optional<bool> published = inspectServe(serve.output, config.port);
  if (published == false) refuse(kPortTaken);

  const process::Result status = runner(program, {"status", "--json"}, true);
  if (failed(status)) refuse(kNoDNSName);
  const json::Value tailnet = json::parse(status.output);
  const std::string* dnsName = nullptr;
  if (tailnet.is_object())
    if (const json::Value* node = json::member(tailnet, "Self"); node && node->is_object())
      dnsName = json::textOf(json::member(*node, "DNSName"));
  if (!dnsName) refuse(kNoDNSName);
  // The address must be one the configuration takes before anything is asked of the service or changed
  // in Tailscale: a tailnet outside ".ts.net" would otherwise be published and then refused.
  if (!Config::acceptsPublicURL(pairingURL(config, *dnsName, "").service)) refuse(kInvalidDNSName);

  const Date noted = SystemClock().now();
  std::string body;
  {
    std::shared_ptr<void> held = around ? around() : nullptr;
    body = client.request("POST", "/v1/pair/code", std::nullopt, kCodeRequestLimit);
  }
  const auto code = json::decode<PairingCode>(body);
  const PairingURL address = pairingURL(config, *dnsName, code.code);

  if (!published) {
    const process::Result set =
        runner(program, {"serve", "--bg", "--https=8443", "http://127.0.0.1:" + std::to_string(config.port)}, false);
    if (failed(set)) {
      std::string text(kServeFailed);
      if (accessDenied(set.output)) text += "\n" + std::string(kOperatorLine);
      throw IntegrationError(text);
    }
  }
  Config::savePublicURL(address.service, home);
  return PairPresentation{address.service, code.code, address.link,
                          code.expiresAt.value_or(noted.addingSeconds(Store::kPairingCodeLife))};
}

std::string SystemIntegration::pair(const Config& config, const ServiceClient& client, const fs::path& home,
                                    const AroundCode& around) {
  const PairPresentation shown = preparePair(config, client, home, std::nullopt, pairRunner(), around);
  return "Scan this code with Tarnwick on your phone:\n" + qrTerminal(shown.link) + "\n" + shown.url + "\n" +
         shown.code + "\nOr type this code in Tarnwick. It works once, for 10 minutes.\n";
}

}  // namespace tarnwick
