// The inbox: how an agent's question or notification becomes an item, how callers read and wait for
// it, and how the developer's answer reaches the item and whatever it was asked for.
#include "api/InboxRoutes.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "api/RouteHelpers.hpp"
#include "api/RouteTable.hpp"
#include "api/Router.hpp"
#include "core/NotifyDedupe.hpp"
#include "core/Presence.hpp"
#include "core/Store.hpp"
#include "push/PushPayload.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace inbox {

namespace {
std::mutex handoffsMutex;
Handoffs current;
}  // namespace

void setHandoffs(Handoffs h) {
  std::lock_guard lock(handoffsMutex);
  current = std::move(h);
}

Handoffs handoffs() {
  std::lock_guard lock(handoffsMutex);
  return current;
}

}  // namespace inbox

namespace {

// The newest items a notification is compared with for repeats.
constexpr int64_t kRepeatWindow = 60;
constexpr double kDefaultLimit = 100;
constexpr double kLargestLimit = 4611686018427387904.0;  // 2^62
constexpr double kDefaultWait = 60;

struct AnswerBody {
  std::string answer;
  static AnswerBody fromJson(const json::Reader& r) { return {r.req<std::string>("answer")}; }
  void toJson(json::Writer& w) const { w.set("answer", answer); }
};

struct Listing {
  std::vector<Item> items;
  Date now;
  static Listing fromJson(const json::Reader& r) { return {r.req<std::vector<Item>>("items"), r.req<Date>("now")}; }
  void toJson(json::Writer& w) const { w.set("items", items).set("now", now); }
};

// Answers to a terminal's input request that are being typed right now. Two answers to one request
// must never both reach the terminal: the second one would land at the shell prompt, typed password
// and all, and stay in the shell's history.
class InputClaims {
 public:
  class Claim {
   public:
    explicit Claim(std::string id) : id_(std::move(id)) {}
    Claim(Claim&& o) noexcept : id_(std::exchange(o.id_, {})) {}
    Claim(const Claim&) = delete;
    ~Claim() {
      if (id_.empty()) return;
      std::lock_guard lock(mu());
      ids().erase(id_);
    }

   private:
    std::string id_;
  };

  static std::optional<Claim> take(const std::string& id) {
    std::lock_guard lock(mu());
    if (!ids().insert(id).second) return std::nullopt;
    return std::optional<Claim>(std::in_place, id);
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& ids() {
    static std::set<std::string> s;
    return s;
  }
};

// Owns what it uses, so it may outlive the request that started it.
asio::awaitable<void> alertPhones(std::shared_ptr<PushService> push, Item item) {
  co_await push->route(std::move(item), false);
}

Item withIcon(Item item) {
  item.icon = PushPayload::icon(item);
  return item;
}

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

asio::awaitable<HTTPResponse> createItem(RouteCall call, Item::Kind kind) {
  auto request = fromCaller(routes::decodeBody<CreateRequest>(call.request));
  auto store = call.router.store();

  if (kind == Item::Kind::notify) {
    std::vector<Item> recent;
    try {
      recent = co_await store->list(kRepeatWindow);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      // A failed read only means nothing to compare with.
    }
    if (auto earlier = NotifyDedupe::repeated(request, recent, call.router.now()))
      co_return HTTPResponse::json(200, *earlier);
  }

  request = co_await call.router.routed(std::move(request), call.fromPhone());
  Item item = co_await store->create(std::move(request), kind, call.router.now());
  if (auto push = call.router.push()) {
    auto alert = alertPhones(push, item);
    co_await routes::handOff(std::move(alert));
  }
  co_return HTTPResponse::json(201, item);
}

asio::awaitable<HTTPResponse> ask(RouteCall call) { return createItem(std::move(call), Item::Kind::ask); }
asio::awaitable<HTTPResponse> notify(RouteCall call) { return createItem(std::move(call), Item::Kind::notify); }

asio::awaitable<HTTPResponse> list(RouteCall call) {
  int64_t limit = routes::wholeNumber(routes::number(call.query, "limit", kDefaultLimit), kLargestLimit);
  auto store = call.router.store();
  auto items = co_await store->list(limit);
  Listing listing{{}, call.router.now()};
  listing.items.reserve(items.size());
  for (auto& item : items) listing.items.push_back(withIcon(std::move(item)));
  co_return HTTPResponse::json(200, listing);
}

const std::string& itemID(const RouteCall& call) {
  const std::string& id = call.components.at(3);
  if (id.empty()) throw ServiceError::notFound();
  return id;
}

asio::awaitable<HTTPResponse> read(RouteCall call) {
  auto store = call.router.store();
  Item item = co_await store->item(itemID(call));
  co_return HTTPResponse::json(200, withIcon(std::move(item)));
}

asio::awaitable<HTTPResponse> wait(RouteCall call) {
  std::string id = itemID(call);
  double timeout = routes::number(call.query, "timeout", kDefaultWait);
  auto store = call.router.store();
  Item item = co_await store->wait(std::move(id), timeout);
  co_return HTTPResponse::json(200, item);
}

// A waiting input request of a terminal: the answer is typed into that terminal, and only "Sent" is
// stored (or the choice to open the terminal instead).
asio::awaitable<HTTPResponse> answerInput(Router router, std::string id, std::string answer) {
  auto claim = InputClaims::take(id);
  if (!claim) throw ServiceError::notWaiting();
  auto store = router.store();
  // Read again under the claim: an answer that finished typing just before has answered it.
  Item item = co_await store->item(id);
  if (item.status != Item::Status::waiting || !item.input) throw ServiceError::notWaiting();

  std::string stored(inbox::kOpenTerminal);
  if (answer != inbox::kOpenTerminal) {
    auto typeInto = inbox::handoffs().typeInto;
    if (!typeInto) throw ServiceError::notFound();
    std::string terminal = item.input->terminalID;
    std::string bytes = answer + "\n";
    co_await typeInto(std::move(terminal), std::move(bytes));
    stored = inbox::kSent;
  }
  try {
    Item answered = co_await store->answer(id, stored, router.now());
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

asio::awaitable<HTTPResponse> answer(RouteCall call) {
  std::string id = itemID(call);
  auto body = routes::decodeBody<AnswerBody>(call.request);
  auto store = call.router.store();

  // The Mac's own answers that approve something need the owner: the master token is also what
  // every local agent holds. Only an item that truly does not exist skips the question (it then
  // ends in 404 below); any other failure of the lookup fails the answer.
  if (call.fromMac()) {
    auto lookup = store->item(id);
    auto item = co_await routes::itemUnlessMissing(std::move(lookup));
    std::optional<std::string> reason;
    if (item && item->status == Item::Status::waiting) reason = Presence::reason(*item, body.answer);
    if (reason) {
      bool confirmed = co_await Presence::confirm(std::move(*reason));
      if (!confirmed) throw ServiceError::notConfirmed();
    }
  }

  Item item = co_await store->item(id);
  if (item.status == Item::Status::waiting && item.input) {
    Router router = call.router;
    HTTPResponse typed = co_await answerInput(std::move(router), std::move(id), std::move(body.answer));
    co_return typed;
  }

  auto hand = inbox::handoffs();
  if (hand.ciAnswer) co_await hand.ciAnswer(id, body.answer);
  Item answered = co_await store->answer(id, body.answer, call.router.now());
  if (answered.run && hand.decide) {
    try {
      co_await hand.decide(answered.run->id, body.answer == CreateRequest::kRunApprove);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      // The item is answered; how the run fares is the terminals' business.
    }
  }
  co_return HTTPResponse::json(200, answered);
}

}  // namespace

void addInboxRoutes(RouteTable& table) {
  table.add("POST", "/v1/ask", ask);
  table.add("POST", "/v1/notify", notify);
  table.add("GET", "/v1/items", list);
  table.add("GET", "/v1/items/{}", read);
  table.add("GET", "/v1/items/{}/wait", wait);
  table.add("POST", "/v1/items/{}/answer", answer);
}

}  // namespace tarnwick
