#pragma once
// A keyed seal beside a state file ("<file>.seal"), so the service notices when something other than
// itself changed the file. The seal is the lower-case hex HMAC-SHA256 of the file's name, one 0x00 byte
// and its contents, under a 32-byte key kept in the keychain ("app.tarnwick.seal" / "v1").
//
// Writers use write() (or prepare(), their own atomic write, then seal()); readers use trustedData(),
// which treats a tampered file as missing after moving it aside and reporting it once.
//
// Crash safety: the file and its seal are two renames. prepare() first puts a sidecar that vouches for
// both the coming contents and the current (trusted) ones, the file is then replaced, and seal() settles
// the sidecar to the new contents alone. A crash at any point leaves a file that its sidecar vouches for.
// A check that finds such a two-line sidecar settles it to the line that matched.
//
// Nothing here throws; failures show only in results.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"

namespace tarnwick {
namespace platform {
class Keychain;
}

class FileSeal {
 public:
  enum class Check { ok, tampered, unavailable };
  struct Key {
    std::string bytes;        // 32 bytes
    bool createdNow = false;  // this process created the keychain item
  };
  using KeyProvider = std::function<std::optional<Key>()>;

  static constexpr std::string_view kService = "app.tarnwick.seal";
  static constexpr std::string_view kAccount = "v1";
  static constexpr std::string_view kLabel = "Tarnwick file seal";

  // Seals `data` as the current contents of `file` (the caller wrote the file first).
  static void seal(std::string_view data, const std::filesystem::path& file);
  // Before replacing `file` with `data`: vouch for both the coming and the current contents.
  static void prepare(std::string_view data, const std::filesystem::path& file);
  // prepare, atomic replace created with `mode`, seal. Throws what the write throws (the seal never).
  static void write(const std::filesystem::path& file, std::string_view data, mode_t mode = 0600);

  // The contents when they may be trusted (the very bytes that were checked); nothing when the file
  // cannot be read or was found tampered (it is then moved aside as "<file>.changed-<stamp>", its
  // sidecar removed, and one line written to standard error).
  static std::optional<std::string> trustedData(const std::filesystem::path& file);
  static Check check(const std::filesystem::path& file);
  static void remove(const std::filesystem::path& file);
  // Names of the files found tampered by this process, in the order found.
  static std::vector<std::string> tamperedFiles();

  static std::filesystem::path sidecar(const std::filesystem::path& file);
  static std::string mac(std::string_view key, const std::filesystem::path& file, std::string_view data);

  // The process-wide key provider; by default keychainProvider(Keychain::system()), chosen on first use.
  static void setKeyProvider(KeyProvider provider);
  // Looks the key up in (or creates it once in) the keychain, caching a success for the life of the
  // provider; failures are not cached, so a locked keychain is asked again next time.
  static KeyProvider keychainProvider(std::shared_ptr<platform::Keychain> keychain);
  // Test seam: called inside write() after the file is replaced and before it is sealed (a crash point).
  static inline std::function<void()> afterReplace;
  // The clock that stamps moved-aside files.
  static void setClock(std::shared_ptr<Clock> clock);
};

}  // namespace tarnwick
