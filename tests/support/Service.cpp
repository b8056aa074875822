#include "support/Service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Uuid.hpp"
#include "core/Credentials.hpp"
#include "core/FileSeal.hpp"
#include "core/Phone.hpp"
#include "platform/Keychain.hpp"

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

// --- client ----------------------------------------------------------------------------------------

json::Value Reply::json() const { return json::parse(body); }

namespace {

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Reply Client::request(const std::string& method, const std::string& target, const std::optional<std::string>& body,
                      const std::optional<std::string>& bearer, double timeoutSeconds) const {
  static CurlInit init;
  Reply reply;
  CURL* h = curl_easy_init();
  if (!h) throw std::runtime_error("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_slist* headers = nullptr;
  if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return reply;
}

// --- service ---------------------------------------------------------------------------------------

namespace {

constexpr const char* kOutFile = "serve.out";
constexpr const char* kErrFile = "serve.err";

std::string readAll(const fs::path& p) {
  try {
    return files::read(p).value_or("");
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

Service::Service(const TempHome& home) : home_(home), port_(freePort()) {
  master_ = Credentials::randomHex(32);
  json::Value config = json::Value::object();
  config["token"] = master_;
  config["port"] = port_;
  config["name"] = "Test Mac";
  config["buildSecret"] = Credentials::randomHex(16);
  fs::create_directories(home_.state());
  fs::permissions(home_.state(), fs::perms::owner_all, fs::perm_options::replace);
  home_.writeFile(".tarnwick/config.json", json::encode(config));
  fs::permissions(home_.state() / "config.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // No tunnel unless the test asks for one: without the file the service would dial the maker's
  // signaling service.
  if (!fs::exists(home_.state() / "connect.json"))
    home_.writeFile(".tarnwick/connect.json", R"({"signaling": "http://127.0.0.1:9", "ice": [], "enabled": false})");
  // The child never sees a session bus, so its seal key lives in the file store of this home's
  // XDG_DATA_HOME; seeding files from this process uses the same store.
  FileSeal::setKeyProvider(
      FileSeal::keychainProvider(platform::Keychain::fileStore(home_.path() / ".local" / "share" / "tarnwick")));
}

Service::~Service() {
  try {
    stop();
  } catch (...) {
  }
}

void Service::launch() {
  if (pid_ > 0) throw std::logic_error("the service is already running");
  fs::path out = home_.path() / kOutFile, err = home_.path() / kErrFile;
  // Emptied here, not in the child: a poll must never find the previous run's banner.
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    if (extraEnv_.count(std::string(kv.substr(0, kv.find('='))))) continue;
    env.emplace_back(kv);
  }
  for (const auto& [name, value] : extraEnv_) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = command_.empty() ? std::vector<std::string>{TARNWICK_BIN, "serve"} : command_;
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string cwd = home_.path().string();
  std::optional<size_t> limit = fileSizeLimit_;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (limit) {
      // The limit and the ignored signal both survive exec: a write past it fails with EFBIG.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit size{static_cast<rlim_t>(*limit), static_cast<rlim_t>(*limit)};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
}

void Service::start(std::chrono::seconds limit) {
  launch();
  auto deadline = std::chrono::steady_clock::now() + limit;
  int retries = 3;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string expected = std::string(kBanner) + std::to_string(port_) + ".\n";
    if (out().find(expected) != std::string::npos) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Another test's connection can take the free port between choosing it and serve binding
      // it; a new port is then as good as the old one.
      if (retries-- > 0 && err().find("Address already in use") != std::string::npos) {
        port_ = freePort();
        auto config = json::parse(readAll(home_.state() / "config.json"));
        config["port"] = port_;
        files::atomicWrite(home_.state() / "config.json", json::encode(config), 0600);
        launch();
        continue;
      }
      throw std::runtime_error("tarnwick serve ended before its banner; stdout: " + out() + " stderr: " + err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill9();
  throw std::runtime_error("tarnwick serve printed no banner; stdout: " + out() + " stderr: " + err());
}

std::optional<int> Service::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Service::reap(std::chrono::milliseconds limit) {
  if (!waitExit(limit) && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
}

void Service::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap(std::chrono::seconds(5));
}

void Service::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(std::chrono::seconds(10));
}

std::string Service::out() const { return readAll(home_.path() / kOutFile); }
std::string Service::err() const { return readAll(home_.path() / kErrFile); }

std::string Service::seedPhone(const std::string& name, std::string* id) {
  if (pid_ > 0) throw std::logic_error("seed phones while the service is stopped");
  std::string key = Credentials::randomHex(32);
  Phone p;
  p.id = uuid::make();
  p.name = name;
  p.keyHash = Credentials::hash(key);
  p.createdAt = Clock::system()->now().floored();
  p.lastSeen = p.createdAt;
  auto list = phones::load(home_.state());
  list.push_back(p);
  phones::save(home_.state(), list);
  if (id) *id = p.id;
  return key;
}

}  // namespace tarnwick::test
