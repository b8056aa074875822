#pragma once
// Helpers of the push tests: keys and certificates made by the openssl program, Debian's python3 with
// its cryptography and jwt modules as independent checkers, and the fake Apple and relay servers.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

// Runs a program to completion; fails the test (throws) when it does not exit 0. Returns its output.
std::string runOrThrow(const std::string& program, const std::vector<std::string>& args);
// Debian's own interpreter, which has python3-cryptography and python3-jwt.
inline constexpr const char* kPython = "/usr/bin/python3";
std::string python(const std::string& script, const std::vector<std::string>& args = {});
// Opens a sealed text with python3-cryptography (AESGCM, nonce first, tag last); its arguments are the
// key and the sealed box in base64, then the associated data.
inline constexpr const char* kOpenSealed = R"(
import sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, sealed, aad = base64.b64decode(sys.argv[1]), base64.b64decode(sys.argv[2]), sys.argv[3].encode()
sys.stdout.write(AESGCM(key).decrypt(sealed[:12], sealed[12:], aad).decode())
)";
// The device the relay registrations of the tests name.
inline const std::string kRelayDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A P-256 private key in SEC1 ("EC PRIVATE KEY") form at `dir/name`, its PKCS#8 copy at `name.p8` and
// the public key at `name.pub`.
struct KeyFiles {
  std::filesystem::path sec1, pkcs8, publicKey;
};
KeyFiles makeP256Key(const std::filesystem::path& dir, const std::string& name);

// A self-signed certificate for 127.0.0.1 and localhost with its key.
struct Certificate {
  std::filesystem::path cert, key;
};
Certificate makeCertificate(const std::filesystem::path& dir);

// One fake server run by node from tests/push/: started on a free port, stopped (by its pid) at the
// end. It appends one JSON line per request it received to `requests`, and answers by the JSON
// `script` file it re-reads for every request.
class FakeServer {
 public:
  // `program` is "fake_apple_push.js" or "fake_relay.js".
  FakeServer(const std::string& program, const Certificate& certificate, const std::filesystem::path& dir);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replaces the answer script.
  void script(const std::string& json) const;
  // The requests received so far, one JSON text each.
  std::vector<std::string> requests() const;
  // Waits (up to 20 s of real time) until at least n requests have come.
  std::vector<std::string> waitForRequests(size_t n) const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnwick::test
