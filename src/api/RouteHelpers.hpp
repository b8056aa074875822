#pragma once
// The small pieces of logic that several routes share: request bodies, query numbers, display ids,
// chat cursors, path numbers, terminal input bytes, the preferences change, the removed-device diff,
// the owner's confirmation of the Mac's answers and the background hand-offs. Every refusal is
// ServiceError::badRequest (400) unless its comment says otherwise.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "core/Device.hpp"
#include "core/Identity.hpp"
#include "core/Models.hpp"
#include "core/ServiceError.hpp"
#include "http/HTTPRequest.hpp"

namespace tarnwick::routes {

using Query = std::map<std::string, std::string>;

// --- request bodies --------------------------------------------------------------------------------

// A required body: empty bytes, text that is no JSON, a missing required field or a wrong type is the
// caller's fault, so 400. (A DecodeError from anywhere else, such as a stored file, stays a 500.)
template <class T>
T decodeBody(const HTTPRequest& request) {
  try {
    return json::decode<T>(request.body);
  } catch (const DecodeError&) {
    throw ServiceError::badRequest();
  }
}

// A body the route takes leniently: one that does not decode counts as absent.
template <class T>
std::optional<T> optionalBody(const HTTPRequest& request) {
  try {
    return json::decode<T>(request.body);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// --- numbers ---------------------------------------------------------------------------------------

// `number(name, default)`: the default without that name; otherwise the whole value read as a
// floating-point number (decimal, or hex-float, "inf" and "nan" which are then refused) that is finite
// and not negative (negative zero reads as zero).
double number(const Query& query, std::string_view name, double fallback);

// The whole part of a number from `number` as a count (a sequence number, an output offset). A value
// of 2^63 or more does not fit and is refused.
int64_t wholePart(double value);

// A number that must be a whole number no larger than `max` (the item list's "limit", at most 2^62).
int64_t wholeNumber(double value, double max);

// The longest any request waits on the service's side.
inline constexpr double kLongestWait = 120;

// A wait in seconds read with `number`, at most `limit`: a larger value waits the limit, so no caller
// can hold a connection (or overflow a deadline) with a huge value.
double waitSeconds(const Query& query, std::string_view name, double fallback, double limit = kLongestWait);

// "display": an unsigned 32-bit decimal ("+7" is 7, "-0" is 0), none when absent.
std::optional<uint32_t> displayID(const Query& query);

// A chat cursor ("after", "before"): a signed 64-bit decimal that is not negative, none when absent.
std::optional<int64_t> cursor(const Query& query, std::string_view name);

// A number in the path ({offset}, {index}, {part}): a decimal whole number, a leading sign accepted,
// that is not negative. None when the piece is empty, no number or negative: the path then matches
// no route (404), and no negative offset ever reaches a service.
std::optional<int64_t> pathNumber(std::string_view piece);

// The chat of an up-next queue: "agent" (a wire name) and "id", both required.
std::pair<Agent, std::string> upNextChat(const Query& query);

// --- bodies turned into actions --------------------------------------------------------------------

// The bytes typed into a terminal: `data` when it is valid base64, else the text's UTF-8 bytes; with
// neither, refused.
std::string inputBytes(const std::optional<std::string>& data, const std::optional<std::string>& text);

// The body of POST "/v1/preferences": every field optional.
struct PreferencesChange {
  std::optional<bool> ultra;
  std::optional<double> ultraHours;
  std::optional<bool> guardOn;
  std::optional<bool> guardAuto;
  std::optional<bool> guardPhoto;
  std::optional<bool> permissionAlerts;

  // The shortest Ultra period, in hours.
  static constexpr double kShortestUltraHours = 0.25;

  static PreferencesChange fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
};

// When the change turns Ultra on, the end of its period: now + max(ultraHours, 0.25) hours, never past
// the distant future; none when the period has no end (no ultraHours) or Ultra is not turned on.
std::optional<Date> ultraUntil(const PreferencesChange& change, Date now);

// The change applied to the values in force (any record with the fields ultra, ultraUntil, guardOn,
// guardAuto, guardPhoto and permissionAlerts): `ultra` present sets it and sets or clears ultraUntil;
// absent leaves both as they are, whatever ultraHours says; each flag replaces its value when present.
template <class Values>
Values applyChange(const PreferencesChange& change, Values values, Date now) {
  if (change.ultra) {
    values.ultra = *change.ultra;
    values.ultraUntil = ultraUntil(change, now);
  }
  if (change.guardOn) values.guardOn = *change.guardOn;
  if (change.guardAuto) values.guardAuto = *change.guardAuto;
  if (change.guardPhoto) values.guardPhoto = *change.guardPhoto;
  if (change.permissionAlerts) values.permissionAlerts = *change.permissionAlerts;
  return values;
}

// The devices a phone's removal took away: each entry of `before` whose token is not in `after`.
std::map<std::string, Device> removedDevices(const std::map<std::string, Device>& before,
                                             const std::map<std::string, Device>& after);
// The relay registrations among them, to revoke.
std::vector<RelayRegistration> relayRegistrations(const std::map<std::string, Device>& devices);

// --- the owner's confirmation ----------------------------------------------------------------------

// Asks the owner when the Mac itself gives an answer that has a reason (Presence::reason or
// reasonForMenu); a phone, or an answer without a reason, goes on without asking. A refusal throws
// ServiceError::notConfirmed (403).
asio::awaitable<void> ownerConfirms(Identity caller, std::optional<std::string> reason);

// The item an answer is about, for the confirmation: none only when no such item exists
// (ServiceError::notFound); any other failure of the lookup (a failed save while expiring, say) is
// passed on, so a confirmation is never skipped because of it.
asio::awaitable<std::optional<Item>> itemUnlessMissing(asio::awaitable<Item> lookup);

// --- background hand-offs --------------------------------------------------------------------------

// Starts `task` on the caller's executor without waiting for it; the route has its answer already.
// The task must own what it uses (copies, shared_ptrs); its failure never reaches the caller.
asio::awaitable<void> handOff(asio::awaitable<void> task);

}  // namespace tarnwick::routes
