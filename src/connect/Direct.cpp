#include "connect/Direct.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/WaitGroup.hpp"
#include "client/Outbound.hpp"
#include "connect/AccountClient.hpp"
#include "connect/ConnectDefaults.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/DirectPairing.hpp"
#include "connect/GstRtc.hpp"
#include "connect/MacEndpoint.hpp"
#include "connect/RtcContext.hpp"
#include "connect/SignalingClient.hpp"
#include "core/Config.hpp"
#include "http/Target.hpp"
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

// The watcher tasks: each bound to a cancellation signal emitted on their strand, all counted.
struct Direct::Watchers {
  explicit Watchers(Executor ex) : strand(asio::make_strand(ex)), group(WaitGroup::make(ex)) {}
  asio::strand<Executor> strand;
  std::shared_ptr<WaitGroup> group;
  std::mutex lock;  // signals
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

Direct::Direct(fs::path home, Settings settings, std::shared_ptr<const DeviceIdentity> identity,
               std::shared_ptr<PeerStore> peers, Options options)
    : home_(std::move(home)),
      settings_(std::move(settings)),
      identity_(std::move(identity)),
      peers_(std::move(peers)),
      clock_(options.clock ? options.clock : Clock::system()),
      logLimit_(options.logLimit),
      blocking_(options.blocking),
      watchIo_(options.io ? options.io : options.blocking),
      stop_(options.stop ? options.stop->child() : CancelToken()),
      accountTimeout_(options.accountTimeout),
      ice_(settings_.ice) {
  if (watchIo_) watchers_ = std::make_shared<Watchers>(*watchIo_);
  signaling_ = options.signaling;
  if (!signaling_ && blocking_) {
    SignalingClient::Options o;
    o.stop = stop_;
    signaling_ = std::make_shared<const SignalingClient>(settings_.signaling, identity_, *blocking_, o);
  }
}

Direct::~Direct() = default;

namespace {

asio::awaitable<bool> accountPhoneOf(std::weak_ptr<Direct> weak, std::string id) {
  auto self = weak.lock();
  if (!self) co_return false;
  bool yes = co_await self->isAccountPhone(std::move(id));
  co_return yes;
}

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
  options.blocking = runtime.blocking;
  options.io = runtime.io;
  options.stop = runtime.stop;
  options.signaling = client;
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
  direct->endpoint_->setAllowSitePort([weak](uint16_t port) {
    auto self = weak.lock();
    return self && self->allowsSitePort(port);
  });
  direct->endpoint_->setAccountPhone(
      [weak](std::string id) -> asio::awaitable<bool> { return accountPhoneOf(weak, std::move(id)); });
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
  watchTurn();
}

void Direct::watchTurn() {
  if (blocking_) spawnWatcher(turnLoop(weak_from_this(), clock_));
}

void Direct::spawnWatcher(asio::awaitable<void> task) {
  if (!watchers_ || stopping_) return;
  auto watchers = watchers_;
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard guard(watchers->lock);
    watchers->signals.push_back(signal);
  }
  watchers->group->add();
  asio::co_spawn(watchers->strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [watchers, signal](std::exception_ptr) {
                   // A watcher's failure ends that watcher only.
                   watchers->group->done();
                 }));
}

asio::awaitable<void> Direct::stop() {
  stopping_ = true;
  stop_->cancel();
  if (watchers_) {
    auto watchers = watchers_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
      std::lock_guard guard(watchers->lock);
      signals = watchers->signals;
    }
    asio::dispatch(watchers->strand, [signals] {
      for (const auto& s : signals) s->emit(asio::cancellation_type::terminal);
    });
    auto waiting = watchers->group->wait();
    co_await std::move(waiting);
  }
  if (wake_) wake_->stop();
  if (network_) network_->stop();
  if (endpoint_) {
    auto stopping = endpoint_->stop();
    co_await std::move(stopping);
  }
  if (context_) context_->stop();
  co_return;
}

asio::awaitable<void> Direct::revoke(std::string phoneID) {
  for (const auto& id : peers_->keysOfPhone(phoneID)) {
    try {
      auto revoking = revokeKey(id);
      co_await std::move(revoking);
    } catch (const std::exception&) {
      // The line is written all the same; the key stays pinned.
    }
    record("revoked " + id.substr(0, 8) + " (phone removed)");
  }
}

namespace {

// Runs a sealed save where the house runs blocking work: the blocking pool when there is one.
template <class F>
asio::awaitable<void> onBlocking(std::optional<Executor> blocking, F f) {
  if (!blocking) {
    f();
    co_return;
  }
  co_await offload(*blocking, std::move(f));
}

}  // namespace

asio::awaitable<void> Direct::revokeKey(std::string deviceId) {
  auto endpoint = endpoint_;
  auto peers = peers_;
  auto work = [endpoint, peers, deviceId] {
    if (endpoint)
      endpoint->revoke(deviceId);
    else
      peers->revoke(deviceId);
  };
  co_await onBlocking(blocking_, std::move(work));
}

asio::awaitable<void> Direct::pin(std::string publicKey, std::string name, std::optional<std::string> phoneID) {
  auto peers = peers_;
  auto work = [peers, publicKey = std::move(publicKey), name = std::move(name), phoneID = std::move(phoneID)] {
    peers->pin(publicKey, name, phoneID);
  };
  co_await onBlocking(blocking_, std::move(work));
}

// --- sites ---------------------------------------------------------------------------------------

std::set<uint16_t> Direct::sitePortsOf(const std::vector<SiteRow>& rows, uint16_t servicePort) {
  std::set<uint16_t> ports;
  for (const auto& row : rows) {
    if (row.saved && row.state != "localOnly") continue;
    if (row.port && *row.port >= 0 && *row.port <= 65535) ports.insert(static_cast<uint16_t>(*row.port));
  }
  ports.erase(servicePort);
  return ports;
}

bool Direct::allowsSitePort(uint16_t port) const {
  std::lock_guard guard(lock_);
  return sitePorts_.contains(port);
}

void Direct::watchSites(SiteListingSource sites, uint16_t servicePort) {
  spawnWatcher(sitesLoop(weak_from_this(), std::move(sites), servicePort, clock_));
}

asio::awaitable<void> Direct::sitesLoop(std::weak_ptr<Direct> weak, SiteListingSource sites, uint16_t servicePort,
                                        std::shared_ptr<Clock> clock) {
  for (;;) {
    if (weak.expired()) co_return;
    std::optional<std::vector<SiteRow>> rows;
    try {
      auto listing = sites();
      auto got = co_await std::move(listing);
      rows = std::move(got);
    } catch (const std::exception&) {
      // The ports of the last good listing stay.
    }
    if (rows) {
      auto ports = sitePortsOf(*rows, servicePort);
      if (auto self = weak.lock()) {
        std::lock_guard guard(self->lock_);
        self->sitePorts_ = std::move(ports);
      }
    }
    bool slept = co_await clock->nap(kSitePeriod);
    if (!slept) co_return;
  }
}

// --- relay servers -------------------------------------------------------------------------------

asio::awaitable<void> Direct::turnLoop(std::weak_ptr<Direct> weak, std::shared_ptr<Clock> clock) {
  for (;;) {
    double wait = kTurnRetry;
    {
      auto self = weak.lock();
      if (!self || self->stopping_) co_return;
      auto pass = self->refreshTurn();
      wait = co_await std::move(pass);
    }
    bool slept = co_await clock->nap(wait);
    if (!slept) co_return;
  }
}

asio::awaitable<double> Direct::refreshTurn() {
  auto fetching = accountSummary(true);
  auto summary = co_await std::move(fetching);
  if (!summary) co_return kTurnRetry;
  std::vector<std::string> servers;
  try {
    AccountClient client = account();
    auto turning = client.turn();
    auto got = co_await std::move(turning);
    servers = std::move(got);
  } catch (const std::exception&) {
    co_return kTurnRetry;
  }
  std::vector<std::string> ice = settings_.ice;
  ice.insert(ice.end(), servers.begin(), servers.end());
  if (endpoint_) endpoint_->setIceServers(ice);
  {
    std::lock_guard guard(lock_);
    ice_ = ice;
  }
  size_t relays = std::count_if(servers.begin(), servers.end(), [](const auto& s) { return s.starts_with("turn"); });
  record("relay ready (" + std::to_string(relays) + " relay addresses)");
  co_return kTurnRefresh;
}

std::vector<std::string> Direct::iceServers() const {
  std::lock_guard guard(lock_);
  return ice_;
}

// --- the account ---------------------------------------------------------------------------------

AccountClient Direct::account() const {
  if (!blocking_) throw std::logic_error("the tunnel manager has no blocking pool for account calls");
  return AccountClient(settings_.signaling, identity_, *blocking_, accountTimeout_, stop_);
}

asio::awaitable<std::optional<AccountSummary>> Direct::accountSummary(bool fresh) {
  if (!fresh) {
    auto cached = cachedSummary();
    if (cached) co_return cached->summary;
  }
  std::optional<AccountSummary> summary;
  if (blocking_) {
    try {
      AccountClient client = account();
      auto asking = client.me();
      auto got = co_await std::move(asking);
      summary = std::move(got);
    } catch (const std::exception&) {
      // Not signed in or not reachable: cached as absent all the same.
    }
  }
  {
    std::lock_guard guard(lock_);
    accountCache_ = CachedSummary{summary, clock_->monotonic() + kAccountLife};
  }
  co_return summary;
}

std::optional<Direct::CachedSummary> Direct::cachedSummary() const {
  std::lock_guard guard(lock_);
  if (accountCache_ && accountCache_->until > clock_->monotonic()) return accountCache_;
  return std::nullopt;
}

void Direct::forgetAccountCache() {
  std::lock_guard guard(lock_);
  accountCache_.reset();
}

namespace {

bool listsPhone(const std::optional<AccountSummary>& summary, const std::string& id) {
  if (!summary) return false;
  return std::any_of(summary->devices.begin(), summary->devices.end(),
                     [&](const auto& d) { return d.id == id && d.kind == "iphone"; });
}

}  // namespace

asio::awaitable<bool> Direct::isAccountPhone(std::string id) {
  // A cached summary that lists the phone is enough; otherwise the account is asked once. Without a
  // cached summary that one question is the fresh one: asking the cached way first would ask twice.
  auto cached = cachedSummary();
  if (cached && listsPhone(cached->summary, id)) co_return true;
  auto freshAsk = accountSummary(true);
  auto fresh = co_await std::move(freshAsk);
  co_return listsPhone(fresh, id);
}

bool Direct::takeAccountProof(const std::string& deviceId, const std::string& time, const std::string& signature) {
  const double now = clock_->monotonic();
  std::string key = deviceId + " " + time + " " + signature;
  std::lock_guard guard(lock_);
  std::erase_if(proofs_, [&](const auto& entry) { return now - entry.second >= kProofMemory; });
  return proofs_.emplace(std::move(key), now).second;
}

// --- links ---------------------------------------------------------------------------------------

std::string Direct::percentEncode(std::string_view text) { return encodePathSegment(text); }

std::string Direct::invite(std::string_view code, std::string_view name) const {
  std::string ice;
  for (const auto& server : settings_.ice) {
    if (!ice.empty()) ice += ',';
    ice += server;
  }
  const std::pair<std::string_view, std::string> fields[] = {
      {"m", identity_->id()},     {"k", base64::encode(identity_->publicKey())},
      {"s", settings_.signaling}, {"i", ice},
      {"c", std::string(code)},   {"n", std::string(name)},
  };
  std::string link = "mirrow://direct?";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) link += '&';
    first = false;
    link += key;
    link += '=';
    link += percentEncode(value);
  }
  return link;
}

// --- the build relay -----------------------------------------------------------------------------

std::string Direct::buildKey(std::string_view installURL, const LocalBuild& build) {
  struct statx sx {};
  uint64_t size = 0;
  std::string time = "0";
  if (::statx(AT_FDCWD, build.file.c_str(), 0, STATX_SIZE | STATX_MTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_SIZE) size = sx.stx_size;
    if (sx.stx_mask & STATX_MTIME) {
      char buffer[48];
      std::snprintf(buffer, sizeof buffer, "%lld.%09u", static_cast<long long>(sx.stx_mtime.tv_sec),
                    sx.stx_mtime.tv_nsec);
      time = buffer;
    }
  }
  return std::string(installURL) + "|" + build.version + "|" + std::to_string(size) + "|" + time;
}

asio::awaitable<std::string> Direct::relay(std::string installURL, BuildLookup lookup) {
  auto finding = lookup(installURL);
  LocalBuild build = co_await std::move(finding);
  std::string key = buildKey(installURL, build);
  std::optional<std::string> known;
  {
    std::lock_guard guard(lock_);
    auto it = relayed_.find(key);
    if (it != relayed_.end() && it->second.until > clock_->monotonic()) known = it->second.link;
  }
  if (known) co_return *known;
  if (!signaling_) throw std::runtime_error("the tunnel has no signaling client for uploads");
  auto uploading = signaling_->uploadBuild(build.file, build.bundle, build.version, build.title);
  std::string link = co_await std::move(uploading);
  {
    std::lock_guard guard(lock_);
    relayed_[key] = Relayed{link, clock_->monotonic() + kRelayLife};
  }
  record("relayed " + build.title + " " + build.version + " for install");
  co_return link;
}

fs::path Direct::logFile() const { return home_ / ".tarnwick" / "connect.log"; }

void Direct::record(std::string_view text) {
  std::string line = clock_->now().iso() + " " + std::string(text);
  {
    std::lock_guard guard(lock_);
    events_.push_back(line);
    if (events_.size() > kTail) events_.erase(events_.begin(), events_.end() - kTail);
    recentJson_.reset();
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

std::string Direct::statusJson() const {
  auto phones = peers_->servedJson();
  std::shared_ptr<const std::string> recent;
  json::Value live, lastLink;
  {
    std::lock_guard guard(lock_);
    if (!recentJson_) recentJson_ = std::make_shared<const std::string>(json::encode(json::Value(events_)));
    recent = recentJson_;
    live = static_cast<int64_t>(linked_.size());
    if (lastLink_) lastLink = lastLink_->seconds();
  }
  // The members as the encoder writes an object: keys in byte order, no blanks. Each value encoded
  // alone comes out as it does inside the object (slashes escaped, numbers and bad UTF-8 the same).
  std::map<std::string, std::string> members;
  members["enabled"] = "true";
  members["macID"] = json::encode(json::Value(identity_->id()));
  members["macKey"] = json::encode(json::Value(base64::encode(identity_->publicKey())));
  members["hardwareKey"] = identity_->hardwareBacked() ? "true" : "false";
  members["signaling"] = json::encode(json::Value(settings_.signaling));
  members["phones"] = *phones;
  members["recent"] = *recent;
  members["live"] = json::encode(live);
  if (!lastLink.is_null()) members["lastLink"] = json::encode(lastLink);
  size_t size = 2;
  for (const auto& [key, value] : members) size += key.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  }
  out += '}';
  return out;
}

Direct::Details Direct::details() const {
  return Details{identity_->id(), base64::encode(identity_->publicKey()), settings_.signaling, settings_.ice};
}

}  // namespace tarnwick::connect
