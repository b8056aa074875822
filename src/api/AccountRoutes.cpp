// The accounts routes: thin calls into the chat service's accounts store, each answered with the
// view taken after its change.
#include "api/AccountRoutes.hpp"

#include <asio/this_coro.hpp>

#include "accounts/Accounts.hpp"
#include "api/AccountBodies.hpp"
#include "api/RouteHelpers.hpp"

namespace tarnwick {

AccountRoutes::AccountRoutes(std::shared_ptr<Accounts> accounts, std::optional<Executor> blocking,
                             std::shared_ptr<Clock> clock)
    : accounts_(std::move(accounts)), blocking_(std::move(blocking)), clock_(std::move(clock)) {}

void AccountRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/accounts", this, &AccountRoutes::list);
  table.add("POST", "/v1/accounts/add", this, &AccountRoutes::add);
  table.add("POST", "/v1/accounts/signin", this, &AccountRoutes::pick);
  table.add("POST", "/v1/accounts/use", this, &AccountRoutes::pick);
  table.add("POST", "/v1/accounts/remove", this, &AccountRoutes::pick);
  table.add("POST", "/v1/accounts/rename", this, &AccountRoutes::rename);
  table.add("POST", "/v1/accounts/settings", this, &AccountRoutes::settings);
  table.add("POST", "/v1/accounts/move", this, &AccountRoutes::move);
  table.add("POST", "/v1/paused/continue", this, &AccountRoutes::paused);
  table.add("POST", "/v1/paused/cancel", this, &AccountRoutes::paused);
}

namespace {

// Runs one route's work (the change and the view after it) where blocking is allowed.
asio::awaitable<Accounts::View> blockingly(std::optional<Executor> blocking, std::function<Accounts::View()> work) {
  if (blocking) {
    auto view = co_await offload(*blocking, std::move(work));
    co_return view;
  }
  co_return work();
}

}  // namespace

asio::awaitable<HTTPResponse> AccountRoutes::list(RouteCall) {
  auto accounts = accounts_;
  auto clock = clock_;
  std::function<Accounts::View()> work = [accounts, clock] { return accounts->view(clock->now()); };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(200, view);
}

asio::awaitable<HTTPResponse> AccountRoutes::add(RouteCall call) {
  auto body = routes::decodeBody<accountBodies::Add>(call.request);
  auto accounts = accounts_;
  auto clock = clock_;
  std::function<Accounts::View()> work = [accounts, clock, body] {
    auto account = accounts->add(body.agent, body.name);
    try {
      accounts->openLogin(account.agent, account.id);
    } catch (const std::exception&) {
      // The account exists; the developer can sign it in later.
    }
    return accounts->view(clock->now());
  };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(201, view);
}

asio::awaitable<HTTPResponse> AccountRoutes::pick(RouteCall call) {
  auto body = routes::decodeBody<accountBodies::Pick>(call.request);
  auto accounts = accounts_;
  auto clock = clock_;
  std::string path = call.path;
  std::function<Accounts::View()> work = [accounts, clock, body, path] {
    if (path == "/v1/accounts/signin") {
      accounts->openLogin(body.agent, body.id);
    } else if (path == "/v1/accounts/use") {
      accounts->use(body.agent, body.id);
    } else {
      accounts->remove(body.agent, body.id);
    }
    return accounts->view(clock->now());
  };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(200, view);
}

asio::awaitable<HTTPResponse> AccountRoutes::rename(RouteCall call) {
  auto body = routes::decodeBody<accountBodies::Rename>(call.request);
  auto accounts = accounts_;
  auto clock = clock_;
  std::function<Accounts::View()> work = [accounts, clock, body] {
    accounts->rename(body.agent, body.id, body.name);
    return accounts->view(clock->now());
  };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(200, view);
}

asio::awaitable<HTTPResponse> AccountRoutes::settings(RouteCall call) {
  auto body = routes::decodeBody<accountBodies::Settings>(call.request);
  auto accounts = accounts_;
  auto clock = clock_;
  std::function<Accounts::View()> work = [accounts, clock, body] {
    accounts->settings(body.autoSwitch, body.autoContinue);
    return accounts->view(clock->now());
  };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(200, view);
}

asio::awaitable<HTTPResponse> AccountRoutes::move(RouteCall call) {
  auto body = routes::decodeBody<accountBodies::Move>(call.request);
  auto accounts = accounts_;
  auto clock = clock_;
  std::function<Accounts::View()> work = [accounts, clock, body] {
    auto state = accounts->snapshot();
    bool there = std::any_of(state.accounts.begin(), state.accounts.end(),
                             [&](const Accounts::Account& a) { return a.agent == body.agent && a.id == body.account; });
    if (!there) throw ServiceError::notFound();
    // A chat running in a live terminal moves now (its terminal restarts on the account); any other
    // starts on it next time.
    bool running = false;
    if (auto chats = accounts->chats()) {
      for (const auto& record : chats->records())
        if (record.sessionID == body.chat) running = true;
    }
    if (running) {
      accounts->moveNow(body.agent, body.chat, body.account, clock->now());
    } else {
      accounts->pin(body.agent, body.chat, body.account);
    }
    return accounts->view(clock->now());
  };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(200, view);
}

asio::awaitable<HTTPResponse> AccountRoutes::paused(RouteCall call) {
  auto body = routes::decodeBody<accountBodies::Chat>(call.request);
  auto accounts = accounts_;
  auto clock = clock_;
  bool carryOn = call.path.ends_with("continue");
  std::function<Accounts::View()> work = [accounts, clock, body, carryOn] {
    if (carryOn) {
      accounts->continueNow(body.agent, body.id, clock->now());
    } else {
      accounts->resolve(body.agent, body.id);
    }
    return accounts->view(clock->now());
  };
  auto view = co_await blockingly(blocking_, std::move(work));
  co_return HTTPResponse::json(200, view);
}

}  // namespace tarnwick
