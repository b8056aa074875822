#include "platform/Logind.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kSystemd = "libsystemd.so.0";

}  // namespace

// libsystemd's bus client, loaded the first time the login manager is asked (see base/OnDemand.hpp).
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_open_system, (sd_bus * *bus), (bus), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus), nullptr)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_new_method_call,
                   (sd_bus * bus, sd_bus_message** m, const char* destination, const char* path, const char* interface,
                    const char* member),
                   (bus, m, destination, path, interface, member), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_append_basic, (sd_bus_message * m, char type, const void* p),
                   (m, type, p), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_call,
                   (sd_bus * bus, sd_bus_message* m, uint64_t usec, sd_bus_error* error, sd_bus_message** reply),
                   (bus, m, usec, error, reply), -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, int, sd_bus_message_read_basic, (sd_bus_message * m, char type, void* p), (m, type, p),
                   -ENOSYS)
TARNWICK_ON_DEMAND(kSystemd, sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m), nullptr)
extern "C" void(sd_bus_error_free)(sd_bus_error* e) {
  static const auto real = ::tarnwick::ondemand::symbol<void (*)(sd_bus_error*)>(kSystemd, "sd_bus_error_free");
  if (real) real(e);
}

namespace tarnwick::platform {

namespace {

constexpr const char* kManager = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// One call to the manager on a connection of its own; the reply, or null.
struct Call {
  sd_bus* bus = nullptr;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;

  explicit Call(const char* member) {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      return;
    }
    if (sd_bus_message_new_method_call(bus, &request, kManager, kPath, kInterface, member) < 0) request = nullptr;
  }
  ~Call() {
    sd_bus_error_free(&error);
    if (reply) sd_bus_message_unref(reply);
    if (request) sd_bus_message_unref(request);
    if (bus) sd_bus_flush_close_unref(bus);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool add(char type, const void* value) { return request && sd_bus_message_append_basic(request, type, value) >= 0; }
  bool send() {
    constexpr uint64_t usec = static_cast<uint64_t>(Logind::kTimeoutSeconds) * 1'000'000;
    return request && sd_bus_call(bus, request, usec, &error, &reply) >= 0 && reply;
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

}  // namespace tarnwick::platform
