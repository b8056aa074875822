// The inbox: how an agent's question or notification becomes an item, how callers read and wait for
// it, and how the developer's answer reaches the item and whatever it was asked for.
#include "api/InboxRoutes.hpp"

#include <utility>

#include "api/Delivery.hpp"
#include "api/InboxBodies.hpp"
#include "api/RouteHelpers.hpp"
#include "api/RouteTable.hpp"
#include "core/ItemLimits.hpp"
#include "core/NotifyDedupe.hpp"
#include "core/Presence.hpp"
#include "core/Store.hpp"
#include "push/PushPayload.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

// The newest items a notification is compared with for repeats.
constexpr int64_t kRepeatWindow = 60;
constexpr double kDefaultLimit = 100;
constexpr double kLargestLimit = 4611686018427387904.0;  // 2^62
constexpr double kDefaultWait = 60;

// Owns what it uses, so it may outlive the request that started it.
asio::awaitable<void> alertPhones(std::shared_ptr<PushService> push, Item item) {
  co_await push->route(std::move(item), false);
}

Item withIcon(Item item) {
  item.icon = PushPayload::icon(item);
  return item;
}

void setIcon(Item& item) { item.icon = PushPayload::icon(item); }

// The attachments that only the service's own paths set (a command run, a terminal's input request,
// a published build, an action run) never come from a caller: a forged run id would let an agent get
// a different command approved than the one shown, a forged terminal id would type an answer into
// any open shell.
CreateRequest fromCaller(CreateRequest request) {
  request.run.reset();
  request.input.reset();
  request.build.reset();
  request.actionRunID.reset();
  return request;
}

const std::string& itemID(const RouteCall& call) {
  const std::string& id = call.components.at(3);
  if (id.empty()) throw ServiceError::notFound();
  return id;
}

}  // namespace

auto InboxRoutes::InputClaims::take(const std::string& id) -> std::optional<Claim> {
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return std::nullopt;
  return std::optional<Claim>(std::in_place, this, id);
}

void InboxRoutes::InputClaims::release(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

InboxRoutes::InboxRoutes(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                         std::shared_ptr<const Delivery> delivery, std::shared_ptr<const Presence> presence,
                         inbox::Handoffs handoffs, std::shared_ptr<Clock> clock)
    : store_(std::move(store)),
      push_(std::move(push)),
      delivery_(std::move(delivery)),
      presence_(std::move(presence)),
      handoffs_(std::move(handoffs)),
      clock_(std::move(clock)) {
  // A listed item shows its icon, whatever was stored; the store keeps that form encoded.
  if (store_) store_->setListedForm(setIcon);
}

void InboxRoutes::addTo(RouteTable& table) {
  table.add("POST", "/v1/ask", this, &InboxRoutes::ask);
  table.add("POST", "/v1/notify", this, &InboxRoutes::notify);
  table.add("GET", "/v1/items", this, &InboxRoutes::list);
  table.add("GET", "/v1/items/{}", this, &InboxRoutes::read);
  table.add("GET", "/v1/items/{}/wait", this, &InboxRoutes::wait);
  table.add("POST", "/v1/items/{}/answer", this, &InboxRoutes::answer);
  table.add("POST", "/v1/items/{}/withdraw", this, &InboxRoutes::withdraw);
}

// An agent's tool call that gave up on its question (the agent's own time-out ran out): the item
// expires so the phone stops offering an answer nobody would read.
asio::awaitable<HTTPResponse> InboxRoutes::withdraw(RouteCall call) {
  std::string id = itemID(call);
  if (!call.fromMac()) throw ServiceError::unauthorized();
  auto store = store_;
  Item closed = co_await store->withdraw(std::move(id), clock_->now());
  co_return HTTPResponse::json(200, closed);
}

asio::awaitable<HTTPResponse> InboxRoutes::createItem(RouteCall call, Item::Kind kind) {
  auto request = fromCaller(routes::decodeBody<CreateRequest>(call.request));
  auto store = store_;

  if (kind == Item::Kind::notify) {
    std::vector<std::shared_ptr<const Item>> recent;
    try {
      recent = co_await store->recent(kRepeatWindow);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // expected: a failed read only means nothing to compare with
    }
    if (auto earlier = NotifyDedupe::repeated(request, recent, clock_->now()))
      co_return HTTPResponse::json(200, *earlier);
  }

  request = co_await delivery_->routed(std::move(request), call.fromPhone());
  Store::Shared created = co_await store->createShared(std::move(request), kind, clock_->now());
  if (push_) {
    auto alert = alertPhones(push_, *created.item);
    co_await routes::handOff(std::move(alert));
  }
  co_return HTTPResponse::sharedJson(201, std::move(created.json));
}

asio::awaitable<HTTPResponse> InboxRoutes::ask(RouteCall call) { return createItem(std::move(call), Item::Kind::ask); }
asio::awaitable<HTTPResponse> InboxRoutes::notify(RouteCall call) {
  return createItem(std::move(call), Item::Kind::notify);
}

asio::awaitable<HTTPResponse> InboxRoutes::list(RouteCall call) {
  int64_t limit = routes::wholeNumber(routes::number(call.query, "limit", kDefaultLimit), kLargestLimit);
  // Assembled by the store from each item's kept encoded form, off the network threads; while nothing
  // changes, the bytes it last assembled are answered at once.
  Date now = clock_->now();
  // "before": the id of the last item of the previous page; the next page holds the older ones.
  std::optional<std::string> before;
  if (auto given = call.query.find("before"); given != call.query.end()) before = given->second;
  if (!before)
    if (auto ready = store_->listingReady(limit, now)) co_return HTTPResponse::sharedJson(200, std::move(ready));
  auto body = co_await store_->listing(limit, now, std::move(before));
  co_return HTTPResponse::sharedJson(200, std::move(body));
}

asio::awaitable<HTTPResponse> InboxRoutes::read(RouteCall call) {
  std::string id = itemID(call);
  Item item = co_await store_->item(std::move(id));
  co_return HTTPResponse::json(200, withIcon(std::move(item)));
}

// Not a coroutine: a long poll keeps only waitFor's small frame (and a pointer to the item), never
// this request's pieces.
asio::awaitable<HTTPResponse> InboxRoutes::wait(RouteCall call) {
  std::string id = itemID(call);
  double timeout = routes::number(call.query, "timeout", kDefaultWait);
  return waitFor(store_, std::move(id), timeout);
}

asio::awaitable<HTTPResponse> InboxRoutes::waitFor(std::shared_ptr<Store> store, std::string id, double timeout) {
  Store::Shared item = co_await store->waitShared(std::move(id), timeout);
  co_return HTTPResponse::sharedJson(200, std::move(item.json));
}

// A waiting input request of a terminal: the answer is typed into that terminal, and only "Sent" is
// stored (or the choice to open the terminal instead).
asio::awaitable<HTTPResponse> InboxRoutes::answerInput(std::string id, std::string answer) {
  auto claim = claims_.take(id);
  if (!claim) throw ServiceError::notWaiting();
  auto store = store_;
  // Read again under the claim: an answer that finished typing just before has answered it.
  Item item = co_await store->item(id);
  if (item.status != Item::Status::waiting || !item.input) throw ServiceError::notWaiting();

  std::string stored(inbox::kOpenTerminal);
  if (answer != inbox::kOpenTerminal) {
    const auto& typeInto = handoffs_.typeInto;
    if (!typeInto) throw ServiceError::notFound();
    std::string terminal = item.input->terminalID;
    std::string bytes = answer + "\n";
    auto typing = typeInto(std::move(terminal), std::move(bytes), item.input->secret);
    co_await std::move(typing);
    stored = inbox::kSent;
  }
  try {
    Item answered = co_await store->answer(id, stored, clock_->now());
    co_return HTTPResponse::json(200, answered);
  } catch (const ServiceError& e) {
    if (e.kind() != ServiceError::Kind::notWaiting || stored != inbox::kSent) throw;
  }
  // The terminal reported the input as delivered and its callback recorded "Sent" first: the text
  // did reach the terminal, so this answer succeeded.
  Item now = co_await store->item(id);
  if (now.status != Item::Status::answered || now.answer != inbox::kSent) throw ServiceError::notWaiting();
  co_return HTTPResponse::json(200, now);
}

asio::awaitable<HTTPResponse> InboxRoutes::answer(RouteCall call) {
  std::string id = itemID(call);
  auto body = routes::decodeBody<inboxBodies::AnswerBody>(call.request);
  // Before anything is typed into a terminal on its behalf.
  limits::checkAnswer(body.answer);
  auto store = store_;

  // The Mac's own answers that approve something need the owner: the master token is also what
  // every local agent holds. Only an item that truly does not exist skips the question (it then
  // ends in 404 below); any other failure of the lookup fails the answer.
  if (call.fromMac()) {
    auto lookup = store->item(id);
    auto item = co_await routes::itemUnlessMissing(std::move(lookup));
    std::optional<std::string> reason;
    if (item && item->status == Item::Status::waiting) reason = Presence::reason(*item, body.answer);
    Identity caller = *call.identity;
    co_await presence_->ownerConfirms(std::move(caller), std::move(reason));
  }

  Item item = co_await store->item(id);
  if (item.status == Item::Status::waiting && item.input) {
    HTTPResponse typed = co_await answerInput(std::move(id), std::move(body.answer));
    co_return typed;
  }

  if (handoffs_.ciAnswer) {
    auto offer = handoffs_.ciAnswer(id, body.answer);
    co_await std::move(offer);
  }
  Store::Shared shared = co_await store->answerShared(id, body.answer, clock_->now());
  const Item& answered = *shared.item;
  if (answered.run && handoffs_.decide) {
    try {
      auto decision = handoffs_.decide(answered.run->id, body.answer == CreateRequest::kRunApprove, answered.id);
      co_await std::move(decision);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // expected: the item is answered; how the run fares is the terminals' business
    }
  }
  co_return HTTPResponse::sharedJson(200, std::move(shared.json));
}

}  // namespace tarnwick
