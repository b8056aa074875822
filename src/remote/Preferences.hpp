#pragma once
// The developer's settings that the phone changes: Ultra permission (agents' commands run at once,
// for a while or until turned off), the away guard's switches and the prompt alerts. One per service,
// shared by the routes, the prompt watcher and the away guard; not an actor: any task calls it and
// its one lock keeps a read-modify-write (an expiry, a change from the phone) whole, the file's write
// included.
//
// The file, "~/.tarnwick/preferences.json", is written 0600 and sealed (core/FileSeal); a file that
// does not decode or whose seal shows an outside change gives the defaults.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick::remote {

class Preferences {
 public:
  struct Values {
    bool ultra = false;
    std::optional<Date> ultraUntil;
    bool guardOn = false;
    bool guardAuto = false;
    bool guardPhoto = false;
    bool permissionAlerts = true;

    static constexpr auto jsonFields = json::fields(
        json::field("ultra", &Values::ultra), json::field("ultraUntil", &Values::ultraUntil),
        json::field("guardOn", &Values::guardOn), json::field("guardAuto", &Values::guardAuto),
        json::field("guardPhoto", &Values::guardPhoto), json::field("permissionAlerts", &Values::permissionAlerts));
    friend bool operator==(const Values&, const Values&) = default;
  };

  // The body of a change: a missing field leaves its setting as it is.
  struct Change {
    std::optional<bool> ultra;
    std::optional<double> ultraHours;  // read only with ultra true
    std::optional<bool> guardOn;
    std::optional<bool> guardAuto;
    std::optional<bool> guardPhoto;
    std::optional<bool> permissionAlerts;

    static constexpr auto jsonFields = json::fields(
        json::field("ultra", &Change::ultra), json::field("ultraHours", &Change::ultraHours),
        json::field("guardOn", &Change::guardOn), json::field("guardAuto", &Change::guardAuto),
        json::field("guardPhoto", &Change::guardPhoto), json::field("permissionAlerts", &Change::permissionAlerts));
  };

  static constexpr std::string_view kFileName = "preferences.json";

  // Loads the file of `home`'s data folder, or the defaults. Never fails; writes nothing.
  explicit Preferences(const std::filesystem::path& home);

  // The values in force at `now`, after turning an expired Ultra permission off (and saving that).
  Values get(Date now);
  // Applies `edit`, clears ultraUntil when Ultra is off, saves, returns the new values.
  Values update(const std::function<void(Values&)>& edit);

  // The edit of a change at `now`: Ultra on for max(hours, a quarter of an hour) or without end, off,
  // and the switches given.
  static void apply(const Change& change, Date now, Values& values);
  // When Ultra turned on at `now` for `hours` ends: none without hours; at most the latest date a
  // file can carry and read back (9999-12-31T23:59:59Z).
  static std::optional<Date> ultraEnd(std::optional<double> hours, Date now);

  // Whether `command` must be asked about even under Ultra permission. Stateless; bounded in time: a
  // command whose test runs out of time is asked about.
  static bool needsAsking(std::string_view command);

  const std::filesystem::path& file() const { return file_; }

 private:
  // With the lock held.
  void save();

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::mutex lock_;
  Values values_;
};

}  // namespace tarnwick::remote
