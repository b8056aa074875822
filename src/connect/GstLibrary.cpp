#include "connect/GstLibrary.hpp"

#include <cstdarg>

#include "base/OnDemand.hpp"

namespace tarnwick::connect {

namespace {

constexpr const char* gstSoGlib = "libglib-2.0.so.0";
constexpr const char* gstSoGio = "libgio-2.0.so.0";
constexpr const char* gstSoGobject = "libgobject-2.0.so.0";
constexpr const char* gstSoGst = "libgstreamer-1.0.so.0";
constexpr const char* gstSoSdp = "libgstsdp-1.0.so.0";
constexpr const char* gstSoWebrtc = "libgstwebrtc-1.0.so.0";
constexpr const char* gstSoNice = "libnice.so.10";

}  // namespace

GstLibrary GstLibrary::load() {
  GstLibrary l;
  bool all = true;
#define TARNWICK_GST_LOAD(lib, name)                                           \
  l.name = ::tarnwick::ondemand::symbol<decltype(&::name)>(gstSo##lib, #name); \
  all = all && l.name;
  TARNWICK_GST_FUNCTIONS(TARNWICK_GST_LOAD)
#undef TARNWICK_GST_LOAD
  l.ready = all;
  return l;
}

void GstLibrary::set(gpointer object, const char* first, ...) const {
  va_list ap;
  va_start(ap, first);
  g_object_set_valist(static_cast<GObject*>(object), first, ap);
  va_end(ap);
}

void GstLibrary::get(gpointer object, const char* first, ...) const {
  va_list ap;
  va_start(ap, first);
  g_object_get_valist(static_cast<GObject*>(object), first, ap);
  va_end(ap);
}

void GstLibrary::emit(gpointer instance, const char* signal, ...) const {
  guint id = 0;
  GQuark detail = 0;
  if (!g_signal_parse_name(signal, G_TYPE_FROM_INSTANCE(instance), &id, &detail, TRUE)) return;
  va_list ap;
  va_start(ap, signal);
  g_signal_emit_valist(instance, id, detail, ap);
  va_end(ap);
}

}  // namespace tarnwick::connect
