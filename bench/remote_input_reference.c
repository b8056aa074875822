/* The phone's input on X11 without the service, as the yardstick for its figures, and the window that
 * receives both:
 *
 *   remote_input_reference fixture    maps a window over the whole screen with the keyboard focus,
 *                                     prints "ready", then one line per event, as it comes:
 *                                     "b <button> <µs>" for a button press, "k <count> <µs> <character>"
 *                                     for a key press (modifier keys are not counted; the character in
 *                                     hex, read through the keyboard map as a client reads it, fetched
 *                                     again at each MappingNotify), µs on CLOCK_MONOTONIC
 *   remote_input_reference clicks N   the same window, and N clicks at the screen's centre through
 *                                     XTEST on a connection of its own; prints, one a line, the
 *                                     microseconds from each click's first request to its press on
 *                                     the window
 * DISPLAY names the display. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

static int64_t micros(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static xcb_connection_t* connect_display(void) {
  /* A virtual display now and then refuses a connection made right after another one. */
  for (int attempt = 0; attempt < 20; ++attempt) {
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (!xcb_connection_has_error(c)) return c;
    xcb_disconnect(c);
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  fprintf(stderr, "remote_input_reference: no display\n");
  exit(1);
}

struct fixture {
  xcb_connection_t* c;
  xcb_screen_t* screen;
  xcb_window_t window;
  /* Keycodes of the modifier keys, which typed text presses beside the characters. */
  uint8_t modifier[256];
  long keys;
  /* The keyboard map: `per` keysyms for each keycode from `first`. */
  uint8_t first;
  int per;
  int count;
  xcb_keysym_t* syms;
};

static void fixture_read_map(struct fixture* f) {
  const xcb_setup_t* setup = xcb_get_setup(f->c);
  f->first = setup->min_keycode;
  free(f->syms);
  f->syms = NULL;
  f->per = 0;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      f->c, xcb_get_keyboard_mapping(f->c, f->first, (uint8_t)(setup->max_keycode - setup->min_keycode + 1)), NULL);
  if (!map) return;
  f->per = map->keysyms_per_keycode;
  f->count = xcb_get_keyboard_mapping_keysyms_length(map);
  f->syms = malloc((size_t)f->count * sizeof *f->syms);
  memcpy(f->syms, xcb_get_keyboard_mapping_keysyms(map), (size_t)f->count * sizeof *f->syms);
  free(map);
}

/* The character a key press types, as a client reads it: the shifted keysym with Shift held (the
 * plain one where the key has none), as a code point; 0xfffd for a keysym that is no character. */
static uint32_t fixture_character(const struct fixture* f, const xcb_key_press_event_t* e) {
  const int row = (e->detail - f->first) * f->per;
  if (f->per == 0 || row < 0 || row + 1 >= f->count) return 0xfffd;
  xcb_keysym_t k = f->syms[row];
  if ((e->state & XCB_MOD_MASK_SHIFT) && f->per > 1 && f->syms[row + 1]) k = f->syms[row + 1];
  if ((k >= 0x20 && k < 0x7f) || (k >= 0xa0 && k < 0x100)) return k;
  if (k >= 0x1000100 && k <= 0x110ffff) return k - 0x1000000;
  return 0xfffd;
}

/* The whole-screen window, mapped and focused, once the server has shown it. */
static void fixture_open(struct fixture* f) {
  f->c = connect_display();
  f->screen = xcb_setup_roots_iterator(xcb_get_setup(f->c)).data;
  f->window = xcb_generate_id(f->c);
  uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(f->c, XCB_COPY_FROM_PARENT, f->window, f->screen->root, 0, 0, f->screen->width_in_pixels,
                    f->screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(f->c, f->window);
  xcb_flush(f->c);
  xcb_generic_event_t* e;
  while ((e = xcb_wait_for_event(f->c))) {
    const int exposed = (e->response_type & 0x7f) == XCB_EXPOSE;
    free(e);
    if (exposed) break;
  }
  xcb_set_input_focus(f->c, XCB_INPUT_FOCUS_POINTER_ROOT, f->window, XCB_CURRENT_TIME);
  memset(f->modifier, 0, sizeof f->modifier);
  xcb_get_modifier_mapping_reply_t* mods = xcb_get_modifier_mapping_reply(f->c, xcb_get_modifier_mapping(f->c), NULL);
  if (mods) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
    for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(mods); ++i) f->modifier[codes[i]] = 1;
    free(mods);
  }
  f->keys = 0;
  f->syms = NULL;
  fixture_read_map(f);
  free(xcb_get_input_focus_reply(f->c, xcb_get_input_focus(f->c), NULL));
}

/* The time of the next button press on the window. */
static int64_t fixture_press(struct fixture* f) {
  xcb_generic_event_t* e;
  while ((e = xcb_wait_for_event(f->c))) {
    const int type = e->response_type & 0x7f;
    free(e);
    if (type == XCB_BUTTON_PRESS) return micros();
  }
  fprintf(stderr, "remote_input_reference: the display went away\n");
  exit(1);
}

static void click(xcb_connection_t* c, xcb_window_t root, int16_t x, int16_t y) {
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
  xcb_flush(c);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct fixture f;
  fixture_open(&f);
  if (strcmp(argv[1], "fixture") == 0) {
    printf("ready\n");
    fflush(stdout);
    xcb_generic_event_t* e;
    while ((e = xcb_wait_for_event(f.c))) {
      const int type = e->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS) {
        printf("b %d %lld\n", ((xcb_button_press_event_t*)e)->detail, (long long)micros());
        fflush(stdout);
      } else if (type == XCB_KEY_PRESS && !f.modifier[((xcb_key_press_event_t*)e)->detail]) {
        const int64_t at = micros();
        printf("k %ld %lld %x\n", ++f.keys, (long long)at, fixture_character(&f, (xcb_key_press_event_t*)e));
        fflush(stdout);
      } else if (type == XCB_MAPPING_NOTIFY && ((xcb_mapping_notify_event_t*)e)->request == XCB_MAPPING_KEYBOARD) {
        fixture_read_map(&f);
      }
      free(e);
    }
    return 0;
  }
  if (strcmp(argv[1], "clicks") == 0) {
    const int rounds = argc > 2 ? atoi(argv[2]) : 1000;
    xcb_connection_t* input = connect_display();
    const int16_t x = (int16_t)(f.screen->width_in_pixels / 2), y = (int16_t)(f.screen->height_in_pixels / 2);
    for (int i = 0; i < rounds; ++i) {
      const int64_t start = micros();
      click(input, f.screen->root, x, y);
      const int64_t pressed = fixture_press(&f);
      /* The release reaches the server before the next click, as the service's sync sees to. */
      free(xcb_get_input_focus_reply(input, xcb_get_input_focus(input), NULL));
      printf("%lld\n", (long long)(pressed - start));
    }
    xcb_disconnect(input);
    return 0;
  }
  return 2;
}
