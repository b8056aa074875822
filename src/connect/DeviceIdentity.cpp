#include "connect/DeviceIdentity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/Crypto.hpp"
#include "base/FdIo.hpp"
#include "base/Files.hpp"
#include "base/UniqueFd.hpp"
#include "connect/ConnectError.hpp"
#include "platform/Keychain.hpp"

namespace tarnwick::connect {

namespace {

// The stored bytes, or nothing when there is no file. Any other failure throws: it may pass, and the
// identity must outlive it.
std::optional<std::string> readStore(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "could not read " + file.string());
  }
  std::string out;
  // One byte past the limit tells an oversized store apart.
  if (!fdio::readAll(fd.get(), out, DeviceIdentity::kMaxStoredSize + 1))
    throw std::system_error(errno, std::generic_category(), "could not read " + file.string());
  return out;
}

std::string newScalar() { return crypto::p256::PrivateKey::generateCompact().scalar(); }

}  // namespace

std::string DeviceIdentity::storedForm(std::string_view scalar) {
  return std::string(1, static_cast<char>(kSoftwareTag)) + std::string(scalar);
}

DeviceIdentity DeviceIdentity::software(std::string_view scalar) {
  auto key = crypto::p256::PrivateKey::fromScalar(scalar);
  if (!key) throw std::invalid_argument("not a P-256 private key");
  DeviceIdentity out;
  out.publicKey_ = key->publicKey();
  out.id_ = id(out.publicKey_);
  out.signer_ = [key = std::move(*key)](std::string_view data) { return key.sign(data); };
  return out;
}

std::unique_ptr<DeviceIdentity> DeviceIdentity::fromStored(std::string_view stored) {
  if (stored.size() != 33 || static_cast<unsigned char>(stored[0]) != kSoftwareTag) return nullptr;
  if (!crypto::p256::PrivateKey::fromScalar(stored.substr(1))) return nullptr;
  return std::unique_ptr<DeviceIdentity>(new DeviceIdentity(software(stored.substr(1))));
}

DeviceIdentity DeviceIdentity::load(const std::filesystem::path& file) {
  auto stored = readStore(file);
  if (stored && stored->size() <= kMaxStoredSize) {
    if (auto identity = fromStored(*stored)) return std::move(*identity);
  }
  auto scalar = newScalar();
  auto identity = software(scalar);
  // A folder that cannot be made fails with the file system's own error.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  try {
    files::atomicWrite(file, storedForm(scalar), 0600);
  } catch (const std::system_error&) {
    throw ConnectError::peerFailed("could not save the device identity");
  }
  return identity;
}

DeviceIdentity DeviceIdentity::loadService(std::string_view service, platform::Keychain& keychain) {
  using Status = platform::Keychain::Status;
  auto found = keychain.get(service, kKeychainAccount);
  if (found.status == Status::ok && found.data.size() <= kMaxStoredSize) {
    if (auto identity = fromStored(found.data)) return std::move(*identity);
  } else if (found.status != Status::ok && found.status != Status::notFound) {
    throw ConnectError::keychain(ConnectError::kInteractionNotAllowed);
  }
  auto scalar = newScalar();
  auto identity = software(scalar);
  auto status = keychain.set(service, kKeychainAccount, storedForm(scalar), "Tarnwick device identity");
  if (status != Status::ok)
    throw ConnectError::keychain(status == Status::exists ? ConnectError::kDuplicateItem
                                                          : ConnectError::kInteractionNotAllowed);
  return identity;
}

std::string DeviceIdentity::id(std::string_view publicKey) {
  return crypto::hex(crypto::sha256(publicKey).substr(0, 16));
}

bool DeviceIdentity::verify(std::string_view signature, std::string_view data, std::string_view publicKey) noexcept {
  try {
    return crypto::p256::verify(signature, data, publicKey);
  } catch (...) {  // expected: every defect, a failing allocation included, reads as false
    return false;
  }
}

}  // namespace tarnwick::connect
