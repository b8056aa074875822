#pragma once
// This device's lasting tunnel identity: one P-256 signing key. Its X9.63 public key is what phones
// pin and its id (the first 16 bytes of the key's SHA-256, in hex) is the name the relay knows it by.
//
// Stored form (file or keychain item): a tag byte, then the key: 2 and the 32-byte private scalar.
// Tag 1 (a hardware-held key) cannot exist here, so such a store is replaced like any undecodable one.
// Only a store that is missing or does not decode makes a new key; any other failure to read it fails
// the load and leaves it alone, so a passing fault never changes the id every phone pinned.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::platform {
class Keychain;
}

namespace tarnwick::connect {

class DeviceIdentity {
 public:
  using Signer = std::function<std::string(std::string_view)>;  // DER signature; throws on failure

  static constexpr unsigned char kSoftwareTag = 2;
  static constexpr size_t kMaxStoredSize = 4096;  // a larger store is undecodable
  static constexpr std::string_view kKeychainAccount = "identity";

  // Throws std::system_error when the file cannot be read for any reason but its absence, or when its
  // folder cannot be made; ConnectError::peerFailed("could not save the device identity") when the new
  // key cannot be written.
  static DeviceIdentity load(const std::filesystem::path& file);
  // The same over a keychain item (service as given, account "identity"): an unavailable keychain
  // fails with ConnectError::keychain, only a missing item (or one that does not decode) makes a key.
  static DeviceIdentity loadService(std::string_view service, platform::Keychain& keychain);
  // The identity of a software key given as its 32-byte scalar; nothing valid throws
  // std::invalid_argument.
  static DeviceIdentity software(std::string_view scalar);
  // Decodes a stored form; null when it does not decode.
  static std::unique_ptr<DeviceIdentity> fromStored(std::string_view stored);

  const std::string& id() const { return id_; }
  const std::string& publicKey() const { return publicKey_; }
  bool hardwareBacked() const { return false; }  // no secure element on this platform
  std::string sign(std::string_view data) const { return signer_(data); }

  // 32 lower-case hex characters of SHA-256 over the bytes exactly as given.
  static std::string id(std::string_view publicKey);
  // Never throws: a key off the curve, a raw r||s signature, trailing bytes or non-minimal DER: false.
  static bool verify(std::string_view signature, std::string_view data, std::string_view publicKey) noexcept;

 private:
  DeviceIdentity() = default;
  static std::string storedForm(std::string_view scalar);
  std::string id_, publicKey_;
  Signer signer_;
};

}  // namespace tarnwick::connect
