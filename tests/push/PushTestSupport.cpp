#include "PushTestSupport.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/Files.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

std::string runOrThrow(const std::string& program, const std::vector<std::string>& args) {
  auto r = process::run(program, args, {.timeout = 60});
  if (r.status != 0) throw std::runtime_error(program + " failed: " + r.output);
  return r.output;
}

std::string python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return runOrThrow(kPython, all);
}

KeyFiles makeP256Key(const fs::path& dir, const std::string& name) {
  KeyFiles k{dir / (name + ".pem"), dir / (name + ".p8"), dir / (name + ".pub")};
  runOrThrow("/usr/bin/openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", k.sec1.string()});
  runOrThrow("/usr/bin/openssl", {"pkcs8", "-topk8", "-nocrypt", "-in", k.sec1.string(), "-out", k.pkcs8.string()});
  runOrThrow("/usr/bin/openssl", {"ec", "-in", k.sec1.string(), "-pubout", "-out", k.publicKey.string()});
  return k;
}

Certificate makeCertificate(const fs::path& dir) {
  Certificate c{dir / "server.crt", dir / "server.key"};
  runOrThrow("/usr/bin/openssl",
             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
              "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", c.key.string(),
              "-out", c.cert.string()});
  return c;
}

FakeServer::FakeServer(const std::string& program, const Certificate& certificate, const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  script("{}");
  std::ofstream(dir_ / "requests.jsonl").close();
  const std::string js = std::string(TARNWICK_TEST_DATA) + "/push/" + program;
  std::vector<std::string> args{"/usr/bin/node",
                                js,
                                "0",
                                certificate.cert.string(),
                                certificate.key.string(),
                                (dir_ / "script.json").string(),
                                (dir_ / "requests.jsonl").string(),
                                (dir_ / "ready").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("node could not be started");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ / "ready")) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(program + " ended before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(program + " did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(files::read(dir_ / "ready").value_or("0"));
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void FakeServer::script(const std::string& json) const { files::atomicWrite(dir_ / "script.json", json, 0644); }

std::vector<std::string> FakeServer::requests() const {
  std::ifstream in(dir_ / "requests.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> FakeServer::waitForRequests(size_t n) const {
  std::vector<std::string> r;
  eventually(
      [&] {
        r = requests();
        return r.size() >= n;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  return r;
}

}  // namespace tarnwick::test
