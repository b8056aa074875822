#pragma once
// Asking the developer to run a command on this machine as themselves: the agent's side. The request
// goes to the local service (POST /v1/runs), which puts it on the phone and runs an approved command
// in a terminal the developer can watch; this side follows it until it settles and words the outcome
// for the agent.
#include <optional>
#include <string>

#include "client/CancelToken.hpp"
#include "client/ServiceClient.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct RunAsMe {
  // The range of the answer time the service is given, in seconds.
  static constexpr double kShortest = 60;
  static constexpr double kLongest = 86'400;
  // How long this side keeps following a run beyond the caller's own time-out.
  static constexpr double kGrace = 14'400;

  // Sends the request and follows it with long polls (the service holds each up to 60 s) until it
  // is finished, declined or expired, or until `timeoutSeconds` + 4 hours have passed; returns the
  // last status. Throws like ServiceClient (ClientError, Cancelled, DecodeError), with no retry.
  static RunStatus run(const ServiceClient& client, const std::string& command, const std::optional<std::string>& why,
                       const std::string& cwd, const From& from, double timeoutSeconds, const CancelToken& cancel = {});

  // The text the agent reads about a status.
  static std::string describe(const RunStatus& status);
};

}  // namespace tarnwick
