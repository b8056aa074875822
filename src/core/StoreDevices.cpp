// The store's push devices, presence mode and monthly statistics.
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

// --- public operations ---------------------------------------------------------------------------

asio::awaitable<void> Store::registerDevice(std::string token, std::string name, bool sandbox, Date now,
                                            std::optional<std::string> phoneID,
                                            std::optional<RelayRegistration> relay) {
  return onStrand(
      registerDeviceHere(std::move(token), std::move(name), sandbox, now, std::move(phoneID), std::move(relay)));
}
asio::awaitable<void> Store::removeDevice(std::string token, std::optional<Device> ifUnchanged) {
  return onStrand(removeDeviceHere(std::move(token), std::move(ifUnchanged)));
}
asio::awaitable<void> Store::saveDevices(std::map<std::string, Device> devices) {
  return onStrand(saveDevicesHere(std::move(devices)));
}
asio::awaitable<std::map<std::string, Device>> Store::registeredDevices() { return onStrand(registeredDevicesHere()); }
asio::awaitable<std::vector<DeviceSummary>> Store::listDevices() { return onStrand(listDevicesHere()); }
asio::awaitable<PresenceMode> Store::getPresenceMode() { return onStrand(getPresenceModeHere()); }
asio::awaitable<void> Store::setPresenceMode(PresenceMode mode) { return onStrand(setPresenceModeHere(mode)); }
asio::awaitable<Stats> Store::stats(std::string month) { return onStrand(statsHere(std::move(month))); }

// --- devices -------------------------------------------------------------------------------------

std::string Store::normalizedDeviceToken(std::string_view token) {
  if (token.empty() || token.size() > 512 || token.size() % 2 != 0) throw ServiceError::badRequest();
  std::string out(token);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      throw ServiceError::badRequest();
    }
  }
  return out;
}

void Store::writeDevices(const std::map<std::string, Device>& devices) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // Created 0600 from the start: the file holds relay send tokens and sealing keys.
  writer_.replace(file(initial::kDevicesFile), json::encode(devices), 0600);
  devices_ = devices;
}

asio::awaitable<void> Store::registerDeviceHere(std::string token, std::string name, bool sandbox, Date now,
                                                std::optional<std::string> phoneID,
                                                std::optional<RelayRegistration> relay) {
  std::string key = normalizedDeviceToken(token);
  if (text::trimWhitespaceAndNewlines(name).empty()) throw ServiceError::badRequest();
  if (phoneID && std::none_of(phones_.begin(), phones_.end(), [&](const Phone& p) { return p.id == *phoneID; }))
    throw ServiceError::unauthorized();
  if (relay && !relay->isValid(now, relayOrigin_)) throw ServiceError::badRequest();
  auto next = devices_;
  if (phoneID && relay) {
    // A phone whose token changed keeps one entry per relay registration.
    std::erase_if(next, [&](const auto& entry) {
      const Device& d = entry.second;
      return d.phoneID == phoneID && d.relay && d.relay->deviceID == relay->deviceID;
    });
  }
  next[key] = Device{std::move(name), sandbox, now, std::move(phoneID), std::move(relay)};
  writeDevices(next);
  co_return;
}

asio::awaitable<void> Store::removeDeviceHere(std::string token, std::optional<Device> ifUnchanged) {
  std::string key = normalizedDeviceToken(token);
  if (ifUnchanged) {
    auto at = devices_.find(key);
    if (at == devices_.end() || !(at->second == *ifUnchanged)) co_return;
  }
  auto next = devices_;
  next.erase(key);
  writeDevices(next);
}

asio::awaitable<void> Store::saveDevicesHere(std::map<std::string, Device> devices) {
  writeDevices(devices);
  co_return;
}

asio::awaitable<std::map<std::string, Device>> Store::registeredDevicesHere() { co_return devices_; }

asio::awaitable<std::vector<DeviceSummary>> Store::listDevicesHere() {
  std::vector<DeviceSummary> out;
  out.reserve(devices_.size());
  // The map is ordered by token bytes, which is the listing order.
  for (const auto& [token, d] : devices_) {
    std::string end = token.size() > 6 ? token.substr(token.size() - 6) : token;
    out.push_back(DeviceSummary{d.name, d.sandbox, d.lastSeen, std::move(end)});
  }
  co_return out;
}

// --- presence ------------------------------------------------------------------------------------

asio::awaitable<PresenceMode> Store::getPresenceModeHere() { co_return presenceMode_; }

asio::awaitable<void> Store::setPresenceModeHere(PresenceMode mode) {
  writer_.replace(file(initial::kPresenceFile), json::encode(mode), 0600);
  presenceMode_ = mode;
  co_return;
}

// --- statistics ----------------------------------------------------------------------------------

asio::awaitable<Stats> Store::statsHere(std::string month) {
  static const text::Regex monthPattern("^\\d{4}-(0[1-9]|1[0-2])$");
  if (!monthPattern.search(month)) throw ServiceError::badRequest();
  co_await expireDue(clock_->now());

  Stats stats;
  fs::path path = file(initial::kLogFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) co_return stats;
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "could not read " + path.string());
  }
  // Streamed line by line: the log is never trimmed, so it is never held whole.
  std::vector<double> waits;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The last line without its line feed was torn by a crash in the middle of an append: the
    // change it belonged to was never saved, so it is no event.
    if (in.eof()) break;
    if (line.empty()) continue;
    LogEntry entry;
    try {
      entry = json::decode<LogEntry>(line);
    } catch (const DecodeError& e) {
      // The file is at fault, not the caller: an internal error, not a bad request.
      throw std::runtime_error("log.jsonl line " + std::to_string(number) + " is not an event: " + e.what());
    }
    if (!entry.t.iso().starts_with(month)) continue;
    if (entry.event == "ask") {
      ++stats.asks;
    } else if (entry.event == "notify") {
      ++stats.notifies;
    } else if (entry.event == "answer") {
      ++stats.answered;
      if (entry.waitSec) waits.push_back(*entry.waitSec);
    }
  }
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "could not read " + path.string());
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    size_t n = waits.size();
    stats.medianAnswerSec = n % 2 == 1 ? waits[n / 2] : (waits[n / 2 - 1] + waits[n / 2]) / 2;
  }
  co_return stats;
}

}  // namespace tarnwick
