// Pairs a phone with a stopped service's home the way the store remembers one (phones.json, sealed
// with the home's file keychain), for benches that need a phone's key; prints the key.
//
//   live_screen_phone HOME
#include <cstdio>
#include <filesystem>

#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "core/Credentials.hpp"
#include "core/FileSeal.hpp"
#include "core/Phone.hpp"
#include "platform/Keychain.hpp"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path home = argv[1];
  FileSeal::setKeyProvider(
      FileSeal::keychainProvider(platform::Keychain::fileStore(home / ".local" / "share" / "tarnwick")));
  std::string key = Credentials::randomHex(32);
  Phone p;
  p.id = uuid::make();
  p.name = "Bench phone";
  p.keyHash = Credentials::hash(key);
  p.createdAt = Clock::system()->now().floored();
  p.lastSeen = p.createdAt;
  const auto state = home / ".tarnwick";
  auto list = phones::load(state);
  list.push_back(p);
  phones::save(state, list);
  std::printf("%s\n", key.c_str());
  return 0;
}
