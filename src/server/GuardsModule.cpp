// The developer's preferences and the background guards beside them.
#include <atomic>

#include "api/MacRoutes.hpp"
#include "api/PreferenceRoutes.hpp"
#include "core/CPUGuardCounts.hpp"
#include "platform/IdleTime.hpp"
#include "remote/CPUGuard.hpp"
#include "remote/KeyShield.hpp"
#include "remote/LidAwake.hpp"
#include "remote/MacGuard.hpp"
#include "remote/MacLock.hpp"
#include "remote/MacPrompts.hpp"
#include "remote/Preferences.hpp"
#include "server/Modules.hpp"

namespace tarnwick::modules {

namespace {

asio::awaitable<void> nothing() { co_return; }

// The same user can read the seal key and so could have written Ultra permission into the file
// unconfirmed: a start that finds it on tells the phone, once, and until when.
asio::awaitable<void> ultraNotice(std::shared_ptr<remote::Preferences> preferences, std::shared_ptr<Store> store,
                                  std::shared_ptr<PushService> push, std::shared_ptr<Clock> clock, Executor blocking) {
  auto get = [preferences, clock] { return preferences->get(clock->now()); };
  auto values = co_await offload(blocking, std::move(get));
  if (!values.ultra) co_return;
  std::string until = values.ultraUntil ? "until " + values.ultraUntil->iso() : "until you turn it off";
  auto request =
      CreateRequest::make("Ultra permission is on",
                          "Tarnwick started with Ultra permission on: agents run commands as you without asking " +
                              until + ". Turn it off here if you did not choose this.",
                          std::nullopt, From::make(Agent::script, "Tarnwick"));
  co_await notifyPhones(std::move(store), std::move(push), std::move(clock), std::move(request), "Ultra notice");
}

std::shared_ptr<remote::CPUGuard> buildCPUGuard(const Ground& ground, Module& module, std::shared_ptr<Store> store,
                                                std::shared_ptr<PushService> push,
                                                std::shared_ptr<CPUGuardCounts> counts) {
  remote::CPUGuard::Notify notify = [store, push, clock = ground.clock](CreateRequest request) {
    return notifyPhones(store, push, clock, std::move(request), "processor notice");
  };
  auto guard = std::make_shared<remote::CPUGuard>(ground.executor, std::move(counts), ground.home, std::move(notify));
  module.add(loops::pump, [guard](Date now) { return guard->tick(now); });
  return guard;
}

}  // namespace

GuardsBuilt buildGuards(const Ground& ground, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                        std::shared_ptr<const Presence> presence, std::shared_ptr<CPUGuardCounts> counts,
                        const ScreenBuilt& screen, std::shared_ptr<const platform::IdleSampler> idle,
                        std::function<std::string(int32_t pid)> promptWords) {
  GuardsBuilt built;
  built.preferences = std::make_shared<remote::Preferences>(ground.home);
  built.module.install<PreferenceRoutes>(built.preferences, std::move(presence), ground.clock, ground.blocking);
  // On the first pass of the expiration loop, which starts with the service.
  auto told = std::make_shared<std::atomic<bool>>(false);
  built.module.add(loops::expiration,
                   [told, preferences = built.preferences, store, push, clock = ground.clock,
                    blocking = ground.blocking](Date) -> asio::awaitable<void> {
                     if (told->exchange(true)) return nothing();
                     return ultraNotice(preferences, store, push, clock, blocking);
                   });
  // The lid keep-awake on a loop of its own, its first pass at once; the lock goes at shutdown.
  auto lid = std::make_shared<remote::LidAwake>(ground.home);
  constexpr std::string_view lidLoop = "lidAwake";
  built.module.loops.push_back(Module::Loop{std::string(lidLoop), remote::LidAwake::kPeriod, false});
  built.module.add(lidLoop, [lid, blocking = ground.blocking](Date) {
    auto pass = [lid] { lid->apply(); };
    return offload(blocking, std::move(pass));
  });
  // The lock of the desktop, its shield and the Mac routes; at shutdown the shield and the lock's
  // tasks end with the lid's inhibitor.
  auto shield = std::make_shared<remote::KeyShield>(ground.home, ground.clock, ground.executor);
  built.lock = std::make_shared<remote::MacLock>(ground.home, ground.executor, ground.blocking, ground.clock, shield);
  built.module.install<MacRoutes>(screen.access, ground.home, built.lock);
  built.module.stop = [lid, lock = built.lock, blocking = ground.blocking]() -> asio::awaitable<void> {
    auto release = [lid, lock] {
      lock->shutdown();
      lid->release();
    };
    return offload(blocking, std::move(release));
  };
  // The prompt watcher after auto-continue, on its own connection to the display.
  remote::MacPrompts::Notify toPhones = [store, push, clock = ground.clock](CreateRequest request) {
    return notifyPhones(store, push, clock, std::move(request), "prompt notice");
  };
  auto display = std::make_shared<platform::WindowList>();
  auto prompts = std::make_shared<remote::MacPrompts>(
      ground.executor, ground.blocking, built.preferences, ground.clock, std::move(toPhones),
      [display] { return display->windows(); }, std::move(promptWords));
  built.module.add(loops::pump, [prompts](Date) { return prompts->tick(); });
  // The away guard after the prompt watcher.
  remote::MacGuard::Notify toPhonesAway = [store, push, clock = ground.clock](CreateRequest request) {
    return notifyPhones(store, push, clock, std::move(request), "away notice");
  };
  // The session's lock flag is sampled every second on a loop of its own, and only while the guard is
  // on: a silent bus holds up that loop alone.
  auto locked = std::make_shared<remote::SessionLockFlag>();
  constexpr std::string_view lockLoop = "sessionLock";
  built.module.loops.push_back(Module::Loop{std::string(lockLoop), 1, false});
  built.module.add(lockLoop, [locked, preferences = built.preferences, blocking = ground.blocking](Date now) {
    auto pass = [locked, preferences, now] {
      if (preferences->get(now).guardOn) locked->sample();
    };
    return offload(blocking, std::move(pass));
  });
  auto away =
      std::make_shared<remote::MacGuard>(ground.executor, ground.blocking, built.preferences, std::move(toPhonesAway),
                                         remote::MacGuard::reading(std::move(idle), screen.own, locked));
  built.module.add(loops::pump, [away](Date now) { return away->tick(now); });
  // The last step of the pump.
  built.cpu = buildCPUGuard(ground, built.module, store, push, std::move(counts));
  return built;
}

}  // namespace tarnwick::modules
