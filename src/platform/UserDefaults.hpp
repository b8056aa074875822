#pragma once
// A small per-user settings store, one JSON object per suite: the terminal client keeps its open tabs
// here between runs. The suite's file is ${XDG_CONFIG_HOME:-<home>/.config}/<suite>/defaults.json,
// replaced whole (mode 0600) on every save, so keys written by others are kept and a reader never sees
// half a file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

class UserDefaults {
 public:
  // The largest file that is read; a bigger one reads as empty (and is replaced on the next save).
  static constexpr size_t kLargestFile = 1 << 20;

  UserDefaults(std::string suite, const std::filesystem::path& home);

  const std::filesystem::path& file() const { return file_; }

  // The array of strings under `key`: none when the file is missing or unreadable, is no JSON object,
  // or the value is not an array made only of strings.
  std::optional<std::vector<std::string>> strings(const std::string& key) const;
  // Stores the array under `key`, keeping the other keys of a readable file. False when it could not
  // be written.
  bool setStrings(const std::string& key, const std::vector<std::string>& values) const;

 private:
  std::filesystem::path file_;
};

}  // namespace tarnwick::platform
