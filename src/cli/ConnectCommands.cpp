#include "cli/ConnectCommands.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "base/Date.hpp"
#include "base/Errors.hpp"
#include "base/JsonFields.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "cli/Seams.hpp"
#include "client/ServiceClient.hpp"
#include "connect/AccountSummary.hpp"
#include "core/Config.hpp"

namespace tarnwick::connectCommands {

namespace fs = std::filesystem;

namespace {

// What the status line shows of the tunnel's status.
struct Phone {
  std::string id;
  std::string name;
  Date pairedAt;
  static constexpr auto jsonFields = json::fields(json::field("id", &Phone::id), json::field("name", &Phone::name),
                                                  json::field("pairedAt", &Phone::pairedAt));
};

struct Status {
  bool enabled = false;
  std::optional<std::string> macID;
  std::optional<bool> hardwareKey;
  std::optional<std::string> signaling;
  std::vector<Phone> phones;
  std::vector<std::string> recent;
  static constexpr auto jsonFields =
      json::fields(json::field("enabled", &Status::enabled), json::field("macID", &Status::macID),
                   json::field("hardwareKey", &Status::hardwareKey), json::field("signaling", &Status::signaling),
                   json::field("phones", &Status::phones), json::field("recent", &Status::recent));
};

struct Invite {
  std::string code;
  std::string link;
  static constexpr auto jsonFields =
      json::fields(json::field("code", &Invite::code), json::field("link", &Invite::link));
};

constexpr size_t kRecentShown = 15;

bool hasWord(const std::vector<std::string>& a, std::string_view word) {
  return std::find(a.begin() + 1, a.end(), word) != a.end();
}

// The failure's description, or the command's prefix and the failure's plain text.
void reportFailure(std::string_view prefix, const std::exception_ptr& failure) {
  std::string text = report::description(failure);
  if (text.empty()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = std::string(prefix) + e.what();
    } catch (...) {  // expected: a failure without a text of its own
      text = std::string(prefix) + "unknown failure";
    }
  }
  report::err(text);
}

void print(const std::vector<std::string>& lines) {
  for (const auto& line : lines) report::out(line);
}

std::string stringObject(std::initializer_list<std::pair<const char*, const std::string*>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v[key] = *value;
  return json::encode(v);
}

}  // namespace

std::vector<std::string> accountLines(std::string_view answer) {
  std::optional<connect::AccountSummary> summary;
  try {
    summary = json::decode<connect::AccountSummary>(answer);
  } catch (const DecodeError&) {
    return {std::string(answer)};
  }
  std::vector<std::string> lines;
  lines.push_back(summary->account.email ? "Signed in as " + *summary->account.email : "Apple account");
  for (const auto& d : summary->devices) {
    std::string line = "  ";
    line += d.kind == "mac" ? "Mac" : "iPhone";
    line += " · " + d.name;
    if (d.id == summary->device) line += " (this Mac)";
    line += " · " + d.id;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> statusLines(std::string_view answer) {
  auto status = json::decode<Status>(answer);
  if (!status.enabled) return {"Tarnwick Connect is off. Create ~/.tarnwick/connect.json to try it."};
  std::vector<std::string> lines;
  lines.push_back("Tarnwick Connect: on · Mac " + status.macID.value_or("") + " · " +
                  (status.hardwareKey.value_or(false) ? "Secure Enclave key" : "software key") + " · signaling " +
                  status.signaling.value_or(""));
  for (const auto& p : status.phones) lines.push_back("Paired: " + p.name + " · " + p.id + " · " + p.pairedAt.iso());
  if (status.phones.empty()) lines.emplace_back("No phones paired over Connect yet.");
  size_t from = status.recent.size() > kRecentShown ? status.recent.size() - kRecentShown : 0;
  for (size_t i = from; i < status.recent.size(); ++i) lines.push_back("  " + status.recent[i]);
  return lines;
}

std::vector<std::string> inviteLines(std::string_view answer, bool withLink) {
  auto invite = json::decode<Invite>(answer);
  std::vector<std::string> lines;
  std::string qr = seams::qrTerminal(invite.link);
  if (!qr.empty()) {
    while (!qr.empty() && qr.back() == '\n') qr.pop_back();
    lines.push_back(std::move(qr));
  }
  lines.push_back(
      "Scan this with the iPhone Camera (or Tarnwick › Inbox › ⋯ › Tarnwick Connect test › Paste). One-time code: " +
      invite.code + " (10 minutes).");
  // Without a drawn code the link is the only way to the phone.
  if (withLink || lines.size() == 1) lines.push_back(invite.link);
  return lines;
}

int account(const std::vector<std::string>& a, const fs::path& home) {
  constexpr std::string_view kPrefix = "Account: ";
  try {
    Config config = Config::load(home);
    std::vector<std::string> words;
    for (size_t i = 1; i < a.size(); ++i)
      if (a[i] != "--json") words.push_back(a[i]);
    std::string method = "GET", path = "/v1/account";
    std::optional<std::string> body;
    const std::string first = words.empty() ? std::string() : words[0];
    if (first == "sign-in" && words.size() == 2) {
      method = "POST", path = "/v1/account/code", body = stringObject({{"email", &words[1]}});
    } else if (first == "verify" && words.size() == 3) {
      method = "POST", path = "/v1/account/verify", body = stringObject({{"email", &words[1]}, {"code", &words[2]}});
    } else if (first == "apple" && words.size() == 2) {
      method = "POST", path = "/v1/account/apple", body = stringObject({{"identityToken", &words[1]}});
    } else if (first == "remove" && words.size() == 2) {
      method = "POST", path = "/v1/account/remove", body = stringObject({{"id", &words[1]}});
    } else if (first == "delete") {
      method = "POST", path = "/v1/account/delete";
    }
    ServiceClient client(config);
    std::string answer = client.request(method, path, body, kTimeout);
    if (hasWord(a, "--json"))
      report::out(answer);
    else
      print(accountLines(answer));
    return exitStatus::success;
  } catch (...) {  // expected: every failure is reported the same way
    reportFailure(kPrefix, std::current_exception());
    return exitStatus::failure;
  }
}

int direct(const std::vector<std::string>& a, const fs::path& home) {
  constexpr std::string_view kPrefix = "Tarnwick Connect: ";
  try {
    Config config = Config::load(home);
    ServiceClient client(config);
    const std::string word = a.size() >= 2 ? a[1] : std::string("status");
    if (word == "invite") {
      std::string answer = client.request("POST", "/v1/direct/invite", std::nullopt, kTimeout);
      print(inviteLines(answer, hasWord(a, "--link")));
      return exitStatus::success;
    }
    if (word == "revoke" && a.size() >= 3) {
      std::string body = stringObject({{"id", &a[2]}});
      client.request("POST", "/v1/direct/revoke", body, kTimeout);
      report::out("Revoked. That phone can't open a Connect tunnel again without pairing.");
      return exitStatus::success;
    }
    std::string answer = client.request("GET", "/v1/direct", std::nullopt, kTimeout);
    if (hasWord(a, "--json")) {
      report::out(answer);
      return exitStatus::success;
    }
    print(statusLines(answer));
    return exitStatus::success;
  } catch (...) {  // expected: every failure is reported the same way
    reportFailure(kPrefix, std::current_exception());
    return exitStatus::failure;
  }
}

}  // namespace tarnwick::connectCommands
