// The phone terminals and the commands agents run as the developer: the registry, what its prompts
// and typed answers do to the inbox, the inbox's hand-offs into it, and the terminal and run routes.
#include "api/Delivery.hpp"
#include "api/RunRoutes.hpp"
#include "api/TerminalRoutes.hpp"
#include "base/Caught.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "remote/Terminals.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

namespace {

std::string_view needsInputTitle(bool secret) {
  return secret ? "Your command needs your password" : "Your command is waiting for your answer";
}

// A run's terminal waits for typed input: an ask that lets the developer answer from the phone, from
// whoever asked for the run.
asio::awaitable<void> askForInput(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                  std::shared_ptr<const Delivery> delivery, std::shared_ptr<Clock> clock, RunStatus run,
                                  std::string terminal, std::string prompt, bool secret) {
  From from = From::make(Agent::script, "Script");
  if (run.itemID) {
    try {
      auto lookup = store->item(*run.itemID);
      Item asked = co_await std::move(lookup);
      from = asked.from;
    } catch (const ServiceError&) {  // expected: the run's item is gone; the default sender asks
    }
  }
  auto request =
      CreateRequest::make(std::string(needsInputTitle(secret)), prompt + "\n\nCommand: " + run.run.command,
                          std::vector<std::string>{std::string(remote::Terminals::kOpenTerminal)}, from, 900);
  request.input = InputAsk{terminal, prompt, secret};
  CreateRequest routed = co_await delivery->routed(std::move(request), false);
  Item item = co_await store->create(std::move(routed), Item::Kind::ask, clock->now());
  if (push) co_await push->route(std::move(item), false);
}

// Input reached the run's terminal, or the run ended: its open input requests are answered "Sent".
asio::awaitable<void> inputDone(std::shared_ptr<Store> store, std::shared_ptr<Clock> clock,
                                std::weak_ptr<remote::Terminals> weak, std::string runID) {
  auto terminals = weak.lock();
  if (!terminals) co_return;
  RunStatus run = terminals->run(runID);
  terminals.reset();
  if (run.terminalID) co_await store->closeInput(*run.terminalID, clock->now());
}

asio::awaitable<void> typeInto(std::shared_ptr<remote::Terminals> terminals, std::string terminal, std::string bytes,
                               bool secret) {
  auto typing = terminals->input(std::move(terminal), std::move(bytes), secret);
  co_await std::move(typing);
}

asio::awaitable<void> decide(std::shared_ptr<remote::Terminals> terminals, std::string run, bool approve,
                             std::string item) {
  terminals->decide(run, approve, std::move(item));
  co_return;
}

asio::awaitable<bool> exists(std::shared_ptr<remote::Terminals> terminals, std::string id) {
  co_return terminals->exists(id);
}

}  // namespace

TerminalsBuilt buildTerminals(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                              std::shared_ptr<const Delivery> delivery, std::optional<std::string> shell) {
  TerminalsBuilt built;
  auto terminals = std::make_shared<remote::Terminals>(ground.executor, ground.home, ground.clock, std::move(shell));
  std::weak_ptr<remote::Terminals> weak = terminals;
  remote::Terminals::NeedsInput needs = [store, push, delivery, clock = ground.clock, on = ground.executor](
                                            RunStatus run, std::string terminal, std::string prompt, bool secret) {
    remote::spawnLogged(
        on, askForInput(store, push, delivery, clock, std::move(run), std::move(terminal), std::move(prompt), secret),
        "the input request of a command run");
  };
  remote::Terminals::InputDone done = [store, weak, clock = ground.clock, on = ground.executor](std::string runID) {
    remote::spawnLogged(on, inputDone(store, clock, weak, std::move(runID)), "closing a command run's input requests");
  };
  terminals->setCallbacks(std::move(needs), std::move(done));
  built.terminals = terminals;
  built.handoffs.typeInto = [terminals](std::string terminal, std::string bytes, bool secret) {
    return typeInto(terminals, std::move(terminal), std::move(bytes), secret);
  };
  built.handoffs.decide = [terminals](std::string run, bool approve, std::string item) {
    return decide(terminals, std::move(run), approve, std::move(item));
  };
  built.exists = [terminals](std::string id) { return exists(terminals, std::move(id)); };
  built.module.install<TerminalRoutes>(terminals);
  // After the server has drained: every shell is hung up, and killed if it lingers.
  built.module.stop = [terminals]() { return terminals->closeAll(); };
  return built;
}

Module buildRuns(const Ground& ground, std::shared_ptr<remote::Terminals> terminals,
                 std::shared_ptr<remote::Preferences> preferences, std::shared_ptr<Store> store,
                 std::shared_ptr<PushService> push, std::shared_ptr<const Delivery> delivery) {
  Module module;
  module.install<RunRoutes>(std::move(terminals), std::move(preferences), std::move(store), std::move(push),
                            std::move(delivery), ground.clock, ground.blocking);
  return module;
}

}  // namespace tarnwick::modules
