#pragma once
// GStreamer, GLib and libnice, loaded on first use: the short-lived hook processes link the tunnel but
// must never map them. The functions the webrtcbin back end calls, looked up once by name; `ready`
// when every one of them was found.
#define GST_USE_UNSTABLE_API
#define G_DISABLE_CAST_CHECKS
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

namespace tarnwick::connect {

#define TARNWICK_GST_FUNCTIONS(X)                   \
  X(Glib, g_main_context_new)                       \
  X(Glib, g_main_context_unref)                     \
  X(Glib, g_main_context_invoke_full)               \
  X(Glib, g_main_context_push_thread_default)       \
  X(Glib, g_main_context_pop_thread_default)        \
  X(Glib, g_main_loop_new)                          \
  X(Glib, g_main_loop_run)                          \
  X(Glib, g_main_loop_quit)                         \
  X(Glib, g_main_loop_unref)                        \
  X(Glib, g_source_attach)                          \
  X(Glib, g_timeout_source_new)                     \
  X(Glib, g_source_destroy)                         \
  X(Glib, g_source_unref)                           \
  X(Glib, g_source_set_callback)                    \
  X(Glib, g_free)                                   \
  X(Glib, g_bytes_new)                              \
  X(Glib, g_bytes_get_data)                         \
  X(Glib, g_bytes_unref)                            \
  X(Glib, g_error_free)                             \
  X(Gio, g_socket_get_fd)                           \
  X(Gobject, g_object_set_valist)                   \
  X(Gobject, g_object_get_valist)                   \
  X(Gobject, g_object_ref)                          \
  X(Gobject, g_object_unref)                        \
  X(Gobject, g_object_get_data)                     \
  X(Gobject, g_object_set_data_full)                \
  X(Gobject, g_signal_connect_data)                 \
  X(Gobject, g_signal_handler_disconnect)           \
  X(Gobject, g_signal_emit_valist)                  \
  X(Gobject, g_signal_parse_name)                   \
  X(Gobject, g_value_get_boxed)                     \
  X(Gobject, g_type_name)                           \
  X(Gst, gst_init_check)                            \
  X(Gst, gst_pipeline_new)                          \
  X(Gst, gst_pipeline_get_bus)                      \
  X(Gst, gst_element_factory_make)                  \
  X(Gst, gst_bin_add)                               \
  X(Gst, gst_element_get_static_pad)                \
  X(Gst, gst_pad_is_linked)                         \
  X(Gst, gst_bin_remove)                            \
  X(Gst, gst_element_set_locked_state)              \
  X(Gst, gst_object_has_as_parent)                  \
  X(Gst, gst_element_set_state)                     \
  X(Gst, gst_bus_create_watch)                      \
  X(Gst, gst_object_unref)                          \
  X(Gst, gst_mini_object_unref)                     \
  X(Gst, gst_promise_new)                           \
  X(Gst, gst_promise_new_with_change_func)          \
  X(Gst, gst_promise_wait)                          \
  X(Gst, gst_promise_interrupt)                     \
  X(Gst, gst_promise_get_reply)                     \
  X(Gst, gst_structure_get_value)                   \
  X(Gst, gst_structure_has_field)                   \
  X(Sdp, gst_sdp_message_new_from_text)             \
  X(Sdp, gst_sdp_message_as_text)                   \
  X(Sdp, gst_sdp_message_free)                      \
  X(Webrtc, gst_webrtc_session_description_new)     \
  X(Webrtc, gst_webrtc_session_description_free)    \
  X(Webrtc, gst_webrtc_data_channel_send_data_full) \
  X(Webrtc, gst_webrtc_data_channel_close)          \
  X(Nice, nice_address_new)                         \
  X(Nice, nice_address_free)                        \
  X(Nice, nice_address_set_from_string)             \
  X(Nice, nice_agent_add_local_address)             \
  X(Nice, nice_agent_get_selected_pair)             \
  X(Nice, nice_agent_get_selected_socket)           \
  X(Nice, nice_agent_generate_local_candidate_sdp)

struct GstLibrary {
#define TARNWICK_GST_FIELD(lib, name) decltype(&::name) name = nullptr;
  TARNWICK_GST_FUNCTIONS(TARNWICK_GST_FIELD)
#undef TARNWICK_GST_FIELD
  bool ready = false;

  // Loads the libraries (once per process: dlopen's) and looks up the functions.
  static GstLibrary load();

  // g_object_set / g_object_get / g_signal_emit_by_name over the va_list forms.
  void set(gpointer object, const char* first, ...) const;
  void get(gpointer object, const char* first, ...) const;
  void emit(gpointer instance, const char* signal, ...) const;
};

}  // namespace tarnwick::connect
