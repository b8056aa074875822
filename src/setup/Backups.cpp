#include "setup/Backups.hpp"

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"

namespace tarnwick::backups {

namespace fs = std::filesystem;

fs::path folder(const fs::path& home) {
  Config::moveOldFolder(home, home / ".tarnwick");
  return home / ".tarnwick" / "backups";
}

void copy(const fs::path& home, const fs::path& file, const Clock& clock,
          const std::function<std::string()>& makeUUID) {
  std::string time = clock.now().iso();
  for (char& ch : time)
    if (ch == ':') ch = '-';
  fs::path into = folder(home);
  files::ensureFolder(into, 0700);
  std::string id = text::upper(makeUUID()).substr(0, 8);
  fs::path copy = into / (file.filename().string() + "-" + time + "-" + id);
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace tarnwick::backups
