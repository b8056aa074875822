#include "platform/Logind.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kSystemd = "libsystemd.so.0";

}  // namespace

// libsystemd's bus client, loaded the first time the login manager is asked (see base/OnDemand.hpp).
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_open_system, (sd_bus * *bus), (bus), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, sd_bus*, sd_bus_close_unref, (sd_bus * bus), (bus), nullptr)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_call_async,
                   (sd_bus * bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback,
                    void* userdata, uint64_t usec),
                   (bus, slot, m, callback, userdata, usec), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_process, (sd_bus * bus, sd_bus_message** r), (bus, r), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_wait, (sd_bus * bus, uint64_t usec), (bus, usec), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, sd_bus_slot*, sd_bus_slot_unref, (sd_bus_slot * slot), (slot), nullptr)
TARNWICK_ON_DEMAND(kSystemd, sd_bus_message*, sd_bus_message_ref, (sd_bus_message * m), (m), nullptr)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_is_method_error, (sd_bus_message * m, const char* name), (m, name), 1)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_new_method_call,
                   (sd_bus * bus, sd_bus_message** m, const char* destination, const char* path, const char* interface,
                    const char* member),
                   (bus, m, destination, path, interface, member), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_append_basic, (sd_bus_message * m, char type, const void* p),
                   (m, type, p), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_read_basic, (sd_bus_message * m, char type, void* p), (m, type, p),
                   -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_enter_container, (sd_bus_message * m, char type, const char* contents),
                   (m, type, contents), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_path_encode, (const char* prefix, const char* external, char** path),
                   (prefix, external, path), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m), nullptr)

namespace tarnwick::platform {

namespace {

constexpr const char* kManager = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// One call to the manager on a connection of its own; the reply, or null. The whole exchange, the
// connection's own handshake included, is bounded: sd_bus_call waits without limit for a bus that
// accepted the connection and then stopped answering.
struct Call {
  sd_bus* bus = nullptr;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_slot* slot = nullptr;
  bool answered = false;

  explicit Call(const char* member, const char* path = kPath, const char* interface = kInterface) {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      return;
    }
    if (sd_bus_message_new_method_call(bus, &request, kManager, path, interface, member) < 0) request = nullptr;
  }
  ~Call() {
    if (slot) sd_bus_slot_unref(slot);
    if (reply) sd_bus_message_unref(reply);
    if (request) sd_bus_message_unref(request);
    // Without a flush: it too would wait for a silent bus.
    if (bus) sd_bus_close_unref(bus);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool add(char type, const void* value) { return request && sd_bus_message_append_basic(request, type, value) >= 0; }
  static int answer(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* call = static_cast<Call*>(self);
    call->answered = true;
    if (!sd_bus_message_is_method_error(m, nullptr)) call->reply = sd_bus_message_ref(m);
    return 0;
  }
  bool send() {
    using namespace std::chrono;
    constexpr uint64_t usec = static_cast<uint64_t>(Logind::kTimeoutSeconds) * 1'000'000;
    if (!request || sd_bus_call_async(bus, &slot, request, answer, this, usec) < 0) return false;
    const auto deadline = steady_clock::now() + seconds(Logind::kTimeoutSeconds);
    while (!answered) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) return false;
      if (processed > 0) continue;
      const auto left = duration_cast<microseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return false;
      if (sd_bus_wait(bus, static_cast<uint64_t>(left)) < 0) return false;
    }
    return reply != nullptr;
  }
};

}  // namespace

std::optional<UniqueFd> Logind::inhibit(const std::string& what, const std::string& who, const std::string& why,
                                        const std::string& mode) {
  Call call("Inhibit");
  for (const std::string* text : {&what, &who, &why, &mode})
    if (!call.add('s', text->c_str())) return std::nullopt;
  if (!call.send()) return std::nullopt;
  int fd = -1;
  if (call.reply == nullptr || sd_bus_message_read_basic(call.reply, 'h', &fd) < 0 || fd < 0) return std::nullopt;
  // The message owns its descriptor: ours is a copy.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::nullopt;
  return UniqueFd(own);
}

bool Logind::suspend() {
  Call call("Suspend");
  int interactive = 0;
  return call.add('b', &interactive) && call.send();
}

std::optional<std::string> Logind::sessionId() {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (!id || !*id) return std::nullopt;
  return std::string(id);
}

bool Logind::lockSession(const std::string& id) {
  Call call("LockSession");
  return call.add('s', id.c_str()) && call.send();
}

bool Logind::lockedHint(const std::string& id) {
  // The session's object path escapes its id as the manager does ("2" becomes "_32").
  char* encoded = nullptr;
  if (sd_bus_path_encode("/org/freedesktop/login1/session", id.c_str(), &encoded) < 0 || !encoded) return false;
  const std::string path(encoded);
  std::free(encoded);
  Call call("Get", path.c_str(), "org.freedesktop.DBus.Properties");
  const char* interface = "org.freedesktop.login1.Session";
  const char* property = "LockedHint";
  if (!call.add('s', interface) || !call.add('s', property) || !call.send()) return false;
  int locked = 0;
  if (sd_bus_message_enter_container(call.reply, 'v', "b") < 0) return false;
  if (sd_bus_message_read_basic(call.reply, 'b', &locked) < 0) return false;
  return locked != 0;
}

}  // namespace tarnwick::platform
