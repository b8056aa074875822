#pragma once
// The service's durable store, one actor: the inbox items and the event log, the push devices, the
// presence mode, the monthly statistics, the pending pairing code with its attempt limit, the paired
// phones and bearer authentication.
//
// Every change is saved before it becomes visible: an operation works on a copy, writes it to disk,
// and only then replaces the state in memory, so a failed write leaves file and memory as they were.
// Changes to items that arrive together are saved together (group commit): each is applied in turn to
// the group's copy, on the strand, with its checks; the group is written once; then every caller of
// the group is answered, in the order applied, only once its change is on disk. A failed write fails
// every change of its group and no other: the next group starts again from what is on disk.
//
// Standing passes (expiry, the phone fallback) look only at what can be due: the earliest expiry
// and the asks held on the Mac are kept aside at each change, so an idle store touches no item.
// Files in ~/.tarnwick (0700): items.json, log.jsonl, phones.json (sealed), devices.json and
// presence.json, all 0600.
//
// Every operation runs on the store's strand, except bearer authentication: it reads the paired
// phones as last committed (an immutable list the store publishes after each change to them), so a
// bearer check never queues behind a write of items.json. `wait` is the only operation that gives
// the store up in the middle: it sleeps until the item changes or its deadline passes.
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Device.hpp"
#include "core/Identity.hpp"
#include "core/Models.hpp"
#include "core/Phone.hpp"
#include "core/RelayRegistration.hpp"

namespace tarnwick {

// The one pending pairing code; only its hash is kept.
struct PendingPairing {
  std::string hash;
  Date expiresAt;
  int64_t failures = 0;
  // The one phone key whose tunnel proofs this code accepts: the first that passed.
  std::optional<std::string> tunnelKey;
};

// What the Mac shows to pair a phone.
struct PairingCode {
  std::string code;
  std::optional<Date> expiresAt;

  static constexpr auto jsonFields =
      json::fields(json::field("code", &PairingCode::code), json::field("expiresAt", &PairingCode::expiresAt));
};

// What a phone receives for a right code: its new bearer key (handed out once) and this Mac's name.
struct PairingResult {
  std::string key;
  std::string name;

  static constexpr auto jsonFields =
      json::fields(json::field("key", &PairingResult::key), json::field("name", &PairingResult::name));
};

// The outcome of pairing a phone of the same account.
struct AccountPairing {
  std::string key;
  std::string phoneID;
};

// A paired phone as listed, without its key hash.
struct PhoneSummary {
  std::string id;
  std::string name;
  Date createdAt;
  Date lastSeen;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &PhoneSummary::id), json::field("name", &PhoneSummary::name),
      json::field("createdAt", &PhoneSummary::createdAt), json::field("lastSeen", &PhoneSummary::lastSeen));
  friend bool operator==(const PhoneSummary&, const PhoneSummary&) = default;
};

// The writes the store makes. Tests swap one to provoke a failure (running as root, permissions
// cannot). Each throws on failure.
struct StoreWriter {
  using Write = std::function<void(const std::filesystem::path&, std::string_view bytes, mode_t mode)>;
  Write replace;        // atomic whole-file replace, created with `mode`
  Write append;         // one write at the end, created with `mode` when missing, flushed to disk
  Write replaceSealed;  // atomic replace, then the file seal
  static StoreWriter standard();
};

struct StoreOptions {
  std::shared_ptr<Clock> clock = Clock::system();
  StoreWriter writer = StoreWriter::standard();
  // The relay origin a device's relay registration must name.
  std::string relayOrigin = std::string(RelayRegistration::kOrigin);
  // Where the item and log writes run (a blocking pool), so that the store keeps serving reads and
  // gathering the next group of changes while a group is flushed. None: on the store's strand.
  std::optional<Executor> writes;
  // The most bytes the encoded items may take together (items.json, and a whole listing); over it,
  // a new item pushes out the oldest items that no longer wait, and is refused (storageFull) when
  // that is not enough.
  size_t itemBytes = kItemBytes;
  static constexpr size_t kItemBytes = 64u << 20;
};

class Store : public Actor, public std::enable_shared_from_this<Store> {
 public:
  // The attempt limit shared by every kind of pairing.
  static constexpr size_t kPairAttemptLimit = 20;
  static constexpr double kPairAttemptWindow = 60;       // seconds
  static constexpr double kPairingCodeLife = 600;        // seconds
  static constexpr int64_t kPairingCodeMaxFailures = 4;  // more than this ends the code
  static constexpr size_t kPhoneNameMaxBytes = 256;
  static constexpr size_t kAuthorizationMaxBytes = 1024;
  static constexpr double kLastSeenStep = 60;      // seconds between saved lastSeen refreshes
  static constexpr double kWaitCap = 120;          // seconds a wait lasts at most
  static constexpr double kDefaultTimeout = 1800;  // seconds before an item without a time-out expires
  static constexpr double kMaxTimeout = 86400;

  // Opens the store of `home`: its folder is Config::directory(home), made 0700 when missing.
  // Throws what the opening fails with (the folder cannot be made, a file cannot be read or decoded).
  Store(Executor ex, const std::filesystem::path& home, StoreOptions options = {});
  ~Store() override;

  const std::filesystem::path& directory() const { return directory_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // Where an undecodable devices.json was moved at opening, if it was.
  const std::optional<std::filesystem::path>& setAsideDevicesFile() const { return setAsideDevices_; }

  // --- items and the event log ---------------------------------------------------------------

  // Expires the waiting items that are due at `now`; fails only when saving fails.
  asio::awaitable<void> expire(Date now);
  // Answers "Sent" to every waiting input request of one terminal.
  asio::awaitable<void> closeInput(std::string terminal, Date now);
  asio::awaitable<Item> create(CreateRequest request, Item::Kind kind, Date now);
  // The newest min(limit, 500) items; a negative limit is badRequest.
  asio::awaitable<std::vector<Item>> list(int64_t limit);
  // Every item, newest first (no expiry pass).
  asio::awaitable<std::vector<Item>> items();
  // The inbox listing's answer body, {"items": [...], "now": now}, for the newest min(limit, 500)
  // items, assembled from each item's kept encoded form (listed form: see setListedForm) after an
  // expiry pass; a negative limit is badRequest. Shared: the same bytes while nothing changes.
  // With `before`, the page continues after that item (the next older ones; notFound when it is no
  // longer there), so a large inbox is read a page at a time.
  asio::awaitable<std::shared_ptr<const std::string>> listing(int64_t limit, Date now,
                                                              std::optional<std::string> before = std::nullopt);
  // The listing body last assembled, when it still answers (limit, now) without the strand: nothing
  // changed since, the same second, no item can have expired. Empty otherwise. Any thread.
  std::shared_ptr<const std::string> listingReady(int64_t limit, Date now) const;
  // The newest min(limit, 500) items as stored, without copying them.
  asio::awaitable<std::vector<std::shared_ptr<const Item>>> recent(int64_t limit);
  // The asks kept on the Mac that the phone has not been told of: waiting asks delivered "mac"
  // without phoneAlertedAt, newest first (no expiry pass).
  asio::awaitable<std::vector<Item>> heldForPhone();
  // How a listed item differs from the stored one (the route's icon rule). Set once at composition,
  // before any listing.
  void setListedForm(std::function<void(Item&)> form) { listedForm_ = std::move(form); }
  // Items looked at by the standing passes so far (expiry scans and the phone fallback); a test's
  // window onto "an idle store touches nothing".
  uint64_t itemsExamined() const { return examined_.load(); }
  // Waits the store holds, to be woken by a change; read on the strand, or while nothing runs.
  size_t waitsHeld() const { return waiters_->size(); }
  asio::awaitable<Item> item(std::string id);
  asio::awaitable<Item> answer(std::string id, std::string answer, Date now);
  // The item the first time it is claimed for a phone alert; nothing afterwards.
  asio::awaitable<std::optional<Item>> claimPhoneAlert(std::string id, Date now);
  // The item once it no longer waits, or as it is after min(timeout, 120) seconds. Cancellable.
  asio::awaitable<Item> wait(std::string id, double timeoutSeconds);
  // The same as the store holds it: the item and its encoded form, shared rather than copied, so that
  // thousands of long polls hold a pointer each while they wait and encode nothing when they wake.
  struct Shared {
    std::shared_ptr<const Item> item;
    std::shared_ptr<const std::string> json;
  };
  asio::awaitable<Shared> waitShared(std::string id, double timeoutSeconds);
  // create and answer, giving the stored item with its encoded form.
  asio::awaitable<Shared> createShared(CreateRequest request, Item::Kind kind, Date now);
  asio::awaitable<Shared> answerShared(std::string id, std::string answer, Date now);
  // A plain ask whose asker gave up waiting: it expires now, so it is no longer offered for an
  // answer. notFound for an unknown item, notWaiting once it is settled, badRequest for an item
  // that carries a command run, a terminal's input request, a build or an action run (those settle
  // through their own services).
  asio::awaitable<Item> withdraw(std::string id, Date now);

  // The sender clean-up applied by create: display names, "mirrow" names, the project rules.
  static std::pair<From, std::string> tidy(From from, std::string title);

  // --- push devices, presence, statistics ----------------------------------------------------

  // The stored form of an Apple push token (lower case), or badRequest.
  static std::string normalizedDeviceToken(std::string_view token);

  asio::awaitable<void> registerDevice(std::string token, std::string name, bool sandbox, Date now,
                                       std::optional<std::string> phoneID, std::optional<RelayRegistration> relay);
  // With `ifUnchanged`, removes the device only while it is still exactly that registration.
  asio::awaitable<void> removeDevice(std::string token, std::optional<Device> ifUnchanged = std::nullopt);
  asio::awaitable<void> saveDevices(std::map<std::string, Device> devices);
  asio::awaitable<std::map<std::string, Device>> registeredDevices();
  asio::awaitable<std::vector<DeviceSummary>> listDevices();
  asio::awaitable<PresenceMode> getPresenceMode();
  asio::awaitable<void> setPresenceMode(PresenceMode mode);
  // The counts of one calendar month (UTC) of the event log; `month` is "YYYY-MM".
  asio::awaitable<Stats> stats(std::string month);

  // --- pairing -------------------------------------------------------------------------------

  asio::awaitable<PairingCode> issuePairingCode(Date now);
  asio::awaitable<PairingResult> exchangePairingCode(std::optional<std::string> code, std::optional<std::string> name,
                                                     std::string macName, Date now);
  // Pairs a phone the caller has already proved to belong to the same account.
  // `counted`: the caller took this request's attempt with takePairingAttempt already.
  asio::awaitable<AccountPairing> pairAccountPhone(std::string name, Date now, bool counted = false);
  // One attempt of the shared pairing limit (20 in 60 s); false when it is used up (not counted).
  asio::awaitable<bool> takePairingAttempt(Date now);

  // The seam for the tunnel's pairing proofs: applies the attempt limit (false when reached), answers
  // false with no code pending, drops an expired or worn-out code, and otherwise asks `proofChecks`
  // with the pending code's hash; a failed check counts one failure, a passed one leaves the code
  // pending. A code accepts the proofs of one phone key only, the first whose proof passed: another
  // key's proof fails and counts. The tunnel's checkDirectPairing passes its proof check here.
  using PairingProofCheck = std::function<bool(const std::string& pendingHash)>;
  asio::awaitable<bool> checkPairingProof(std::string phoneKey, PairingProofCheck proofChecks, Date now);

  // --- phones and authentication -------------------------------------------------------------

  // Who presented `header` (the "authorization" value, absent when missing); unauthorized otherwise.
  // Answered from the published phones without the strand. Only a phone whose lastSeen is due for its
  // saved refresh (once a minute at most) goes on to the strand, where the refresh is part of the
  // request as before: a refresh that cannot be saved fails it.
  asio::awaitable<Identity> authenticate(std::optional<std::string> header, std::string master, Date now);

  // The synchronous check behind authenticate, against the published phones: who presented
  // `header` (unauthorized otherwise) and whether that phone's lastSeen is due for a saved refresh.
  struct Bearer {
    Identity who;
    bool lastSeenDue = false;
  };
  Bearer checkBearer(const std::optional<std::string>& header, const std::string& master, Date now) const;
  // The paired phones as last committed; readable from any thread.
  std::shared_ptr<const std::vector<Phone>> phonesSnapshot() const { return phonesSnapshot_.load(); }

  asio::awaitable<std::vector<PhoneSummary>> listPhones();
  // Removes one phone by id or, failing that, by name, with the push devices registered for it.
  asio::awaitable<void> removePhone(std::string idOrName);

 private:
  struct Waiter;
  // One stored item with its encoded form, kept so that a change re-encodes only what changed (a
  // full inbox of large details is tens of megabytes of JSON). Shared and immutable: a change makes
  // a new entry, so copying the list for a change is cheap.
  struct Listed {
    std::shared_ptr<const std::string> json;  // empty until first listed
  };
  struct Entry {
    std::shared_ptr<const Item> item;
    std::shared_ptr<const std::string> json;  // empty until encoded
    // The listed form's bytes, filled the first time the item is listed and shared by every copy.
    std::shared_ptr<Listed> listed = std::make_shared<Listed>();
  };
  static Entry entry(Item item) { return Entry{std::make_shared<const Item>(std::move(item)), nullptr}; }
  // One group's working copy of the items, what it logs and whom it wakes.
  struct Draft {
    std::vector<Entry> items;
    std::vector<LogEntry> events;
    std::vector<std::string> changed;
    std::optional<Date> nextExpiry;  // never later than the earliest expiry of a waiting item
    bool dirty = false;
  };
  // One caller's change, waiting for its group.
  struct Change;
  // Queues `apply` for the next group and returns its result once the group is on disk; what
  // `apply` throws (a refusal) is the caller's alone.
  template <class T>
  asio::awaitable<T> change(std::function<T(Draft&)> apply);
  asio::awaitable<void> flushGroups();
  static void writeGroup(const StoreWriter& writer, const std::filesystem::path& folder,
                         const std::vector<Entry>& items, const std::vector<LogEntry>& events);
  void settled(Draft&& draft);
  // Drops the oldest items that no longer wait until `items` (the newest first) fit the byte budget,
  // naming them in `dropped`; storageFull when they cannot.
  void fitBudget(std::vector<Entry>& items, std::vector<std::string>& dropped) const;
  // Applies what is due at `now` to the draft; looks at no item when nothing can be due.
  void expireIn(Draft& draft, Date now);
  bool expiryDue(Date now) const { return nextExpiry_ && *nextExpiry_ <= now; }
  // Runs an expiry pass through a group when something is due; nothing otherwise.
  asio::awaitable<void> expireDue(Date now);

  // The bodies, run on the strand.
  asio::awaitable<void> expireHere(Date now);
  asio::awaitable<void> closeInputHere(std::string terminal, Date now);
  asio::awaitable<Shared> createHere(CreateRequest request, Item::Kind kind, Date now);
  asio::awaitable<std::vector<Item>> listHere(int64_t limit);
  asio::awaitable<std::vector<Item>> itemsHere();
  asio::awaitable<std::shared_ptr<const std::string>> listingHere(int64_t limit, Date now,
                                                                  std::optional<std::string> before);
  asio::awaitable<std::vector<std::shared_ptr<const Item>>> recentHere(int64_t limit);
  asio::awaitable<std::vector<Item>> heldForPhoneHere();
  asio::awaitable<Item> itemHere(std::string id);
  asio::awaitable<Shared> answerHere(std::string id, std::string answer, Date now);
  asio::awaitable<Item> withdrawHere(std::string id, Date now);
  asio::awaitable<std::optional<Item>> claimHere(std::string id, Date now);
  // A wait's loop, on the waiter's own strand; and its reading of the item on the store's strand,
  // which registers the waiter while the item waits (so no change between the read and the
  // registration goes unseen).
  asio::awaitable<Shared> waitLoop(std::string id, double timeoutSeconds, std::shared_ptr<Waiter> waiter);
  asio::awaitable<Shared> readForWaiterHere(std::string id, std::shared_ptr<Waiter> waiter);
  // The entry of `id` with its encoded form filled in (encoded now when it was not yet); notFound.
  Shared sharedEntry(const std::string& id);
  asio::awaitable<void> registerDeviceHere(std::string token, std::string name, bool sandbox, Date now,
                                           std::optional<std::string> phoneID, std::optional<RelayRegistration> relay);
  asio::awaitable<void> removeDeviceHere(std::string token, std::optional<Device> ifUnchanged);
  asio::awaitable<void> saveDevicesHere(std::map<std::string, Device> devices);
  asio::awaitable<std::map<std::string, Device>> registeredDevicesHere();
  asio::awaitable<std::vector<DeviceSummary>> listDevicesHere();
  asio::awaitable<PresenceMode> getPresenceModeHere();
  asio::awaitable<void> setPresenceModeHere(PresenceMode mode);
  asio::awaitable<Stats> statsHere(std::string month);
  asio::awaitable<PairingCode> issuePairingCodeHere(Date now);
  asio::awaitable<PairingResult> exchangePairingCodeHere(std::optional<std::string> code,
                                                         std::optional<std::string> name, std::string macName,
                                                         Date now);
  asio::awaitable<AccountPairing> pairAccountPhoneHere(std::string name, Date now, bool counted);
  asio::awaitable<bool> takePairingAttemptHere(Date now);
  asio::awaitable<bool> checkPairingProofHere(std::string phoneKey, PairingProofCheck proofChecks, Date now);
  asio::awaitable<Identity> authenticateHere(std::optional<std::string> header, std::string master, Date now);
  asio::awaitable<std::vector<PhoneSummary>> listPhonesHere();
  asio::awaitable<void> removePhoneHere(std::string idOrName);

  // Synchronous helpers; they run inside one turn of the actor.
  std::optional<size_t> indexOf(const std::string& id) const { return indexIn(items_, id); }
  static std::optional<size_t> indexIn(const std::vector<Entry>& items, const std::string& id);
  // An entry with its encoded form, made when the change is applied.
  static Entry encoded(Item item);
  Item findItem(const std::string& id) const;
  // Wakes the waiters of `ids` with their item as now committed (or gone).
  void wake(const std::vector<std::string>& ids);
  // Sets nextExpiry_ and heldForPhone_ from items_ (at opening).
  void keepAside();
  void writeDevices(const std::map<std::string, Device>& devices);
  void writePhones(const std::vector<Phone>& list);
  void publishPhones();
  // The index of the phone `header` names in `list`, or nothing for the master token; unauthorized
  // when neither matches. Every phone is compared (constant time per phone); the last match wins.
  static std::optional<size_t> matchBearer(const std::optional<std::string>& header, const std::string& master,
                                           const std::vector<Phone>& list);
  bool takePairAttempt(Date now);
  Phone makePhone(const std::string& name, Date now, std::string& key) const;
  static bool acceptablePhoneName(const std::optional<std::string>& name);

  void openItems();
  void openPresence();
  void openDevices();
  void openPhones();
  std::filesystem::path file(std::string_view name) const { return directory_ / std::string(name); }

  std::filesystem::path directory_;
  std::shared_ptr<Clock> clock_;
  StoreWriter writer_;
  std::string relayOrigin_;
  std::optional<std::filesystem::path> setAsideDevices_;

  std::vector<Phone> phones_;
  // phones_ as last committed, for authentication off the strand. Replaced whole, never changed.
  std::atomic<std::shared_ptr<const std::vector<Phone>>> phonesSnapshot_;
  std::optional<PendingPairing> pairing_;
  std::vector<Date> pairAttempts_;
  std::vector<Entry> items_;
  // Kept aside at each change of items_: the earliest expiry of a waiting item (possibly earlier,
  // never later) and the asks held on the Mac for the phone fallback.
  std::optional<Date> nextExpiry_;
  std::vector<std::shared_ptr<const Item>> heldForPhone_;
  std::atomic<uint64_t> examined_{0};
  // Changes waiting for the next group, and whether a group is being written.
  std::vector<std::shared_ptr<Change>> queued_;
  bool flushing_ = false;
  std::optional<Executor> writes_;
  size_t itemBytes_;
  std::function<void(Item&)> listedForm_;
  // The last listing body, reused while items_ and the answer's second stay the same.
  uint64_t version_ = 0;
  struct ListingCache {
    uint64_t version = 0;
    size_t count = 0;
    std::string now;
    std::shared_ptr<const std::string> body;
  } listingCache_;
  // listingCache_ as last published for listingReady; dropped at every change.
  struct PublishedListing {
    size_t total = 0;
    ListingCache cache;
    std::optional<Date> nextExpiry;
  };
  std::atomic<std::shared_ptr<const PublishedListing>> publishedListing_;
  std::map<std::string, Device> devices_;
  PresenceMode presenceMode_ = initial::kPresenceMode;

  // Waiters by item id; each is woken when its item changes or leaves the store. Shared so that a
  // wait torn down after the store (at shutdown) finds the registry gone instead of a dangling one.
  using Waiters = std::multimap<std::string, std::shared_ptr<Waiter>>;
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

}  // namespace tarnwick
