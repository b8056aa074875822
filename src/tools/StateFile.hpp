#pragma once
// One state file of the work queues (fanouts.json, tasks.json): read once when the service starts,
// rewritten whole after every change by an atomic replace at 0600. A file that exists but does not
// decode is never silently overwritten: before the first write it is moved aside as
// "<name>.bad-<time>", and that is said once on standard error. Not thread-safe: its owner's strand
// calls it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"

namespace tarnwick {

class StateFile {
 public:
  using Log = std::function<void(const std::string&)>;
  StateFile(std::filesystem::path file, std::shared_ptr<Clock> clock, Log log = standardLog);

  // The decoded contents; nothing when the file is missing, unreadable or does not decode (the last
  // case is remembered for the first save).
  template <class T>
  std::optional<T> load() {
    auto bytes = read();
    if (!bytes) return std::nullopt;
    try {
      return json::decode<T>(*bytes);
    } catch (const std::exception&) {
      undecodable_ = true;
      return std::nullopt;
    }
  }

  // Encodes and writes `value`; throws when either fails.
  template <class T>
  void save(const T& value) {
    write(json::encode(value));
  }

  // Writes bytes already encoded. Throws when the file could not be replaced (a full disk, a file size
  // limit): a change is only acknowledged once it is on disk, so the owner puts its state in memory
  // back as it was and the caller is answered with the failure.
  void write(std::string_view bytes);
  // The same with the bytes made piece by piece (files::atomicWritePieces).
  void writePieces(const std::function<void(const files::PieceWriter&)>& produce);
  // Whether a write first creates the file's folder (the default) or needs it to be there.
  void createFolder(bool create) { createFolder_ = create; }
  // Removes the temporary files of writes that a killed process never finished, those last modified
  // before `before`; never throws.
  void removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const;

  const std::filesystem::path& path() const { return file_; }
  static void standardLog(const std::string& line);

 private:
  std::optional<std::string> read();
  void moveAside();

  std::filesystem::path file_;
  std::shared_ptr<Clock> clock_;
  Log log_;
  bool undecodable_ = false;
  bool createFolder_ = true;
};

}  // namespace tarnwick
