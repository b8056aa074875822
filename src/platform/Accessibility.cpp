#include "platform/Accessibility.hpp"

#include <atspi/atspi.h>

#include "base/OnDemand.hpp"
#include "base/Text.hpp"

namespace tarnwick::platform {

void WindowWords::offer(std::string_view text) {
  std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (text::graphemeCount(trimmed) < 3) return;
  for (const auto& k : kept_)
    if (k == trimmed) return;
  kept_.push_back(std::move(trimmed));
}

std::string WindowWords::text() const {
  std::string out;
  for (size_t i = 0; i < kept_.size() && i < kShown; ++i) {
    if (i) out += '\n';
    out += kept_[i];
  }
  return out;
}

namespace accessibility {

namespace {

constexpr const char* kAtspi = "libatspi.so.0";

// The library's functions, looked up in the loaded library (its GLib comes with it).
struct Atspi {
  decltype(&atspi_init) init = nullptr;
  decltype(&atspi_set_timeout) setTimeout = nullptr;
  decltype(&atspi_get_desktop) desktop = nullptr;
  decltype(&atspi_accessible_get_child_count) childCount = nullptr;
  decltype(&atspi_accessible_get_child_at_index) child = nullptr;
  decltype(&atspi_accessible_get_process_id) processID = nullptr;
  decltype(&atspi_accessible_get_role) role = nullptr;
  decltype(&atspi_accessible_get_name) name = nullptr;
  decltype(&atspi_accessible_get_description) description = nullptr;
  decltype(&atspi_accessible_get_text_iface) textOf = nullptr;
  decltype(&atspi_text_get_character_count) characterCount = nullptr;
  decltype(&atspi_text_get_text) textRange = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_free) free = nullptr;
  decltype(&g_error_free) errorFree = nullptr;

  bool load() {
    auto get = [](auto& slot, const char* symbol) {
      slot = ondemand::symbol<std::remove_reference_t<decltype(slot)>>(kAtspi, symbol);
      return slot != nullptr;
    };
    return get(init, "atspi_init") && get(setTimeout, "atspi_set_timeout") && get(desktop, "atspi_get_desktop") &&
           get(childCount, "atspi_accessible_get_child_count") && get(child, "atspi_accessible_get_child_at_index") &&
           get(processID, "atspi_accessible_get_process_id") && get(role, "atspi_accessible_get_role") &&
           get(name, "atspi_accessible_get_name") && get(description, "atspi_accessible_get_description") &&
           get(textOf, "atspi_accessible_get_text_iface") && get(characterCount, "atspi_text_get_character_count") &&
           get(textRange, "atspi_text_get_text") && get(unref, "g_object_unref") && get(free, "g_free") &&
           get(errorFree, "g_error_free");
  }
};

// An object reference of the library, given back at the end of its scope.
template <class T>
struct Ref {
  const Atspi& lib;
  T* object;
  Ref(const Atspi& l, T* o) : lib(l), object(o) {}
  ~Ref() {
    if (object) lib.unref(object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// A call's error, freed; whether there was one.
struct Error {
  const Atspi& lib;
  GError* error = nullptr;
  explicit Error(const Atspi& l) : lib(l) {}
  ~Error() { clear(); }
  bool failed() {
    bool was = error != nullptr;
    clear();
    return was;
  }
  void clear() {
    if (error) lib.errorFree(error);
    error = nullptr;
  }
};

// A string the library handed over, as text; freed.
std::string take(const Atspi& lib, gchar* s) {
  std::string out = s ? std::string(s) : std::string();
  if (s) lib.free(s);
  return out;
}

void walk(const Atspi& lib, AtspiAccessible* element, int depth, WindowWords& words) {
  if (!words.reads(depth)) return;
  Error error(lib);
  // A password field's text is what is being typed: never read.
  const bool secret = lib.role(element, &error.error) == ATSPI_ROLE_PASSWORD_TEXT;
  error.clear();
  if (!secret) {
    if (AtspiText* text = lib.textOf(element)) {
      Ref<AtspiText> held(lib, text);
      gint count = lib.characterCount(text, &error.error);
      if (!error.failed() && count > 0) {
        std::string value = take(lib, lib.textRange(text, 0, count, &error.error));
        if (!error.failed()) words.offer(value);
      }
    }
  }
  std::string name = take(lib, lib.name(element, &error.error));
  if (!error.failed()) words.offer(name);
  std::string description = take(lib, lib.description(element, &error.error));
  if (!error.failed()) words.offer(description);
  gint children = lib.childCount(element, &error.error);
  if (error.failed()) return;
  for (gint i = 0; i < children && words.reads(depth + 1); ++i) {
    Ref<AtspiAccessible> child(lib, lib.child(element, i, &error.error));
    if (error.failed() || !child.object) continue;
    walk(lib, child.object, depth + 1, words);
  }
}

}  // namespace

std::string words(int32_t pid) {
  Atspi lib;
  if (!lib.load()) return {};
  lib.setTimeout(kTimeoutMilliseconds, kTimeoutMilliseconds);
  // 0 started, 1 already started; anything else is no bus, and any further call would end the process.
  if (int started = lib.init(); started != 0 && started != 1) return {};
  Ref<AtspiAccessible> desktop(lib, lib.desktop(0));
  if (!desktop.object) return {};
  Error error(lib);
  gint applications = lib.childCount(desktop.object, &error.error);
  if (error.failed()) return {};
  WindowWords gathered;
  for (gint i = 0; i < applications; ++i) {
    Ref<AtspiAccessible> application(lib, lib.child(desktop.object, i, &error.error));
    if (error.failed() || !application.object) continue;
    guint owner = lib.processID(application.object, &error.error);
    if (error.failed() || owner != static_cast<guint>(pid)) continue;
    // The application's children are its windows; every one of them is read.
    gint windows = lib.childCount(application.object, &error.error);
    if (error.failed()) continue;
    for (gint w = 0; w < windows; ++w) {
      Ref<AtspiAccessible> window(lib, lib.child(application.object, w, &error.error));
      if (error.failed() || !window.object) continue;
      walk(lib, window.object, 0, gathered);
    }
  }
  return gathered.text();
}

}  // namespace accessibility

}  // namespace tarnwick::platform
