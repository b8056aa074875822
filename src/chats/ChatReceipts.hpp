#pragma once
// The request receipts in ~/.tarnwick/chat-receipts/: one file per start and per message that came
// with a request id, written so that a repeat of the request is answered rather than run again, and
// counted by `tarnwick stats`. Nothing else removes them, so the service prunes the folder as it
// starts and daily after: receipts older than the chat list's window go, and past a count the oldest go first, but
// never one of the last week (a repeat comes within minutes, and `stats` counts a week).
#include <cstddef>
#include <filesystem>

#include "base/Date.hpp"

namespace tarnwick::chatReceipts {

// The chat list's window.
inline constexpr double kKeptWithin = 30 * 86'400.0;
// Weeks of heavy use from the phone; a receipt is a few hundred bytes.
inline constexpr size_t kMostReceipts = 2'000;
// The week `stats` counts; younger receipts stay whatever their number.
inline constexpr double kInUseWithin = 7 * 86'400.0;
// A running service prunes again this often: a day of use adds at most a few hundred receipts.
inline constexpr double kPrunePeriod = 86'400.0;

// Removes the receipts that are past their time or count, judged by their modification times; how
// many went. Touches only the folder's own regular files named "*.json"; never throws.
size_t prune(const std::filesystem::path& home, Date now);

}  // namespace tarnwick::chatReceipts
