/* Letters typed through XTEST into a focused fixture window, timed from the fake press to the window's
 * KeyPress:
 *
 *   key_shield_fixture N    maps a window over the screen with the keyboard focus, presses and releases
 *                           the key of "a" N times (each after the last arrived) and prints, one a
 *                           line, the microseconds each press took to reach the window
 *
 * DISPLAY names the display. Letters carry no Control or Super, so the key shield's grabs never see
 * them: the figure with the shield on should match the one without. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

static int64_t micros(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static uint8_t keycode_of_a(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  uint8_t first = setup->min_keycode;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, first, (uint8_t)(setup->max_keycode - first + 1)), NULL);
  if (!map) return 0;
  xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  int count = xcb_get_keyboard_mapping_keysyms_length(map);
  uint8_t found = 0;
  for (int i = 0; i < count && map->keysyms_per_keycode; ++i)
    if (syms[i] == 'a') {
      found = (uint8_t)(first + i / map->keysyms_per_keycode);
      break;
    }
  free(map);
  return found;
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 1000;
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "key_shield_fixture: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t window = xcb_generate_id(c);
  uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                    &events);
  xcb_map_window(c, window);
  xcb_flush(c);
  xcb_generic_event_t* e;
  while ((e = xcb_wait_for_event(c))) {
    int kind = e->response_type & 0x7f;
    free(e);
    if (kind == XCB_EXPOSE) break;
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  uint8_t key = keycode_of_a(c);
  if (!key) {
    fprintf(stderr, "key_shield_fixture: no key types \"a\"\n");
    return 1;
  }
  /* The presses go on a connection of their own, as another program's would. */
  xcb_connection_t* sender = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(sender)) return 1;
  for (int i = 0; i < rounds; ++i) {
    int64_t start = micros();
    xcb_test_fake_input(sender, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(sender, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(sender);
    for (;;) {
      e = xcb_wait_for_event(c);
      if (!e) return 1;
      int kind = e->response_type & 0x7f;
      free(e);
      if (kind == XCB_KEY_PRESS) break;
    }
    printf("%lld\n", (long long)(micros() - start));
  }
  xcb_disconnect(sender);
  xcb_disconnect(c);
  return 0;
}
