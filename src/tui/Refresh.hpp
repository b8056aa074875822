#pragma once
// The client's view of the service, fetched on the refresh lane: one pass over the lists, one feed or
// one team run. Requests go one after another, each failing alone; results go into the State in one
// critical section, never holding the lock across a request.
#include <string>

#include "client/CancelToken.hpp"
#include "client/ServiceClient.hpp"
#include "tui/State.hpp"

namespace tarnwick::tui::refresh {

inline constexpr double kListTimeout = 10;
inline constexpr double kFetchTimeout = 20;
// Seconds after which a pass asks for the team runs, usage and presence again.
inline constexpr double kExtrasEvery = 30;

// One pass: the chat list and the questions, and with `extras` the team runs, usage and presence.
// Clears `polling` at the end.
void pass(const ServiceClient& client, State& state, bool extras, const CancelToken& cancel);
// One chat's feed into the state under `key`. Clears `fetching` at the end.
void feed(const ServiceClient& client, State& state, const std::string& agent, const std::string& id,
          const std::string& key, const CancelToken& cancel);
// One team run under its bare id. Clears `fetching` at the end.
void team(const ServiceClient& client, State& state, const std::string& runId, const CancelToken& cancel);

}  // namespace tarnwick::tui::refresh
