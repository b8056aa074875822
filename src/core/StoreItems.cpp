// The store's inbox items and event log.
#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <unordered_set>

#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/ItemLimits.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "core/StoreWaiter.hpp"

namespace tarnwick {

namespace {

bool blank(std::string_view s) { return text::trimWhitespaceAndNewlines(s).empty(); }

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

}  // namespace

// --- public operations ---------------------------------------------------------------------------

asio::awaitable<void> Store::expire(Date now) { return onStrand(expireHere(now)); }
asio::awaitable<void> Store::closeInput(std::string terminal, Date now) {
  return onStrand(closeInputHere(std::move(terminal), now));
}
asio::awaitable<Item> Store::create(CreateRequest request, Item::Kind kind, Date now) {
  Shared created = co_await createShared(std::move(request), kind, now);
  co_return *created.item;
}
asio::awaitable<Store::Shared> Store::createShared(CreateRequest request, Item::Kind kind, Date now) {
  return onStrand(createHere(std::move(request), kind, now));
}
asio::awaitable<std::vector<Item>> Store::list(int64_t limit) { return onStrand(listHere(limit)); }
asio::awaitable<std::vector<Item>> Store::items() { return onStrand(itemsHere()); }
asio::awaitable<std::shared_ptr<const std::string>> Store::listing(int64_t limit, Date now,
                                                                   std::optional<std::string> before) {
  return onStrand(listingHere(limit, now, std::move(before)));
}
asio::awaitable<std::vector<std::shared_ptr<const Item>>> Store::recent(int64_t limit) {
  return onStrand(recentHere(limit));
}
asio::awaitable<std::vector<Item>> Store::heldForPhone() { return onStrand(heldForPhoneHere()); }
asio::awaitable<Item> Store::item(std::string id) { return onStrand(itemHere(std::move(id))); }
asio::awaitable<Item> Store::answer(std::string id, std::string answer, Date now) {
  Shared answered = co_await answerShared(std::move(id), std::move(answer), now);
  co_return *answered.item;
}
asio::awaitable<Store::Shared> Store::answerShared(std::string id, std::string answer, Date now) {
  return onStrand(answerHere(std::move(id), std::move(answer), now));
}
asio::awaitable<Item> Store::withdraw(std::string id, Date now) { return onStrand(withdrawHere(std::move(id), now)); }
asio::awaitable<std::optional<Item>> Store::claimPhoneAlert(std::string id, Date now) {
  return onStrand(claimHere(std::move(id), now));
}
asio::awaitable<Item> Store::wait(std::string id, double timeoutSeconds) {
  Shared shared = co_await waitShared(std::move(id), timeoutSeconds);
  co_return *shared.item;
}
asio::awaitable<Store::Shared> Store::waitShared(std::string id, double timeoutSeconds) {
  // A strand of its own over the caller's executor (a long poll's network thread).
  Executor home = asio::make_strand(co_await asio::this_coro::executor);
  Shared result = co_await onExecutorWith(home, [&](const Relay& relay) {
    return waitLoop(std::move(id), timeoutSeconds, std::make_shared<Waiter>(home, relay));
  });
  co_return result;
}

// --- tidy ----------------------------------------------------------------------------------------

std::pair<From, std::string> Store::tidy(From from, std::string title) {
  if (auto display = agentNames(from.agent).display) {
    const std::string& n = from.name;
    if (!n.empty() && n != *display && text::lower(title).starts_with(text::lower(n))) {
      // Cut as many characters as the name has, at a character boundary of the title.
      std::string head = text::prefix(title, text::graphemeCount(n));
      title = std::string(*display) + title.substr(head.size());
    }
    from.name = std::string(*display);
  }
  if (text::lower(from.name).find("mirrow") != std::string::npos) from.name = "Tarnwick";
  std::string project = text::trimSpaces(from.project);
  if (project.starts_with(".") || text::lower(project) == text::lower(from.name)) project.clear();
  from.project = std::move(project);
  title = replaceAll(std::move(title), "Mirrow", "Tarnwick");
  return {std::move(from), std::move(title)};
}

// --- groups --------------------------------------------------------------------------------------

template <class T>
asio::awaitable<T> Store::change(std::function<T(Draft&)> apply) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto c = std::make_shared<Change>(strand());
  auto result = std::make_shared<std::optional<T>>();
  c->apply = [apply = std::move(apply), result](Draft& draft) { result->emplace(apply(draft)); };
  queued_.push_back(c);
  if (!flushing_) {
    flushing_ = true;
    // Started behind whatever is already queued on the strand, so that those changes join.
    asio::co_spawn(strand(), flushGroups(), asio::detached);
  }
  // A queued change is carried out whether or not its caller is still there, so the wait for its
  // answer is not cancellable; it lasts one group's write.
  std::error_code ec;
  while (!c->finished) {
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec));
    co_await c->done.async_wait(token);
  }
  if (c->error) std::rethrow_exception(c->error);
  co_return std::move(**result);
}

asio::awaitable<void> Store::expireDue(Date now) {
  if (!expiryDue(now)) co_return;
  std::function<bool(Draft&)> pass = [this, now](Draft& d) {
    expireIn(d, now);
    return true;
  };
  co_await change<bool>(std::move(pass));
}

void Store::expireIn(Draft& draft, Date now) {
  if (!draft.nextExpiry || *draft.nextExpiry > now) return;
  examined_ += draft.items.size();
  std::optional<Date> next;
  for (auto& e : draft.items) {
    const Item& it = *e.item;
    if (it.status != Item::Status::waiting || !it.expiresAt) continue;
    if (*it.expiresAt > now) {
      if (!next || *it.expiresAt < *next) next = it.expiresAt;
      continue;
    }
    Item expired = it;
    expired.status = Item::Status::expired;
    draft.events.push_back(LogEntry{now, "expire", it.id, it.from.agent, std::nullopt});
    draft.changed.push_back(it.id);
    e = entry(std::move(expired));
    draft.dirty = true;
  }
  draft.nextExpiry = next;
}

std::optional<size_t> Store::indexIn(const std::vector<Entry>& items, const std::string& id) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].item->id == id) return i;
  return std::nullopt;
}

Store::Entry Store::encoded(Item item) {
  auto json = std::make_shared<const std::string>(json::encode(item));
  Entry e = entry(std::move(item));
  e.json = std::move(json);
  return e;
}

// --- bodies --------------------------------------------------------------------------------------

Store::Shared Store::sharedEntry(const std::string& id) {
  auto i = indexOf(id);
  if (!i) throw ServiceError::notFound();
  Entry& e = items_[*i];
  // A cache of the same bytes: an item read from disk is encoded the first time someone needs it.
  if (!e.json) e.json = std::make_shared<const std::string>(json::encode(*e.item));
  return Shared{e.item, e.json};
}

Item Store::findItem(const std::string& id) const {
  auto i = indexOf(id);
  if (!i) throw ServiceError::notFound();
  return *items_[*i].item;
}

asio::awaitable<void> Store::expireHere(Date now) { co_await expireDue(now); }

asio::awaitable<void> Store::closeInputHere(std::string terminal, Date now) {
  std::function<bool(Draft&)> close = [terminal = std::move(terminal), now](Draft& d) {
    for (auto& e : d.items) {
      const Item& it = *e.item;
      if (it.status != Item::Status::waiting || !it.input || it.input->terminalID != terminal) continue;
      Item closed = it;
      closed.status = Item::Status::answered;
      closed.answer = "Sent";
      closed.answeredAt = now;
      d.changed.push_back(it.id);
      e = encoded(std::move(closed));
      d.dirty = true;
    }
    return true;
  };
  co_await change<bool>(std::move(close));
}

asio::awaitable<Store::Shared> Store::createHere(CreateRequest request, Item::Kind kind, Date now) {
  if (blank(request.title)) throw ServiceError::badRequest();
  limits::checkCreate(request);
  if (request.timeoutSec && !(std::isfinite(*request.timeoutSec) && *request.timeoutSec > 0))
    throw ServiceError::badRequest();
  if (request.options) {
    if (request.options->empty()) throw ServiceError::badRequest();
    for (const auto& o : *request.options)
      if (blank(o)) throw ServiceError::badRequest();
  }
  auto shared = std::make_shared<CreateRequest>(std::move(request));
  std::function<Shared(Draft&)> add = [this, shared, kind, now](Draft& d) {
    CreateRequest& request = *shared;
    expireIn(d, now);

    Date created = now.floored();
    auto [from, title] = tidy(request.from, request.title);
    Item item;
    item.id = uuid::make();
    item.kind = kind;
    item.title = std::move(title);
    item.detail = std::move(request.detail);
    item.from = std::move(from);
    item.options = std::move(request.options);
    if (!item.options && kind == Item::Kind::ask) item.options = std::vector<std::string>{"Yes", "No"};
    item.status = (kind == Item::Kind::notify && !item.options) ? Item::Status::info : Item::Status::waiting;
    item.createdAt = created;
    if (item.status != Item::Status::info) {
      double t = request.timeoutSec.value_or(kDefaultTimeout);
      item.expiresAt = created.addingSeconds(std::ceil(std::min(t, kMaxTimeout)));
    }
    item.build = std::move(request.build);
    item.actionRunID = std::move(request.actionRunID);
    item.run = std::move(request.run);
    item.delivery = std::move(request.delivery);
    item.approval = request.approval;
    item.input = std::move(request.input);
    Entry made = encoded(std::move(item));
    const Item& added = *made.item;

    // Worked on a copy: a refusal below leaves the group's items as they were.
    std::vector<Entry> next = d.items;
    std::vector<std::string> dropped;
    next.insert(next.begin(), made);
    // Over the cap, the oldest items that no longer wait go first: a flood of notifications must not
    // push out a question someone is still waiting on. Only when every item waits do the oldest
    // waiting ones go.
    size_t excess = next.size() > initial::kMaxItems ? next.size() - initial::kMaxItems : 0;
    for (size_t i = next.size(); excess > 0 && i-- > 1;) {
      if (next[i].item->status == Item::Status::waiting) continue;
      dropped.push_back(next[i].item->id);
      next.erase(next.begin() + static_cast<std::ptrdiff_t>(i));
      --excess;
    }
    while (excess > 0) {
      dropped.push_back(next.back().item->id);
      next.pop_back();
      --excess;
    }
    fitBudget(next, dropped);
    d.items = std::move(next);
    d.changed.insert(d.changed.end(), dropped.begin(), dropped.end());
    if (added.expiresAt && (!d.nextExpiry || *added.expiresAt < *d.nextExpiry)) d.nextExpiry = added.expiresAt;
    d.events.push_back(
        LogEntry{created, kind == Item::Kind::ask ? "ask" : "notify", added.id, added.from.agent, std::nullopt});
    d.dirty = true;
    return Shared{made.item, made.json};
  };
  Shared created = co_await change<Shared>(std::move(add));
  co_return created;
}

void Store::fitBudget(std::vector<Entry>& items, std::vector<std::string>& dropped) const {
  // Items read from disk are encoded here the first time, as a save would.
  size_t total = 2;
  for (auto& e : items) {
    if (!e.json) e.json = std::make_shared<const std::string>(json::encode(*e.item));
    total += e.json->size() + 1;
  }
  // The oldest items that no longer wait go first; the newest (the one being added) never.
  for (size_t i = items.size(); total > itemBytes_ && i-- > 1;) {
    if (items[i].item->status == Item::Status::waiting) continue;
    total -= items[i].json->size() + 1;
    dropped.push_back(items[i].item->id);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (total <= itemBytes_) return;
  std::string limit =
      itemBytes_ % (1u << 20) == 0 ? std::to_string(itemBytes_ >> 20) + " MB" : std::to_string(itemBytes_) + " bytes";
  throw ServiceError::storageFull("The inbox is full: its items may take " + limit +
                                  " together and the questions still waiting fill it. Answer or withdraw some, or "
                                  "send a shorter item.");
}

asio::awaitable<std::vector<Item>> Store::listHere(int64_t limit) {
  if (limit < 0) throw ServiceError::badRequest();
  co_await expireDue(clock_->now());
  size_t n = std::min(
      {static_cast<uint64_t>(limit), static_cast<uint64_t>(initial::kMaxItems), static_cast<uint64_t>(items_.size())});
  std::vector<Item> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*items_[i].item);
  co_return out;
}

asio::awaitable<std::vector<Item>> Store::itemsHere() {
  std::vector<Item> out;
  out.reserve(items_.size());
  for (const auto& e : items_) out.push_back(*e.item);
  co_return out;
}

asio::awaitable<std::shared_ptr<const std::string>> Store::listingHere(int64_t limit, Date now,
                                                                       std::optional<std::string> before) {
  if (limit < 0) throw ServiceError::badRequest();
  co_await expireDue(clock_->now());
  size_t from = 0;
  if (before) {
    auto at = std::find_if(items_.begin(), items_.end(), [&](const Entry& e) { return e.item->id == *before; });
    if (at == items_.end()) throw ServiceError::notFound();
    from = static_cast<size_t>(at - items_.begin()) + 1;
  }
  size_t n = std::min({static_cast<uint64_t>(limit), static_cast<uint64_t>(initial::kMaxItems),
                       static_cast<uint64_t>(items_.size() - from)});
  std::string stamp = json::encode(now);
  // Many readers within one second of an unchanged inbox get the same bytes.
  if (!before && listingCache_.body && listingCache_.version == version_ && listingCache_.count == n &&
      listingCache_.now == stamp)
    co_return listingCache_.body;
  size_t size = 32 + stamp.size();
  for (size_t i = from; i < from + n; ++i) {
    Listed& listed = *items_[i].listed;
    if (!listed.json) {
      Item shown = *items_[i].item;
      if (listedForm_) listedForm_(shown);
      listed.json = std::make_shared<const std::string>(json::encode(shown));
    }
    size += listed.json->size() + 1;
  }
  // The house encoding of {"items": [...], "now": now}: keys in order, compact.
  auto body = std::make_shared<std::string>();
  body->reserve(size);
  *body += "{\"items\":[";
  for (size_t i = from; i < from + n; ++i) {
    if (i > from) *body += ',';
    *body += *items_[i].listed->json;
  }
  *body += "],\"now\":";
  *body += stamp;
  *body += '}';
  if (before) co_return body;
  listingCache_ = ListingCache{version_, n, std::move(stamp), body};
  publishedListing_.store(
      std::make_shared<const PublishedListing>(PublishedListing{items_.size(), listingCache_, nextExpiry_}));
  co_return body;
}

std::shared_ptr<const std::string> Store::listingReady(int64_t limit, Date now) const {
  auto published = publishedListing_.load();
  if (!published || limit < 0) return nullptr;
  size_t n = std::min({static_cast<uint64_t>(limit), static_cast<uint64_t>(initial::kMaxItems),
                       static_cast<uint64_t>(published->total)});
  if (n != published->cache.count) return nullptr;
  if (published->nextExpiry && *published->nextExpiry <= now) return nullptr;
  if (json::encode(now) != published->cache.now) return nullptr;
  return published->cache.body;
}

asio::awaitable<std::vector<std::shared_ptr<const Item>>> Store::recentHere(int64_t limit) {
  if (limit < 0) throw ServiceError::badRequest();
  co_await expireDue(clock_->now());
  size_t n = std::min(static_cast<uint64_t>(limit), static_cast<uint64_t>(items_.size()));
  std::vector<std::shared_ptr<const Item>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(items_[i].item);
  co_return out;
}

asio::awaitable<std::vector<Item>> Store::heldForPhoneHere() {
  examined_ += heldForPhone_.size();
  std::vector<Item> out;
  out.reserve(heldForPhone_.size());
  for (const auto& item : heldForPhone_) out.push_back(*item);
  co_return out;
}

asio::awaitable<Item> Store::itemHere(std::string id) {
  co_await expireDue(clock_->now());
  co_return findItem(id);
}

asio::awaitable<Store::Shared> Store::answerHere(std::string id, std::string answer, Date now) {
  if (blank(answer)) throw ServiceError::badRequest();
  limits::checkAnswer(answer);
  std::function<Shared(Draft&)> give = [this, id = std::move(id), answer = std::move(answer), now](Draft& d) {
    expireIn(d, now);
    auto index = indexIn(d.items, id);
    if (!index) throw ServiceError::notFound();
    if (d.items[*index].item->status != Item::Status::waiting) throw ServiceError::notWaiting();
    Item changed = *d.items[*index].item;
    changed.status = Item::Status::answered;
    changed.answer = answer;
    changed.answeredAt = now.floored();
    double waited = std::max(0.0, now.secondsSince(changed.createdAt));
    d.events.push_back(LogEntry{now, "answer", changed.id, changed.from.agent, waited});
    d.changed.push_back(id);
    Entry made = encoded(std::move(changed));
    d.items[*index] = made;
    d.dirty = true;
    return Shared{made.item, made.json};
  };
  Shared answered = co_await change<Shared>(std::move(give));
  co_return answered;
}

asio::awaitable<Item> Store::withdrawHere(std::string id, Date now) {
  std::function<Item(Draft&)> close = [this, id = std::move(id), now](Draft& d) {
    expireIn(d, now);
    auto index = indexIn(d.items, id);
    if (!index) throw ServiceError::notFound();
    const Item& current = *d.items[*index].item;
    if (current.kind != Item::Kind::ask || current.run || current.input || current.build || current.actionRunID)
      throw ServiceError::badRequest();
    if (current.status != Item::Status::waiting) throw ServiceError::notWaiting();
    Item closed = current;
    closed.status = Item::Status::expired;
    d.events.push_back(LogEntry{now, "expire", closed.id, closed.from.agent, std::nullopt});
    d.changed.push_back(id);
    d.items[*index] = encoded(closed);
    d.dirty = true;
    return closed;
  };
  Item closed = co_await change<Item>(std::move(close));
  co_return closed;
}

asio::awaitable<std::optional<Item>> Store::claimHere(std::string id, Date now) {
  std::function<std::optional<Item>(Draft&)> claim = [this, id = std::move(id), now](Draft& d) {
    expireIn(d, now);
    std::optional<Item> none;
    auto index = indexIn(d.items, id);
    if (!index) return none;
    const Item& current = *d.items[*index].item;
    if (current.phoneAlertedAt) return none;
    if (current.kind == Item::Kind::ask && current.status != Item::Status::waiting) return none;
    Item claimed = current;
    claimed.phoneAlertedAt = now;
    d.items[*index] = encoded(claimed);
    d.dirty = true;
    return std::optional<Item>(std::move(claimed));
  };
  auto claimed = co_await change<std::optional<Item>>(std::move(claim));
  co_return claimed;
}

asio::awaitable<Store::Shared> Store::readForWaiterHere(std::string id, std::shared_ptr<Waiter> waiter) {
  co_await expireDue(clock_->now());
  Shared current = sharedEntry(id);
  if (current.item->status == Item::Status::waiting && !waiter->registered.load()) {
    waiter->at = waiters_->emplace(std::move(id), waiter);
    waiter->registered.store(true);
  }
  co_return current;
}

asio::awaitable<Store::Shared> Store::waitLoop(std::string id, double timeoutSeconds, std::shared_ptr<Waiter> waiter) {
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0) throw ServiceError::badRequest();
  double deadline = clock_->monotonic() + std::min(timeoutSeconds, kWaitCap);
  // Leaving for any reason but the store's last wake-up takes the waiter out of the registry.
  struct Unregister {
    Strand store;
    std::weak_ptr<Waiters> registry;
    std::shared_ptr<Waiter> waiter;
    ~Unregister() {
      if (!waiter->registered.exchange(false)) return;
      asio::post(store, [registry = registry, w = waiter] {
        if (auto r = registry.lock()) r->erase(w->at);
      });
    }
  } unregister{strand(), waiters_, waiter};

  for (;;) {
    // A wake-up from a change is no cancellation: the next wait must not see it as one.
    if (waiter->woken) co_await asio::this_coro::reset_cancellation_state();
    waiter->woken = false;
    Shared current;
    if (waiter->changed) {
      // Woken by a change: the item as committed came with the wake-up.
      current = std::move(*waiter->changed);
      waiter->changed.reset();
      if (!current.item) throw ServiceError::notFound();
    } else {
      // A poll reads the item afresh, and expires what is due, as a poll would. The read is not
      // cancelled by a wake-up; the caller going away is seen below.
      auto whole = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
      current = co_await asio::co_spawn(strand(), readForWaiterHere(id, waiter), whole);
      // A change that came while the item was being read is in hand.
      if (waiter->woken) continue;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
    }
    if (current.item->status != Item::Status::waiting) co_return current;
    double remaining = deadline - clock_->monotonic();
    if (remaining <= 0) co_return current;
    // Nothing wakes the store when time alone makes the item due, so sleep no further than that.
    if (current.item->expiresAt)
      remaining = std::min(remaining, std::max(0.0, current.item->expiresAt->secondsSince(clock_->now())));
    // Only the loop's next pass needs the item again; hold nothing while asleep.
    current = {};

    bool slept = co_await clock_->nap(remaining);
    bool interrupted = !slept;
    auto state = co_await asio::this_coro::cancellation_state;
    bool cancelled = interrupted || state.cancelled() != asio::cancellation_type::none;
    // A wake-up from a change goes round again; anything else is the caller going away.
    if (cancelled && !waiter->woken) throw Cancelled();
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  }
}

}  // namespace tarnwick
