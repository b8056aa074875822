#pragma once
// One accounts store over a temporary home, on a manual clock, with the chat service's view of live
// terminals and programs, and small writers for the files the store reads.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/Accounts.hpp"
#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "chats/AccountChats.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

// 2026-03-10T14:00:00Z
inline const Date kNow = *Date::parseIso("2026-03-10T14:00:00Z");

inline Date at(const char* iso) { return *Date::parseIso(iso); }

class AccountsHarness : public ::testing::Test {
 protected:
  std::shared_ptr<Accounts> make(double switchWait = 0.2) {
    Accounts::Options options;
    options.clock = clock;
    options.chats = std::make_shared<AccountChats>(home.path());
    options.switchWait = switchWait;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logged.push_back(line);
    };
    return std::make_shared<Accounts>(home.path(), std::move(options));
  }
  std::filesystem::path file() const { return home.state() / "accounts.json"; }
  void writeFile(const std::string& bytes) {
    std::filesystem::create_directories(home.state());
    files::atomicWrite(file(), bytes);
  }
  json::Value onDisk() const { return json::parse(files::read(file()).value_or("null")); }

  // A Claude status-line record for the account: windows of (used percent, reset seconds or none).
  void statusLine(const std::string& account, const std::vector<std::pair<double, std::optional<Date>>>& windows,
                  Date recorded) {
    json::Value limits = json::Value::object();
    int n = 0;
    for (const auto& [used, resets] : windows) {
      json::Value w = {{"used_percentage", used}};
      if (resets) w["resets_at"] = resets->floorSeconds();
      limits["w" + std::to_string(n++)] = w;
    }
    json::Value v = {{"at", recorded.floorSeconds()}, {"rate_limits", limits}};
    std::string name = account == "main" ? "claude-limits.json" : "claude-limits-" + account + ".json";
    std::filesystem::create_directories(home.state());
    files::atomicWrite(home.state() / name, json::encode(v));
  }

  static Accounts::Account account(std::string agent, std::string id, bool signedIn = true,
                                   std::optional<Date> limitedUntil = std::nullopt) {
    Accounts::Account a;
    a.id = std::move(id);
    a.agent = std::move(agent);
    a.name = a.agent + " " + a.id;
    a.signedIn = signedIn;
    a.limitedUntil = limitedUntil;
    return a;
  }
  // Writes a state with these accounts (the two "main" accounts are added when missing).
  void seed(std::vector<Accounts::Account> accounts, bool autoSwitch = true, bool autoContinue = true) {
    Accounts::State s;
    s.accounts = std::move(accounts);
    s.autoSwitch = autoSwitch;
    s.autoContinue = autoContinue;
    writeFile(json::encode(s));
  }

  TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  std::mutex logMu;
  std::vector<std::string> logged;
};

}  // namespace tarnwick::test
