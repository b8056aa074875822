#include "terminal/LiveRecords.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/Files.hpp"
#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "terminal/LiveProcesses.hpp"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// A file's bytes; nothing when it is missing or cannot be read.
std::optional<std::string> readIfAny(const fs::path& file) {
  try {
    return files::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<LiveRecord> LiveRecords::records(const fs::path& home) {
  std::vector<LiveRecord> out;
  std::error_code ec;
  fs::directory_iterator it(home / ".tarnwick" / "live", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    if (!file.filename().string().ends_with(".json")) continue;
    std::optional<std::string> bytes;
    try {
      bytes = files::read(file);
    } catch (const std::exception&) {
      continue;
    }
    if (!bytes) continue;
    auto value = json::tryParse(*bytes);
    if (!value) continue;
    LiveRecord record;
    try {
      record = json::fromValue<LiveRecord>(*value);
    } catch (const DecodeError&) {
      continue;
    }
    // A wrapper names its record and its socket after its own pid; a record that says otherwise
    // is not one of ours: its socket is never connected to and nothing it names is removed.
    const std::string pid = std::to_string(record.pid);
    if (file.filename().string() != pid + ".json") continue;
    const fs::path socket = file.parent_path() / (pid + ".sock");
    if (fs::path(record.socket).lexically_normal() != socket.lexically_normal()) continue;
    if (!LiveProcesses::running(record.pid)) {
      // The wrapper died without cleaning up (killed): its files go with it.
      std::error_code ignored;
      fs::remove(file, ignored);
      fs::remove(socket, ignored);
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

LiveRecords::Summary LiveRecords::summary(const fs::path& home) {
  Summary out;
  out.running = static_cast<int64_t>(records(home).size());
  auto log = readIfAny(home / ".tarnwick" / "live-sent.log");
  if (!log || !text::isValidUtf8(*log)) return out;
  std::string_view rest = *log;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end != 0) ++out.phoneMessages;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void LiveRecords::noteDelivered(const fs::path& home, Date now) {
  // One write on an append descriptor: deliveries at the same moment never lose each other's line.
  try {
    files::append(home / ".tarnwick" / "live-sent.log", now.iso() + "\n");
  } catch (const std::exception&) {
  }
}

std::optional<std::string> LiveRecords::followedID(const fs::path& record) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read(record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* id = json::textOf(*value, "sessionID");
  if (!id || !uuid::isValid(*id)) return std::nullopt;
  return text::asciiLower(*id);
}

void LiveRecords::follow(std::string_view sessionID, const fs::path& recordPath, const fs::path& home,
                         const Moved& moved) {
  // The hook passes on what it was told: only a record file of this home's live terminals is
  // written, whatever the path says.
  for (const auto& part : recordPath)
    if (part == "..") return;
  std::error_code ec;
  const fs::path record = files::standardize(fs::absolute(recordPath, ec).string());
  if (ec) return;
  const fs::path live = files::standardize(fs::absolute(home / ".tarnwick" / "live", ec).string());
  if (ec || record.parent_path() != live || record.extension() != ".json" || record.stem().empty()) return;
  if (!uuid::isValid(sessionID)) return;
  std::optional<std::string> bytes;
  try {
    bytes = files::read(record);
  } catch (const std::exception&) {
    return;
  }
  if (!bytes) return;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return;

  const std::string id = text::asciiLower(sessionID);
  std::optional<std::string> previous = json::field<std::string>(*value, "sessionID");
  if (previous == id) return;
  (*value)["sessionID"] = id;
  try {
    files::atomicWrite(record, json::encode(*value));
  } catch (const std::exception&) {
    // The record keeps the chat it named; the next report tries again.
  }

  std::optional<std::string> agent = json::field<std::string>(*value, "agent");
  if (!previous || !agent || !moved) return;
  moved(*agent, *previous, id);
}

}  // namespace tarnwick
