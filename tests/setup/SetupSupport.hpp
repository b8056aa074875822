#pragma once
// What the setup tests share: the real executable, placed at a path of the test's choosing as a
// moved install would be and run in a temporary home, and the files and backups found there.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "cli/Harness.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

// The built executable at `file` (a hard link where the file system allows one, else a copy).
inline std::filesystem::path placeProgram(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  fs::create_directories(file.parent_path());
  std::error_code ec;
  fs::remove(file, ec);
  fs::create_hard_link(TARNWICK_BIN, file, ec);
  if (ec) fs::copy_file(TARNWICK_BIN, file, fs::copy_options::overwrite_existing);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return file;
}

// The command line as `program`, with this home and `path` as its PATH.
inline Ran runIn(const TempHome& home, const std::vector<std::string>& args, const std::string& program = TARNWICK_BIN,
                 const std::string& path = "/usr/bin:/bin", std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.program = program;
  o.env = std::move(env);
  o.env["HOME"] = home.path().string();
  o.env["PATH"] = path;
  o.unset = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME", "TARNWICK_DEV_SERVICE", "ZDOTDIR"};
  o.limit = 180;
  return runTarnwick(args, o);
}

// Every file under `folder` with its bytes (links as their targets), for "nothing was written".
inline std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      out[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[it->path().string()] = files::read(it->path()).value_or("");
    }
  }
  return out;
}

// The copies in home/.tarnwick/backups, by name.
inline std::vector<std::string> backupNames(const TempHome& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home.state() / "backups", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnwick::test
