#include "core/FileSeal.hpp"

#include <unistd.h>

#include <mutex>

#include "base/Crypto.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "platform/Keychain.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

struct Shared {
  std::mutex mu;
  FileSeal::KeyProvider provider;  // empty until first use or set
  std::shared_ptr<Clock> clock;
  std::vector<std::string> tampered;
};

Shared& shared() {
  static Shared s;
  return s;
}

std::optional<FileSeal::Key> currentKey() {
  FileSeal::KeyProvider provider;
  {
    std::lock_guard guard(shared().mu);
    if (!shared().provider) shared().provider = FileSeal::keychainProvider(nullptr);
    provider = shared().provider;
  }
  try {
    return provider();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Date now() {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard guard(shared().mu);
    clock = shared().clock;
  }
  return clock ? clock->now() : Clock::system()->now();
}

std::optional<std::string> readOrNothing(const fs::path& p) {
  try {
    return files::read(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The hex codes a sidecar vouches for: one line normally, two while a write is in flight.
// White space and line ends around the text (and around each line) do not count.
std::vector<std::string> sidecarCodes(std::string_view text) {
  std::vector<std::string> codes;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = text::trimWhitespaceAndNewlines(text.substr(start, end - start));
    if (!line.empty()) codes.push_back(std::move(line));
    start = end + 1;
  }
  return codes;
}

void writeSidecar(const fs::path& file, std::string_view content) {
  try {
    files::atomicWrite(FileSeal::sidecar(file), content, 0600);
  } catch (const std::exception&) {
    // A seal that cannot be written shows up as a tampered file on the next check.
  }
}

struct Inspection {
  FileSeal::Check result = FileSeal::Check::ok;
  std::optional<std::string> contents;
};

// Checks the file and settles a sidecar left between the two phases of a write.
Inspection inspect(const fs::path& file) {
  Inspection out;
  out.contents = readOrNothing(file);
  if (!out.contents) return out;  // nothing to distrust
  auto key = currentKey();
  if (!key) {
    out.result = FileSeal::Check::unavailable;
    return out;
  }
  std::string expected = FileSeal::mac(key->bytes, file, *out.contents);
  auto sidecar = readOrNothing(FileSeal::sidecar(file));
  if (!sidecar || !text::isValidUtf8(*sidecar)) {
    // A file older than the key is adopted once, by the process that made the key; otherwise a missing
    // seal means the seal was removed.
    if (key->createdNow) {
      writeSidecar(file, expected);
      return out;
    }
    out.result = FileSeal::Check::tampered;
    return out;
  }
  auto codes = sidecarCodes(*sidecar);
  bool matched = false;
  for (const auto& c : codes) matched = matched || crypto::constantTimeEqual(c, expected);
  if (!matched) {
    out.result = FileSeal::Check::tampered;
    return out;
  }
  if (codes.size() > 1) writeSidecar(file, expected);
  return out;
}

void report(const fs::path& file) {
  std::string name = file.filename().string();
  std::string stamp = now().iso();
  std::erase(stamp, ':');
  fs::path base = file;
  base += ".changed-" + stamp;
  // A second tamper within the same second must not overwrite the first copy set aside.
  std::error_code ec;
  fs::path target = base;
  for (int n = 2; n < 1000; ++n) {
    if (files::renameNoReplace(file, target, ec) || ec != std::errc::file_exists) break;
    target = base;
    target += "-" + std::to_string(n);
  }
  FileSeal::remove(file);
  std::string line = "Tarnwick: " + name + " was changed outside Tarnwick; not trusted.\n";
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
  std::lock_guard guard(shared().mu);
  shared().tampered.push_back(name);
}

}  // namespace

fs::path FileSeal::sidecar(const fs::path& file) {
  fs::path p = file;
  p += ".seal";
  return p;
}

std::string FileSeal::mac(std::string_view key, const fs::path& file, std::string_view data) {
  std::string input = file.filename().string();
  input.push_back('\0');
  input.append(data);
  return crypto::hmacSha256Hex(key, input);
}

void FileSeal::seal(std::string_view data, const fs::path& file) {
  auto key = currentKey();
  if (!key) return;
  writeSidecar(file, mac(key->bytes, file, data));
}

void FileSeal::prepare(std::string_view data, const fs::path& file) {
  auto key = currentKey();
  if (!key) return;
  std::string content = mac(key->bytes, file, data);
  // Keep vouching for the current contents only when they are trusted now.
  Inspection current = inspect(file);
  if (current.contents && current.result == Check::ok) {
    std::string old = mac(key->bytes, file, *current.contents);
    if (old != content) content += "\n" + old;
  }
  writeSidecar(file, content);
}

void FileSeal::write(const fs::path& file, std::string_view data, mode_t mode) {
  prepare(data, file);
  files::atomicWrite(file, data, mode);
  if (afterReplace) afterReplace();
  seal(data, file);
}

FileSeal::Check FileSeal::check(const fs::path& file) { return inspect(file).result; }

std::optional<std::string> FileSeal::trustedData(const fs::path& file) {
  Inspection i = inspect(file);
  if (i.result == Check::tampered) {
    report(file);
    return std::nullopt;
  }
  return i.contents;
}

void FileSeal::remove(const fs::path& file) {
  std::error_code ec;
  fs::remove(sidecar(file), ec);
}

std::vector<std::string> FileSeal::tamperedFiles() {
  std::lock_guard guard(shared().mu);
  return shared().tampered;
}

void FileSeal::setKeyProvider(KeyProvider provider) {
  std::lock_guard guard(shared().mu);
  shared().provider = std::move(provider);
}

void FileSeal::setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard guard(shared().mu);
  shared().clock = std::move(clock);
}

FileSeal::KeyProvider FileSeal::keychainProvider(std::shared_ptr<platform::Keychain> keychain) {
  struct State {
    std::mutex mu;
    std::shared_ptr<platform::Keychain> keychain;
    std::optional<Key> cached;
  };
  auto state = std::make_shared<State>();
  state->keychain = std::move(keychain);
  return [state]() -> std::optional<Key> {
    using Status = platform::Keychain::Status;
    std::lock_guard guard(state->mu);
    if (state->cached) return state->cached;
    if (!state->keychain) state->keychain = platform::Keychain::system();
    auto& kc = *state->keychain;
    auto found = kc.get(kService, kAccount);
    if (found.status == Status::notFound) {
      std::string fresh = crypto::randomBytes(32);
      Status added = kc.set(kService, kAccount, fresh, kLabel, /*replace=*/false);
      if (added == Status::ok) {
        state->cached = Key{fresh, true};
        return state->cached;
      }
      if (added != Status::exists) return std::nullopt;
      found = kc.get(kService, kAccount);  // another process made it first: use theirs
    }
    // An item of the wrong length is left as it is: repairing it would distrust every sealed file.
    if (found.status != Status::ok || found.data.size() != 32) return std::nullopt;
    state->cached = Key{std::move(found.data), false};
    return state->cached;
  };
}

}  // namespace tarnwick
