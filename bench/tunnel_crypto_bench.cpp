// Tunnel crypto figures, run through bench/tunnel_crypto.sh, one thread each:
//  1. DeviceIdentity.sign and DeviceIdentity.verify per second;
//  2. EnvelopeVerifier.verify of an offer carrying a 4 KB SDP, JSON decoding included, per second;
//  3. the time of one pin into a sealed store already holding 200 keys, and the file's size (the
//     script sets it beside dd writing and fsyncing the same size).
// Usage: bench_tunnel_crypto_bench <temporary folder>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Crypto.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Envelope.hpp"
#include "connect/EnvelopeVerifier.hpp"
#include "connect/PeerStore.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using Steady = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 3;

// Calls `step` until kSeconds have passed; the rate per second.
template <class F>
double rate(F step) {
  auto start = Steady::now();
  long n = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) step();
    n += 16;
    elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  } while (elapsed < kSeconds);
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <temporary folder>\n", argv[0]);
    return 2;
  }
  std::filesystem::path work = argv[1];
  auto me = DeviceIdentity::software(crypto::p256::PrivateKey::generateCompact().scalar());
  auto phone = DeviceIdentity::software(crypto::p256::PrivateKey::generateCompact().scalar());
  const std::string data(128, 'x');
  auto signature = me.sign(data);
  bool ok = true;
  std::printf("sign_per_s %.0f\n", rate([&] { signature = me.sign(data); }));
  std::printf("verify_per_s %.0f\n", rate([&] { ok = DeviceIdentity::verify(signature, data, me.publicKey()) && ok; }));

  std::string sdp = "v=0\r\n";
  while (sdp.size() < 4096) sdp += "a=candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0\r\n";
  auto offer = Envelope::make(Envelope::Kind::offer, phone.id(), me.id(), "session", sdp, phone.publicKey(),
                              std::nullopt, Date::fromSeconds(1'800'000'000), "nonce")
                   .signedBy(phone);
  auto text = offer.toJson();
  std::printf("envelope_verify_per_s %.0f\n", rate([&] {
                // A fresh verifier each time: the same envelope would otherwise be a replay.
                EnvelopeVerifier verifier(me.id(), 60);
                auto decoded = Envelope::fromJson(text);
                verifier.verify(decoded, *decoded.publicKey, 1'800'000'000);
              }));

  FileSeal::setKeyProvider(FileSeal::keychainProvider(platform::Keychain::fileStore(work / "keychain")));
  auto file = work / "state" / "connect-peers.json";
  PeerStore store(file);
  for (int i = 0; i < 200; ++i)
    store.pin(crypto::p256::PrivateKey::generateCompact().publicKey(), "iPhone", std::nullopt);
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(crypto::p256::PrivateKey::generateCompact().publicKey());
  auto start = Steady::now();
  for (const auto& key : keys) store.pin(key, "iPhone", std::nullopt);
  double pinMs =
      std::chrono::duration<double, std::milli>(Steady::now() - start).count() / static_cast<double>(keys.size());
  std::printf("pin_ms %.3f\n", pinMs);
  std::printf("peers_file_bytes %ju\n", static_cast<uintmax_t>(std::filesystem::file_size(file)));
  return ok ? 0 : 1;
}
