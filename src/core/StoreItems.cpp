// The store's inbox items and event log.
#include <algorithm>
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

std::optional<std::string_view> displayName(Agent agent) {
  switch (agent) {
    case Agent::claude:
      return "Claude";
    case Agent::codex:
      return "Codex";
    case Agent::cursor:
      return "Cursor";
    case Agent::gemini:
      return "Antigravity";
    case Agent::script:
      return std::nullopt;
  }
  return std::nullopt;
}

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
  return onStrand(createHere(std::move(request), kind, now));
}
asio::awaitable<std::vector<Item>> Store::list(int64_t limit) { return onStrand(listHere(limit)); }
asio::awaitable<std::vector<Item>> Store::items() { return onStrand(itemsHere()); }
asio::awaitable<Item> Store::item(std::string id) { return onStrand(itemHere(std::move(id))); }
asio::awaitable<Item> Store::answer(std::string id, std::string answer, Date now) {
  return onStrand(answerHere(std::move(id), std::move(answer), now));
}
asio::awaitable<std::optional<Item>> Store::claimPhoneAlert(std::string id, Date now) {
  return onStrand(claimHere(std::move(id), now));
}
asio::awaitable<Item> Store::wait(std::string id, double timeoutSeconds) {
  Shared shared = co_await waitShared(std::move(id), timeoutSeconds);
  co_return *shared.item;
}
asio::awaitable<Store::Shared> Store::waitShared(std::string id, double timeoutSeconds) {
  // The relayed signal also wakes the waiter.
  return onStrandWith([this, id = std::move(id), timeoutSeconds](const Relay& relay) mutable {
    return waitHere(std::move(id), timeoutSeconds, relay);
  });
}

// --- tidy ----------------------------------------------------------------------------------------

std::pair<From, std::string> Store::tidy(From from, std::string title) {
  if (auto display = displayName(from.agent)) {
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

// --- bodies --------------------------------------------------------------------------------------

void Store::expireNow(Date now) {
  std::optional<std::vector<Entry>> next;
  std::vector<LogEntry> events;
  std::vector<std::string> changed;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = *items_[i].item;
    if (it.status != Item::Status::waiting || !it.expiresAt || *it.expiresAt > now) continue;
    if (!next) next = items_;
    Item expired = it;
    expired.status = Item::Status::expired;
    (*next)[i] = entry(std::move(expired));
    events.push_back(LogEntry{now, "expire", it.id, it.from.agent, std::nullopt});
    changed.push_back(it.id);
  }
  if (!next) return;
  commit(std::move(*next), events);
  wake(changed);
}

std::optional<size_t> Store::indexOf(const std::string& id) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].item->id == id) return i;
  return std::nullopt;
}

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

asio::awaitable<void> Store::expireHere(Date now) {
  expireNow(now);
  co_return;
}

asio::awaitable<void> Store::closeInputHere(std::string terminal, Date now) {
  std::optional<std::vector<Entry>> next;
  std::vector<std::string> changed;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = *items_[i].item;
    if (it.status != Item::Status::waiting || !it.input || it.input->terminalID != terminal) continue;
    if (!next) next = items_;
    Item closed = it;
    closed.status = Item::Status::answered;
    closed.answer = "Sent";
    closed.answeredAt = now;
    (*next)[i] = entry(std::move(closed));
    changed.push_back(it.id);
  }
  if (!next) co_return;
  commit(std::move(*next), {});
  wake(changed);
}

asio::awaitable<Item> Store::createHere(CreateRequest request, Item::Kind kind, Date now) {
  if (blank(request.title)) throw ServiceError::badRequest();
  limits::checkCreate(request);
  if (request.timeoutSec && !(std::isfinite(*request.timeoutSec) && *request.timeoutSec > 0))
    throw ServiceError::badRequest();
  if (request.options) {
    if (request.options->empty()) throw ServiceError::badRequest();
    for (const auto& o : *request.options)
      if (blank(o)) throw ServiceError::badRequest();
  }
  expireNow(now);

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

  std::vector<Entry> next;
  next.reserve(items_.size() + 1);
  next.push_back(entry(item));
  next.insert(next.end(), items_.begin(), items_.end());
  // Over the cap, the oldest items that no longer wait go first: a flood of notifications must not
  // push out a question someone is still waiting on. Only when every item waits do the oldest
  // waiting ones go.
  std::vector<std::string> evicted;
  size_t excess = next.size() > initial::kMaxItems ? next.size() - initial::kMaxItems : 0;
  for (size_t i = next.size(); excess > 0 && i-- > 1;) {
    if (next[i].item->status == Item::Status::waiting) continue;
    evicted.push_back(next[i].item->id);
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(i));
    --excess;
  }
  while (excess > 0) {
    evicted.push_back(next.back().item->id);
    next.pop_back();
    --excess;
  }
  LogEntry event{created, kind == Item::Kind::ask ? "ask" : "notify", item.id, item.from.agent, std::nullopt};
  commit(std::move(next), {event});
  wake(evicted);
  co_return item;
}

asio::awaitable<std::vector<Item>> Store::listHere(int64_t limit) {
  if (limit < 0) throw ServiceError::badRequest();
  expireNow(clock_->now());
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

asio::awaitable<Item> Store::itemHere(std::string id) {
  expireNow(clock_->now());
  co_return findItem(id);
}

asio::awaitable<Item> Store::answerHere(std::string id, std::string answer, Date now) {
  if (blank(answer)) throw ServiceError::badRequest();
  limits::checkAnswer(answer);
  expireNow(now);
  auto index = indexOf(id);
  if (!index) throw ServiceError::notFound();
  if (items_[*index].item->status != Item::Status::waiting) throw ServiceError::notWaiting();
  Item changed = *items_[*index].item;
  changed.status = Item::Status::answered;
  changed.answer = std::move(answer);
  changed.answeredAt = now.floored();
  double waited = std::max(0.0, now.secondsSince(changed.createdAt));
  LogEntry event{now, "answer", changed.id, changed.from.agent, waited};
  std::vector<Entry> next = items_;
  next[*index] = entry(changed);
  commit(std::move(next), {event});
  wake({id});
  co_return changed;
}

asio::awaitable<std::optional<Item>> Store::claimHere(std::string id, Date now) {
  expireNow(now);
  auto index = indexOf(id);
  if (!index) co_return std::nullopt;
  const Item& current = *items_[*index].item;
  if (current.phoneAlertedAt) co_return std::nullopt;
  if (current.kind == Item::Kind::ask && current.status != Item::Status::waiting) co_return std::nullopt;
  Item claimed = current;
  claimed.phoneAlertedAt = now;
  std::vector<Entry> next = items_;
  next[*index] = entry(claimed);
  commit(std::move(next), {});
  co_return claimed;
}

asio::awaitable<Store::Shared> Store::waitHere(std::string id, double timeoutSeconds,
                                               std::shared_ptr<asio::cancellation_signal> signal) {
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0) throw ServiceError::badRequest();
  double deadline = clock_->monotonic() + std::min(timeoutSeconds, kWaitCap);

  auto waiter = std::make_shared<Waiter>(std::move(signal));
  auto registered = waiters_->emplace(id, waiter);
  struct Unregister {
    std::weak_ptr<Waiters> registry;
    Waiters::iterator at;
    ~Unregister() {
      if (auto r = registry.lock()) r->erase(at);
    }
  } unregister{waiters_, registered};

  for (;;) {
    // Each pass reads the item afresh, and expires what is due, as a poll would.
    waiter->woken = false;
    expireNow(clock_->now());
    Shared current = sharedEntry(id);
    if (current.item->status != Item::Status::waiting) co_return current;
    double remaining = deadline - clock_->monotonic();
    if (remaining <= 0) co_return current;
    // Nothing wakes the store when time alone makes the item due, so sleep no further than that.
    if (current.item->expiresAt)
      remaining = std::min(remaining, std::max(0.0, current.item->expiresAt->secondsSince(clock_->now())));
    // Only the loop's next pass needs the item again; hold nothing while asleep.
    current = {};

    bool interrupted = false;
    try {
      co_await clock_->sleep(remaining);
    } catch (const Cancelled&) {
      interrupted = true;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    bool cancelled = interrupted || state.cancelled() != asio::cancellation_type::none;
    // A wake-up from a change goes round again; anything else is the caller going away.
    if (cancelled && !waiter->woken) throw Cancelled();
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  }
}

}  // namespace tarnwick
