// The store's opening, its saving rule and the wake-up of waiters. Items are in StoreItems.cpp,
// devices, presence and statistics in StoreDevices.cpp, pairing and phones in StorePairing.cpp.
#include "core/Store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>

#include "base/Files.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "core/ServiceError.hpp"
#include "core/StoreWaiter.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

// --- writing -------------------------------------------------------------------------------------

StoreWriter StoreWriter::standard() {
  StoreWriter w;
  w.replace = [](const fs::path& p, std::string_view bytes, mode_t mode) { files::atomicWrite(p, bytes, mode); };
  w.append = [](const fs::path& p, std::string_view bytes, mode_t mode) { files::append(p, bytes, mode); };
  w.replaceSealed = [](const fs::path& p, std::string_view bytes, mode_t mode) { FileSeal::write(p, bytes, mode); };
  return w;
}

// --- opening -------------------------------------------------------------------------------------

namespace {

// Gives an existing state file the owner-only mode; a missing file is left alone.
void restrict(const fs::path& p) {
  if (::chmod(p.c_str(), 0600) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "could not set the mode of " + p.string());
}

}  // namespace

Store::Store(Executor ex, const fs::path& home, StoreOptions options)
    : Actor(std::move(ex)),
      clock_(options.clock ? std::move(options.clock) : Clock::system()),
      writer_(std::move(options.writer)),
      relayOrigin_(std::move(options.relayOrigin)),
      writes_(std::move(options.writes)),
      itemBytes_(options.itemBytes) {
  directory_ = Config::directory(home);
  files::ensureFolder(directory_, 0700);
  // A process killed in the middle of a write leaves its temporary file behind; nothing else would
  // ever remove it. A younger one may belong to a write of another process that is still running.
  auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  fs::path phonesFile = phones::file(directory_);
  for (const fs::path& own : {file(initial::kItemsFile), file(initial::kDevicesFile), file(initial::kPresenceFile),
                              phonesFile, FileSeal::sidecar(phonesFile)})
    files::removeLeftoverTemporaries(own.parent_path(), own.filename().string(), before);
  openPhones();
  openItems();
  openPresence();
  openDevices();
}

Store::~Store() = default;

void Store::openPhones() {
  phones_ = phones::load(directory_);
  restrict(file(initial::kPhonesFile));
  publishPhones();
}

void Store::openItems() {
  auto bytes = files::read(file(initial::kItemsFile));
  if (!bytes) return;
  for (auto& item : json::decode<std::vector<Item>>(*bytes)) items_.push_back(entry(std::move(item)));
  keepAside();
  // Items hold questions, commands and answers: never readable by others, also when an older
  // version left the file with the default mode.
  restrict(file(initial::kItemsFile));
}

void Store::openPresence() {
  auto bytes = files::read(file(initial::kPresenceFile));
  if (!bytes) return;
  presenceMode_ = json::decode<PresenceMode>(*bytes);
}

void Store::openDevices() {
  fs::path path = file(initial::kDevicesFile);
  auto bytes = files::read(path);
  if (!bytes) return;
  try {
    devices_ = json::decode<std::map<std::string, Device>>(*bytes);
    return;
  } catch (const DecodeError&) {
  }
  try {
    auto legacy = json::decode<std::map<std::string, std::string>>(*bytes);
    for (auto& [token, name] : legacy) {
      try {
        devices_.emplace(normalizedDeviceToken(token), Device{name, true, Date::distantPast(), {}, {}});
      } catch (const ServiceError&) {
        // a token that breaks the rule is dropped
      }
    }
    return;
  } catch (const DecodeError&) {
  }
  // Neither form: keep the registrations (with their relay keys) for the developer to look at
  // instead of overwriting them at the next change, and start with none.
  std::string stamp = clock_->now().iso();
  std::erase(stamp, ':');
  fs::path aside = path;
  aside += ".corrupt-" + stamp;
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) throw std::system_error(ec, "could not move aside " + path.string());
  setAsideDevices_ = aside;
  std::cerr << "tarnwick: " << path.string() << " could not be read as push devices; moved to " << aside.string()
            << " and starting with no devices\n";
}

// --- saving --------------------------------------------------------------------------------------

asio::awaitable<void> Store::flushGroups() {
  TARNWICK_ASSERT_ON_STRAND(*this);
  // A group in flight keeps the store (when shared) until its callers are answered.
  auto keep = weak_from_this().lock();
  while (!queued_.empty()) {
    // Everything queued so far is one group; what arrives while it is written waits for the next.
    auto group = std::exchange(queued_, {});
    Draft draft;
    draft.items = items_;
    draft.nextExpiry = nextExpiry_;
    for (auto& c : group) {
      try {
        c->apply(draft);
      } catch (...) {
        c->error = std::current_exception();
      }
    }
    std::exception_ptr failed;
    if (draft.dirty) {
      try {
        // Items read from disk are encoded the first time they are written back.
        for (auto& e : draft.items)
          if (!e.json) e.json = std::make_shared<const std::string>(json::encode(*e.item));
        if (writes_) {
          // Owns what it writes: it never reaches into the store from the writing thread.
          auto write = [writer = writer_, folder = directory_, items = draft.items, events = draft.events] {
            writeGroup(writer, folder, items, events);
          };
          co_await offload(*writes_, std::move(write));
        } else {
          writeGroup(writer_, directory_, draft.items, draft.events);
        }
      } catch (...) {
        failed = std::current_exception();
      }
      if (!failed) settled(std::move(draft));
    } else {
      // Nothing changed; the pass may still have found a later earliest expiry.
      nextExpiry_ = draft.nextExpiry;
    }
    // In the order applied; each caller resumes on the strand in that order.
    for (auto& c : group) {
      if (!c->error && failed) c->error = failed;
      c->finished = true;
      c->done.cancel();
    }
  }
  flushing_ = false;
}

void Store::writeGroup(const StoreWriter& writer, const fs::path& folder, const std::vector<Entry>& items,
                       const std::vector<LogEntry>& events) {
  // The same bytes as encoding the whole list at once, assembled from the kept encoded forms.
  size_t size = 2;
  for (const auto& e : items) size += e.json->size() + 1;
  std::string itemsBytes;
  itemsBytes.reserve(size);
  itemsBytes += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) itemsBytes += ',';
    itemsBytes += *items[i].json;
  }
  itemsBytes += ']';
  // The log first, all of the group's lines in one write flushed to disk; only then the items.
  if (!events.empty()) {
    std::string lines;
    for (const auto& e : events) {
      lines += json::encode(e);
      lines += '\n';
    }
    writer.append(folder / std::string(initial::kLogFile), lines, 0600);
  }
  writer.replace(folder / std::string(initial::kItemsFile), itemsBytes, 0600);
}

void Store::settled(Draft&& draft) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  items_ = std::move(draft.items);
  nextExpiry_ = draft.nextExpiry;
  ++version_;
  listingCache_ = {};
  publishedListing_.store(nullptr);
  heldForPhone_.clear();
  for (const auto& e : items_) {
    const Item& it = *e.item;
    if (it.kind == Item::Kind::ask && it.status == Item::Status::waiting && it.delivery == "mac" && !it.phoneAlertedAt)
      heldForPhone_.push_back(e.item);
  }
  wake(draft.changed);
}

void Store::keepAside() {
  nextExpiry_.reset();
  heldForPhone_.clear();
  for (const auto& e : items_) {
    const Item& it = *e.item;
    if (it.status != Item::Status::waiting) continue;
    if (it.expiresAt && (!nextExpiry_ || *it.expiresAt < *nextExpiry_)) nextExpiry_ = it.expiresAt;
    if (it.kind == Item::Kind::ask && it.delivery == "mac" && !it.phoneAlertedAt) heldForPhone_.push_back(e.item);
  }
}

// --- waiters -------------------------------------------------------------------------------------

void Store::wake(const std::vector<std::string>& ids) {
  if (waiters_->empty()) return;
  for (const auto& id : ids) {
    auto [from, to] = waiters_->equal_range(id);
    if (from == to) continue;
    // Looked up once for all of the item's waiters; they share the entry and its bytes.
    Shared now;
    if (auto i = indexOf(id)) now = Shared{items_[*i].item, items_[*i].json};
    // An item that no longer waits (or is gone) ends every wait on it: they leave the registry here,
    // at once, instead of each posting its own removal back to this strand.
    bool last = !now.item || now.item->status != Item::Status::waiting;
    for (auto it = from; it != to;) {
      auto waiter = it->second;
      asio::post(waiter->home, [waiter, now] { waiter->wake(now); });
      if (last && waiter->registered.exchange(false))
        it = waiters_->erase(it);
      else
        ++it;
    }
  }
}

}  // namespace tarnwick
