// libxcb and its extensions, loaded the first time the screen is asked about (see
// base/OnDemand.hpp).
#if TARNWICK_HAVE_XCB
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kXcb = "libxcb.so.1";
constexpr const char* kXcbRandr = "libxcb-randr.so.0";
constexpr const char* kXcbDamage = "libxcb-damage.so.0";
constexpr const char* kXcbXfixes = "libxcb-xfixes.so.0";
constexpr const char* kXcbShm = "libxcb-shm.so.0";
constexpr const char* kXcbSaver = "libxcb-screensaver.so.0";
constexpr const char* kXcbDpms = "libxcb-dpms.so.0";
constexpr const char* kXcbTest = "libxcb-xtest.so.0";

}  // namespace

TARNWICK_ON_DEMAND(kXcb, xcb_connection_t*, xcb_connect, (const char* name, int* screen), (name, screen), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_connection_has_error, (xcb_connection_t * c), (c), 1)
TARNWICK_ON_DEMAND(kXcb, void, xcb_disconnect, (xcb_connection_t * c), (c), )
TARNWICK_ON_DEMAND(kXcb, const xcb_setup_t*, xcb_get_setup, (xcb_connection_t * c), (c), nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_screen_iterator_t, xcb_setup_roots_iterator, (const xcb_setup_t* r), (r),
                   xcb_screen_iterator_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_query_extension_cookie_t, xcb_query_extension,
                   (xcb_connection_t * c, uint16_t length, const char* name), (c, length, name),
                   xcb_query_extension_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_query_extension_reply_t*, xcb_query_extension_reply,
                   (xcb_connection_t * c, xcb_query_extension_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_get_atom_name_cookie_t, xcb_get_atom_name, (xcb_connection_t * c, xcb_atom_t atom),
                   (c, atom), xcb_get_atom_name_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_atom_name_reply_t*, xcb_get_atom_name_reply,
                   (xcb_connection_t * c, xcb_get_atom_name_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcb, char*, xcb_get_atom_name_name, (const xcb_get_atom_name_reply_t* r), (r), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_get_atom_name_name_length, (const xcb_get_atom_name_reply_t* r), (r), 0)

TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_query_version_cookie_t, xcb_randr_query_version,
                   (xcb_connection_t * c, uint32_t major, uint32_t minor), (c, major, minor),
                   xcb_randr_query_version_cookie_t{})
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_query_version_reply_t*, xcb_randr_query_version_reply,
                   (xcb_connection_t * c, xcb_randr_query_version_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_get_monitors_cookie_t, xcb_randr_get_monitors,
                   (xcb_connection_t * c, xcb_window_t window, uint8_t active), (c, window, active),
                   xcb_randr_get_monitors_cookie_t{})
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_get_monitors_reply_t*, xcb_randr_get_monitors_reply,
                   (xcb_connection_t * c, xcb_randr_get_monitors_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_monitor_info_iterator_t, xcb_randr_get_monitors_monitors_iterator,
                   (const xcb_randr_get_monitors_reply_t* r), (r), xcb_randr_monitor_info_iterator_t{})
TARNWICK_ON_DEMAND(kXcbRandr, void, xcb_randr_monitor_info_next, (xcb_randr_monitor_info_iterator_t * i), (i), )
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_output_t*, xcb_randr_monitor_info_outputs, (const xcb_randr_monitor_info_t* r),
                   (r), nullptr)
TARNWICK_ON_DEMAND(kXcbRandr, int, xcb_randr_monitor_info_outputs_length, (const xcb_randr_monitor_info_t* r), (r), 0)
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_get_output_info_cookie_t, xcb_randr_get_output_info,
                   (xcb_connection_t * c, xcb_randr_output_t output, xcb_timestamp_t stamp), (c, output, stamp),
                   xcb_randr_get_output_info_cookie_t{})
TARNWICK_ON_DEMAND(kXcbRandr, xcb_randr_get_output_info_reply_t*, xcb_randr_get_output_info_reply,
                   (xcb_connection_t * c, xcb_randr_get_output_info_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbRandr, uint8_t*, xcb_randr_get_output_info_name, (const xcb_randr_get_output_info_reply_t* r),
                   (r), nullptr)
TARNWICK_ON_DEMAND(kXcbRandr, int, xcb_randr_get_output_info_name_length, (const xcb_randr_get_output_info_reply_t* r),
                   (r), 0)

TARNWICK_ON_DEMAND(kXcb, uint32_t, xcb_generate_id, (xcb_connection_t * c), (c), 0)
TARNWICK_ON_DEMAND(kXcb, int, xcb_flush, (xcb_connection_t * c), (c), 0)
TARNWICK_ON_DEMAND(kXcb, xcb_generic_event_t*, xcb_poll_for_event, (xcb_connection_t * c), (c), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_get_file_descriptor, (xcb_connection_t * c), (c), -1)
TARNWICK_ON_DEMAND(kXcb, xcb_get_image_cookie_t, xcb_get_image,
                   (xcb_connection_t * c, uint8_t format, xcb_drawable_t d, int16_t x, int16_t y, uint16_t w,
                    uint16_t h, uint32_t mask),
                   (c, format, d, x, y, w, h, mask), xcb_get_image_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_image_reply_t*, xcb_get_image_reply,
                   (xcb_connection_t * c, xcb_get_image_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcb, uint8_t*, xcb_get_image_data, (const xcb_get_image_reply_t* r), (r), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_get_image_data_length, (const xcb_get_image_reply_t* r), (r), 0)

TARNWICK_ON_DEMAND(kXcbDamage, xcb_damage_query_version_cookie_t, xcb_damage_query_version,
                   (xcb_connection_t * c, uint32_t major, uint32_t minor), (c, major, minor),
                   xcb_damage_query_version_cookie_t{})
TARNWICK_ON_DEMAND(kXcbDamage, xcb_damage_query_version_reply_t*, xcb_damage_query_version_reply,
                   (xcb_connection_t * c, xcb_damage_query_version_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbDamage, xcb_void_cookie_t, xcb_damage_create,
                   (xcb_connection_t * c, xcb_damage_damage_t damage, xcb_drawable_t d, uint8_t level),
                   (c, damage, d, level), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcbDamage, xcb_void_cookie_t, xcb_damage_destroy, (xcb_connection_t * c, xcb_damage_damage_t d),
                   (c, d), xcb_void_cookie_t{})

TARNWICK_ON_DEMAND(kXcbXfixes, xcb_xfixes_query_version_cookie_t, xcb_xfixes_query_version,
                   (xcb_connection_t * c, uint32_t major, uint32_t minor), (c, major, minor),
                   xcb_xfixes_query_version_cookie_t{})
TARNWICK_ON_DEMAND(kXcbXfixes, xcb_xfixes_query_version_reply_t*, xcb_xfixes_query_version_reply,
                   (xcb_connection_t * c, xcb_xfixes_query_version_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbXfixes, xcb_xfixes_get_cursor_image_cookie_t, xcb_xfixes_get_cursor_image,
                   (xcb_connection_t * c), (c), xcb_xfixes_get_cursor_image_cookie_t{})
TARNWICK_ON_DEMAND(kXcbXfixes, xcb_xfixes_get_cursor_image_reply_t*, xcb_xfixes_get_cursor_image_reply,
                   (xcb_connection_t * c, xcb_xfixes_get_cursor_image_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbXfixes, uint32_t*, xcb_xfixes_get_cursor_image_cursor_image,
                   (const xcb_xfixes_get_cursor_image_reply_t* r), (r), nullptr)

TARNWICK_ON_DEMAND(kXcb, xcb_generic_error_t*, xcb_request_check, (xcb_connection_t * c, xcb_void_cookie_t cookie),
                   (c, cookie), nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_force_screen_saver, (xcb_connection_t * c, uint8_t mode), (c, mode),
                   xcb_void_cookie_t{})

TARNWICK_ON_DEMAND(kXcbShm, xcb_shm_query_version_cookie_t, xcb_shm_query_version, (xcb_connection_t * c), (c),
                   xcb_shm_query_version_cookie_t{})
TARNWICK_ON_DEMAND(kXcbShm, xcb_shm_query_version_reply_t*, xcb_shm_query_version_reply,
                   (xcb_connection_t * c, xcb_shm_query_version_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcbShm, xcb_void_cookie_t, xcb_shm_attach_checked,
                   (xcb_connection_t * c, xcb_shm_seg_t seg, uint32_t shmid, uint8_t readOnly),
                   (c, seg, shmid, readOnly), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcbShm, xcb_void_cookie_t, xcb_shm_detach, (xcb_connection_t * c, xcb_shm_seg_t seg), (c, seg),
                   xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcbShm, xcb_shm_get_image_cookie_t, xcb_shm_get_image,
                   (xcb_connection_t * c, xcb_drawable_t d, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t mask,
                    uint8_t format, xcb_shm_seg_t seg, uint32_t offset),
                   (c, d, x, y, w, h, mask, format, seg, offset), xcb_shm_get_image_cookie_t{})
TARNWICK_ON_DEMAND(kXcbShm, xcb_shm_get_image_reply_t*, xcb_shm_get_image_reply,
                   (xcb_connection_t * c, xcb_shm_get_image_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)

TARNWICK_ON_DEMAND(kXcbSaver, xcb_screensaver_query_info_cookie_t, xcb_screensaver_query_info,
                   (xcb_connection_t * c, xcb_drawable_t d), (c, d), xcb_screensaver_query_info_cookie_t{})
TARNWICK_ON_DEMAND(kXcbSaver, xcb_screensaver_query_info_reply_t*, xcb_screensaver_query_info_reply,
                   (xcb_connection_t * c, xcb_screensaver_query_info_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)

TARNWICK_ON_DEMAND(kXcbDpms, xcb_dpms_capable_cookie_t, xcb_dpms_capable, (xcb_connection_t * c), (c),
                   xcb_dpms_capable_cookie_t{})
TARNWICK_ON_DEMAND(kXcbDpms, xcb_dpms_capable_reply_t*, xcb_dpms_capable_reply,
                   (xcb_connection_t * c, xcb_dpms_capable_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcbDpms, xcb_dpms_info_cookie_t, xcb_dpms_info, (xcb_connection_t * c), (c),
                   xcb_dpms_info_cookie_t{})
TARNWICK_ON_DEMAND(kXcbDpms, xcb_dpms_info_reply_t*, xcb_dpms_info_reply,
                   (xcb_connection_t * c, xcb_dpms_info_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcbDpms, xcb_void_cookie_t, xcb_dpms_force_level, (xcb_connection_t * c, uint16_t level),
                   (c, level), xcb_void_cookie_t{})

// Remote input: XTEST, the keyboard map and the pointer.
TARNWICK_ON_DEMAND(kXcbTest, xcb_void_cookie_t, xcb_test_fake_input,
                   (xcb_connection_t * c, uint8_t type, uint8_t detail, uint32_t time, xcb_window_t root, int16_t x,
                    int16_t y, uint8_t device),
                   (c, type, detail, time, root, x, y, device), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_keyboard_mapping_cookie_t, xcb_get_keyboard_mapping,
                   (xcb_connection_t * c, xcb_keycode_t first, uint8_t count), (c, first, count),
                   xcb_get_keyboard_mapping_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_keyboard_mapping_reply_t*, xcb_get_keyboard_mapping_reply,
                   (xcb_connection_t * c, xcb_get_keyboard_mapping_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_keysym_t*, xcb_get_keyboard_mapping_keysyms, (const xcb_get_keyboard_mapping_reply_t* r),
                   (r), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_get_keyboard_mapping_keysyms_length, (const xcb_get_keyboard_mapping_reply_t* r), (r),
                   0)
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_change_keyboard_mapping,
                   (xcb_connection_t * c, uint8_t count, xcb_keycode_t first, uint8_t perCode,
                    const xcb_keysym_t* syms),
                   (c, count, first, perCode, syms), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_query_pointer_cookie_t, xcb_query_pointer, (xcb_connection_t * c, xcb_window_t w), (c, w),
                   xcb_query_pointer_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_query_pointer_reply_t*, xcb_query_pointer_reply,
                   (xcb_connection_t * c, xcb_query_pointer_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_get_input_focus_cookie_t, xcb_get_input_focus, (xcb_connection_t * c), (c),
                   xcb_get_input_focus_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_input_focus_reply_t*, xcb_get_input_focus_reply,
                   (xcb_connection_t * c, xcb_get_input_focus_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
// The clipboard: atoms, a window of its own, properties and selections.
TARNWICK_ON_DEMAND(kXcb, xcb_intern_atom_cookie_t, xcb_intern_atom,
                   (xcb_connection_t * c, uint8_t onlyIfExists, uint16_t length, const char* name),
                   (c, onlyIfExists, length, name), xcb_intern_atom_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_intern_atom_reply_t*, xcb_intern_atom_reply,
                   (xcb_connection_t * c, xcb_intern_atom_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_create_window,
                   (xcb_connection_t * c, uint8_t depth, xcb_window_t wid, xcb_window_t parent, int16_t x, int16_t y,
                    uint16_t width, uint16_t height, uint16_t border, uint16_t klass, xcb_visualid_t visual,
                    uint32_t mask, const void* values),
                   (c, depth, wid, parent, x, y, width, height, border, klass, visual, mask, values),
                   xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_change_property,
                   (xcb_connection_t * c, uint8_t mode, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                    uint8_t format, uint32_t length, const void* data),
                   (c, mode, window, property, type, format, length, data), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_delete_property,
                   (xcb_connection_t * c, xcb_window_t window, xcb_atom_t property), (c, window, property),
                   xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_property_cookie_t, xcb_get_property,
                   (xcb_connection_t * c, uint8_t del, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                    uint32_t offset, uint32_t length),
                   (c, del, window, property, type, offset, length), xcb_get_property_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_property_reply_t*, xcb_get_property_reply,
                   (xcb_connection_t * c, xcb_get_property_cookie_t cookie, xcb_generic_error_t** e), (c, cookie, e),
                   nullptr)
TARNWICK_ON_DEMAND(kXcb, void*, xcb_get_property_value, (const xcb_get_property_reply_t* r), (r), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_get_property_value_length, (const xcb_get_property_reply_t* r), (r), 0)
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_set_selection_owner,
                   (xcb_connection_t * c, xcb_window_t owner, xcb_atom_t selection, xcb_timestamp_t time),
                   (c, owner, selection, time), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_selection_owner_cookie_t, xcb_get_selection_owner,
                   (xcb_connection_t * c, xcb_atom_t selection), (c, selection), xcb_get_selection_owner_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_selection_owner_reply_t*, xcb_get_selection_owner_reply,
                   (xcb_connection_t * c, xcb_get_selection_owner_cookie_t cookie, xcb_generic_error_t** e),
                   (c, cookie, e), nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_convert_selection,
                   (xcb_connection_t * c, xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t target,
                    xcb_atom_t property, xcb_timestamp_t time),
                   (c, requestor, selection, target, property, time), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_send_event,
                   (xcb_connection_t * c, uint8_t propagate, xcb_window_t destination, uint32_t mask,
                    const char* event),
                   (c, propagate, destination, mask, event), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_change_window_attributes,
                   (xcb_connection_t * c, xcb_window_t window, uint32_t mask, const void* values),
                   (c, window, mask, values), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcbXfixes, xcb_void_cookie_t, xcb_xfixes_select_selection_input,
                   (xcb_connection_t * c, xcb_window_t window, xcb_atom_t selection, uint32_t mask),
                   (c, window, selection, mask), xcb_void_cookie_t{})
// The window list of the prompt watcher.
TARNWICK_ON_DEMAND(kXcb, xcb_query_tree_cookie_t, xcb_query_tree, (xcb_connection_t * c, xcb_window_t w), (c, w),
                   xcb_query_tree_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_query_tree_reply_t*, xcb_query_tree_reply,
                   (xcb_connection_t * c, xcb_query_tree_cookie_t k, xcb_generic_error_t** e), (c, k, e), nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_window_t*, xcb_query_tree_children, (const xcb_query_tree_reply_t* r), (r), nullptr)
TARNWICK_ON_DEMAND(kXcb, int, xcb_query_tree_children_length, (const xcb_query_tree_reply_t* r), (r), 0)
TARNWICK_ON_DEMAND(kXcb, xcb_get_geometry_cookie_t, xcb_get_geometry, (xcb_connection_t * c, xcb_drawable_t d), (c, d),
                   xcb_get_geometry_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_geometry_reply_t*, xcb_get_geometry_reply,
                   (xcb_connection_t * c, xcb_get_geometry_cookie_t k, xcb_generic_error_t** e), (c, k, e), nullptr)
TARNWICK_ON_DEMAND(kXcb, xcb_get_window_attributes_cookie_t, xcb_get_window_attributes,
                   (xcb_connection_t * c, xcb_window_t w), (c, w), xcb_get_window_attributes_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_get_window_attributes_reply_t*, xcb_get_window_attributes_reply,
                   (xcb_connection_t * c, xcb_get_window_attributes_cookie_t k, xcb_generic_error_t** e), (c, k, e),
                   nullptr)
// The key shield: synchronous passive grabs of keys on the root window.
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_grab_key_checked,
                   (xcb_connection_t * c, uint8_t ownerEvents, xcb_window_t window, uint16_t modifiers,
                    xcb_keycode_t key, uint8_t pointerMode, uint8_t keyboardMode),
                   (c, ownerEvents, window, modifiers, key, pointerMode, keyboardMode), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_ungrab_key,
                   (xcb_connection_t * c, xcb_keycode_t key, xcb_window_t window, uint16_t modifiers),
                   (c, key, window, modifiers), xcb_void_cookie_t{})
TARNWICK_ON_DEMAND(kXcb, xcb_void_cookie_t, xcb_allow_events,
                   (xcb_connection_t * c, uint8_t mode, xcb_timestamp_t time), (c, mode, time), xcb_void_cookie_t{})
#endif
