#pragma once
// "Talk anytime": a marked block of shell functions in the developer's shell start files, so that an
// agent started by hand in a terminal (`claude`, `codex`, …) starts through this program, which the
// phone can then follow and type into. The block also binds `tarnwick`, `vesk` and `mirrow` to the
// exact executable that wrote it. Turning it off removes every marked block and nothing else.
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"

namespace tarnwick {

struct DazuRazovez {
  static constexpr std::string_view kBegin = "# >>> mirrow dazu-razovez >>>";
  static constexpr std::string_view kComment =
      "# Lets your phone message these agents while they work (Tarnwick menu: Talk anytime). Remove with: "
      "tarnwick dazu-razovez off";
  static constexpr std::string_view kEnd = "# <<< mirrow dazu-razovez <<<";

  // The wrapped agent commands, in block order.
  static constexpr std::array<std::string_view, 5> agents{"claude", "codex", "gemini", "agent", "agy"};

  // home/.zshrc always; then home/.bashrc, only when a file is there.
  static std::vector<std::filesystem::path> files(const std::filesystem::path& home);
  // The eleven lines for `binary`, joined with line feeds, none after the last.
  static std::string block(const std::filesystem::path& binary);
  // The text without its marked blocks: whole lines equal to the markers, compared exactly.
  static std::string removing(std::string_view text);
  // A start file holds the begin marker anywhere. Never fails.
  static bool isOn(const std::filesystem::path& home);
  // A start file holds the begin marker but not this executable's block. Never fails.
  static bool isStale(const std::filesystem::path& binary, const std::filesystem::path& home);

  // Puts the block at the end of every start file (on) or removes it (off). Every file's new text is
  // worked out before any is written; a file that changes is copied to the backups first and is
  // replaced in its own folder with its permissions, through a symbolic link to where it points, so a
  // linked start file stays linked. A file that is not UTF-8 text fails the whole call with
  // "<file> is not UTF-8 text; it was left as it is."; a file that cannot be read or written fails
  // with the system's error.
  static void set(bool on, const std::filesystem::path& binary, const std::filesystem::path& home);
  static void set(bool on, const std::filesystem::path& binary, const std::filesystem::path& home, const Clock& clock,
                  const std::function<std::string()>& makeUUID);
};

}  // namespace tarnwick
