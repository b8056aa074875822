#include "connect/Direct.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/strand.hpp>
#include <cerrno>
#include <cstdio>

#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "client/Outbound.hpp"
#include "connect/ConnectDefaults.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/DirectPairing.hpp"
#include "connect/GstRtc.hpp"
#include "connect/MacEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingClient.hpp"
#include "core/Config.hpp"
#include "platform/NetWatch.hpp"
#include "platform/WakeWatch.hpp"

namespace tarnwick::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<EndpointEvent::Kind, std::string_view>, 5> kEventKindNames = {{
    {EndpointEvent::Kind::connected, "connected"},
    {EndpointEvent::Kind::rejected, "rejected"},
    {EndpointEvent::Kind::closed, "closed"},
    {EndpointEvent::Kind::paired, "paired"},
    {EndpointEvent::Kind::failed, "failed"},
}};

fs::path stateFolder(const fs::path& home) {
  fs::path state = home / ".tarnwick";
  Config::moveOldFolder(home, state);
  return state;
}

// The file's bytes when it is a regular file we may read (up to one byte past `limit`), else nothing.
std::optional<std::string> readBounded(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(limit + 1);
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return out;
}

std::optional<Direct::Settings> decodeSettings(std::string_view bytes) {
  auto value = json::tryParse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* signaling = json::member(*value, "signaling");
  const json::Value* ice = json::member(*value, "ice");
  const json::Value* enabled = json::member(*value, "enabled");
  if (!signaling || !signaling->is_string() || !ice || !ice->is_array()) return std::nullopt;
  Direct::Settings s;
  s.signaling = signaling->get_ref<const std::string&>();
  for (const auto& entry : *ice) {
    if (!entry.is_string()) return std::nullopt;
    s.ice.push_back(entry.get_ref<const std::string&>());
  }
  if (enabled && !enabled->is_null()) {
    if (!enabled->is_boolean()) return std::nullopt;
    s.enabled = enabled->get<bool>();
  }
  return s;
}

}  // namespace

std::string_view EndpointEvent::text(Kind kind) {
  for (const auto& [k, name] : kEventKindNames)
    if (k == kind) return name;
  return {};
}

std::optional<EndpointEvent::Kind> EndpointEvent::kindNamed(std::string_view text) {
  for (const auto& [k, name] : kEventKindNames)
    if (name == text) return k;
  return std::nullopt;
}

Direct::Settings Direct::Settings::standard() {
  Settings s;
  s.signaling = std::string(kDefaultServiceBase);
  for (auto server : kDefaultStunServers) s.ice.emplace_back(server);
  s.enabled = true;
  return s;
}

std::optional<Direct::Settings> Direct::settings(const fs::path& home) {
  auto bytes = readBounded(stateFolder(home) / "connect.json", kSettingsMaxBytes);
  std::optional<Settings> s;
  if (!bytes)
    s = Settings::standard();
  else if (bytes->size() <= kSettingsMaxBytes)
    s = decodeSettings(*bytes);
  if (!s || s->enabled == false || !outbound::parsesAsURL(s->signaling)) return std::nullopt;
  return s;
}

json::Value Direct::Status::toJson() const {
  json::Value o = json::Value::object();
  o["enabled"] = enabled;
  if (macID) o["macID"] = *macID;
  if (macKey) o["macKey"] = *macKey;
  if (hardwareKey) o["hardwareKey"] = *hardwareKey;
  if (signaling) o["signaling"] = *signaling;
  json::Value list = json::Value::array();
  for (const auto& p : phones) list.push_back(p.apiJson());
  o["phones"] = std::move(list);
  o["recent"] = recent;
  if (live) o["live"] = *live;
  if (lastLink) o["lastLink"] = *lastLink;
  return o;
}

json::Value Direct::Details::toJson() const {
  json::Value o = json::Value::object();
  o["macID"] = macID;
  o["macKey"] = macKey;
  o["signaling"] = signaling;
  o["ice"] = ice;
  return o;
}

Direct::Direct(fs::path home, Settings settings, std::shared_ptr<const DeviceIdentity> identity,
               std::shared_ptr<PeerStore> peers, Options options)
    : home_(std::move(home)),
      settings_(std::move(settings)),
      identity_(std::move(identity)),
      peers_(std::move(peers)),
      clock_(options.clock ? options.clock : Clock::system()),
      logLimit_(options.logLimit) {}

Direct::~Direct() = default;

namespace {

asio::awaitable<bool> directPairing(std::weak_ptr<Store> weakStore, std::shared_ptr<Clock> clock, std::string macID,
                                    std::string proof, std::string phoneKey, std::string nonce) {
  auto store = weakStore.lock();
  if (!store) co_return false;
  bool ok = co_await checkDirectPairing(*store, std::move(proof), std::move(phoneKey), std::move(macID),
                                        std::move(nonce), clock->now());
  co_return ok;
}

}  // namespace

std::shared_ptr<Direct> Direct::make(const fs::path& home, Runtime runtime) {
  auto settings = Direct::settings(home);
  if (!settings) return nullptr;
  const fs::path state = stateFolder(home);
  auto identity = std::make_shared<const DeviceIdentity>(DeviceIdentity::load(state / "connect-identity"));
  std::unique_ptr<Rtc> rtc;
  std::string why;
  rtc = runtime.rtc ? runtime.rtc() : makeGstRtc(&why);
  if (!rtc) {
    std::fprintf(stderr, "tarnwick: the tunnel is off: %s\n", why.empty() ? "no WebRTC back end" : why.c_str());
    return nullptr;
  }
  SignalingClient::Options signalingOptions;
  signalingOptions.stop = runtime.stop;
  auto client =
      std::make_shared<const SignalingClient>(settings->signaling, identity, runtime.blocking, signalingOptions);
  auto peers = std::make_shared<PeerStore>(state / "connect-peers.json");
  auto clock = runtime.clock ? runtime.clock : Clock::system();
  Options options;
  options.clock = clock;
  options.logLimit = runtime.logLimit;
  auto direct = std::make_shared<Direct>(home, *settings, identity, peers, options);
  direct->context_ = std::make_shared<RtcContext>(std::move(rtc));

  MacEndpoint::Parts parts;
  parts.context = direct->context_;
  parts.identity = identity;
  parts.signaling = PhoneEndpoint::Signaling::of(client);
  parts.store = peers;
  parts.iceServers = settings->ice;
  parts.forwardPort = runtime.forwardPort;
  std::weak_ptr<Store> weakStore = runtime.store;
  std::string macID = identity->id();
  parts.pairing = [weakStore, clock, macID](std::string proof, std::string key, std::string nonce) {
    return directPairing(weakStore, clock, macID, std::move(proof), std::move(key), std::move(nonce));
  };
  parts.io = runtime.io;
  parts.clock = clock;
  direct->io_ = runtime.io;
  direct->endpoint_ = MacEndpoint::make(std::move(parts));
  std::weak_ptr<Direct> weak = direct;
  direct->endpoint_->setOnEvent([weak](const EndpointEvent& event) {
    if (auto self = weak.lock()) self->handle(event);
  });
  return direct;
}

void Direct::start() {
  if (started_ || !endpoint_) return;
  started_ = true;
  endpoint_->start();
  std::weak_ptr<MacEndpoint> weakEndpoint = endpoint_;
  wake_ = platform::WakeWatch::make(asio::make_strand(*io_), [weakEndpoint] {
    if (auto endpoint = weakEndpoint.lock()) endpoint->reopenListen();
  });
  wake_->start();
  // Every change of the network reopens the signaling stream: its connection may ride an address that
  // is gone. Without the routing socket the tunnel still works; it just notices later.
  std::string why;
  network_ = platform::NetWatch::make(
      asio::make_strand(*io_),
      [weakEndpoint] {
        if (auto endpoint = weakEndpoint.lock()) endpoint->reopenListen();
      },
      &why);
  if (network_) {
    network_->start();
  } else {
    record("no network watch: " + why);
  }
  record("listening on " + settings_.signaling + " as " + identity_->id().substr(0, 8));
}

asio::awaitable<void> Direct::stop() {
  if (wake_) wake_->stop();
  if (network_) network_->stop();
  if (endpoint_) {
    auto stopping = endpoint_->stop();
    co_await std::move(stopping);
  }
  if (context_) context_->stop();
  co_return;
}

void Direct::revoke(const std::string& phoneID) {
  for (const auto& id : peers_->keysOfPhone(phoneID)) {
    try {
      if (endpoint_)
        endpoint_->revoke(id);
      else
        peers_->revoke(id);
    } catch (const std::exception&) {
      // The line is written all the same; the key stays pinned.
    }
    record("revoked " + id.substr(0, 8) + " (phone removed)");
  }
}

fs::path Direct::logFile() const { return home_ / ".tarnwick" / "connect.log"; }

void Direct::record(std::string_view text) {
  std::string line = clock_->now().iso() + " " + std::string(text);
  {
    std::lock_guard guard(lock_);
    events_.push_back(line);
    if (events_.size() > kTail) events_.erase(events_.begin(), events_.end() - kTail);
  }
  appendToFile(line + "\n");
}

void Direct::appendToFile(const std::string& line) {
  const fs::path file = stateFolder(home_) / "connect.log";
  std::lock_guard guard(fileLock_);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) + line.size() > logLimit_) {
    fs::path old = file;
    old += ".1";
    ::rename(file.c_str(), old.c_str());
  }
  try {
    files::append(file, line, 0600);
  } catch (const std::exception&) {
    // The log is a courtesy: the tail in memory still has the line.
  }
}

void Direct::handle(const EndpointEvent& event) {
  {
    std::lock_guard guard(lock_);
    if (event.current) {
      if (event.kind == EndpointEvent::Kind::connected) {
        linked_.insert(event.phone);
        lastLink_ = clock_->now();
      } else if (event.kind == EndpointEvent::Kind::closed || event.kind == EndpointEvent::Kind::failed) {
        if (linked_.erase(event.phone) > 0) lastLink_ = clock_->now();
      }
    }
  }
  record(std::string(EndpointEvent::text(event.kind)) + " " + event.phone.substr(0, 8) + " " + event.detail);
}

Direct::Status Direct::status() const {
  Status s;
  s.enabled = true;
  s.macID = identity_->id();
  s.macKey = base64::encode(identity_->publicKey());
  s.hardwareKey = identity_->hardwareBacked();
  s.signaling = settings_.signaling;
  s.phones = peers_->all();
  {
    std::lock_guard guard(lock_);
    s.recent = events_;
  }
  {
    std::lock_guard guard(lock_);
    s.live = static_cast<int64_t>(linked_.size());
  }
  {
    std::lock_guard guard(lock_);
    if (lastLink_) s.lastLink = lastLink_->seconds();
  }
  return s;
}

Direct::Details Direct::details() const {
  return Details{identity_->id(), base64::encode(identity_->publicKey()), settings_.signaling, settings_.ice};
}

}  // namespace tarnwick::connect
