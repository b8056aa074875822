#pragma once
// The one-shot report of how far this computer is set up: Tailscale, the background service, the
// public address, the paired phones and each agent's hookup. Read in the command line's process, so
// it works while the service is down; every probe that fails only sets its own fields to false, 0
// or absent.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"
#include "base/Process.hpp"
#include "setup/AgentConnector.hpp"

namespace tarnwick {

struct Config;
class ServiceClient;

struct SetupStatus {
  struct Tailscale {
    bool installed = false;
    bool running = false;
    bool signedIn = false;
    std::optional<std::string> dnsName;

    static constexpr auto jsonFields =
        json::fields(json::field("installed", &Tailscale::installed), json::field("running", &Tailscale::running),
                     json::field("signedIn", &Tailscale::signedIn), json::field("dnsName", &Tailscale::dnsName));
  };
  struct Service {
    bool installed = false;
    bool running = false;

    static constexpr auto jsonFields =
        json::fields(json::field("installed", &Service::installed), json::field("running", &Service::running));
  };

  Tailscale tailscale;
  Service service;
  std::optional<std::string> publicURL;
  int phones = 0;
  std::vector<AgentStatus> agents;

  static constexpr auto jsonFields =
      json::fields(json::field("tailscale", &SetupStatus::tailscale), json::field("service", &SetupStatus::service),
                   json::field("publicURL", &SetupStatus::publicURL), json::field("phones", &SetupStatus::phones),
                   json::field("agents", &SetupStatus::agents));

  // How Tailscale's status is run: its standard output alone (its warnings go to standard error and
  // would spoil the JSON), at most the limit.
  using Runner = AgentConnector::Runner;
  static Runner outputRunner() { return AgentConnector::defaultRunner(true); }

  // How long the Tailscale status run and each request to the service may take.
  static constexpr double kTailscaleLimit = 5;
  static constexpr double kRequestLimit = 2;

  // Never throws. Tailscale's status runs with the connector's pinned environment.
  static SetupStatus read(const AgentConnector& connector, const Config& config, const ServiceClient& client,
                          const Runner& runner = outputRunner());

  // The three lines of the plain report.
  std::string lines() const;
};

}  // namespace tarnwick
