#include "remote/Preferences.hpp"

#include <algorithm>
#include <cmath>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"

namespace tarnwick::remote {

namespace {

constexpr double kShortestHours = 0.25;

}  // namespace

Preferences::Preferences(const std::filesystem::path& home)
    : folder_(home / ".tarnwick"), file_(folder_ / std::string(kFileName)) {
  Config::moveOldFolder(home, folder_);
  auto data = FileSeal::trustedData(file_);
  if (!data) return;
  try {
    values_ = json::decode<Values>(*data);
  } catch (const std::exception&) {
    // Not an object with the five switches and a readable date: the defaults, as for no file.
    values_ = Values{};
  }
}

Preferences::Values Preferences::get(Date now) {
  std::lock_guard hold(lock_);
  if (values_.ultra && values_.ultraUntil && *values_.ultraUntil <= now) {
    values_.ultra = false;
    values_.ultraUntil.reset();
    save();
  }
  return values_;
}

Preferences::Values Preferences::update(const std::function<void(Values&)>& edit) {
  std::lock_guard hold(lock_);
  edit(values_);
  if (!values_.ultra) values_.ultraUntil.reset();
  save();
  return values_;
}

std::optional<Date> Preferences::ultraEnd(std::optional<double> hours, Date now) {
  if (!hours) return std::nullopt;
  double seconds = std::max(*hours, kShortestHours) * 3600;
  // Past the last date the file can carry, the end is that date: a later one would not read back.
  if (!std::isfinite(seconds) || seconds >= Date::distantFuture().secondsSince(now)) return Date::distantFuture();
  return now.addingSeconds(seconds);
}

void Preferences::apply(const Change& change, Date now, Values& values) {
  if (change.ultra) {
    values.ultra = *change.ultra;
    values.ultraUntil = values.ultra ? ultraEnd(change.ultraHours, now) : std::nullopt;
  }
  if (change.guardOn) values.guardOn = *change.guardOn;
  if (change.guardAuto) values.guardAuto = *change.guardAuto;
  if (change.guardPhoto) values.guardPhoto = *change.guardPhoto;
  if (change.permissionAlerts) values.permissionAlerts = *change.permissionAlerts;
}

void Preferences::save() {
  try {
    files::ensureFolder(folder_, 0700);
  } catch (const std::exception&) {
    // The write below fails too and is tried again with the next save.
  }
  std::string data;
  try {
    data = json::encode(values_);
  } catch (const std::exception&) {
    return;
  }
  try {
    // The same user could otherwise read the file as easily as change it; 0600 as every state file.
    FileSeal::write(file_, data, 0600);
  } catch (const std::exception&) {
    // The values stay in force in memory; the seal's sidecar still vouches for what is on disk.
  }
}

}  // namespace tarnwick::remote
