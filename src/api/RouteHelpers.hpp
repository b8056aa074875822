#pragma once
// The small pieces of logic that several routes share: request bodies, query numbers, path numbers,
// the removed-device diff, the item an answer is about and the background hand-offs. Every refusal is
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
#include "http/HTTPResponse.hpp"

namespace tarnwick::routes {

using Query = std::map<std::string, std::string>;

// --- request bodies --------------------------------------------------------------------------------

// A required body: empty bytes, text that is no JSON, a missing required field or a wrong type is the
// caller's fault, so 400. (A DecodeError from anywhere else, such as a stored file, stays a 500.)
// Nesting beyond json::kMaxNesting is refused by the reader before it is parsed.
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

// The answer of an action that has nothing else to say: 200 {"ok":true} (201 for one that added
// something).
HTTPResponse ok(int status = 200);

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

// A number in the path ({offset}, {index}, {part}): a decimal whole number, a leading sign accepted,
// that is not negative. None when the piece is empty, no number or negative: the path then matches
// no route (404), and no negative offset ever reaches a service.
std::optional<int64_t> pathNumber(std::string_view piece);

// A transcript record's offset in the path of an image or a command step: as pathNumber, except that
// offsets from -2^50 up to -1 are taken too. A forked Codex chat shows its parent's records at their
// offset lowered by 2^50, and the service maps such an offset back; anything lower matches no route.
std::optional<int64_t> pathOffset(std::string_view piece);

// The devices a phone's removal took away: each entry of `before` whose token is not in `after`.
std::map<std::string, Device> removedDevices(const std::map<std::string, Device>& before,
                                             const std::map<std::string, Device>& after);
// The relay registrations among them, to revoke.
std::vector<RelayRegistration> relayRegistrations(const std::map<std::string, Device>& devices);

// The item an answer is about, for the confirmation: none only when no such item exists
// (ServiceError::notFound); any other failure of the lookup (a failed save while expiring, say) is
// passed on, so a confirmation is never skipped because of it.
asio::awaitable<std::optional<Item>> itemUnlessMissing(asio::awaitable<Item> lookup);

// --- background hand-offs --------------------------------------------------------------------------

// Starts `task` on the caller's executor without waiting for it; the route has its answer already.
// The task must own what it uses (copies, shared_ptrs); its failure never reaches the caller.
asio::awaitable<void> handOff(asio::awaitable<void> task);

}  // namespace tarnwick::routes
