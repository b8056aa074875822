/* The least a still can cost on X11, as the yardstick for the service's stills: DAMAGE on the root,
 * one MIT-SHM GetImage of the screen, a box scale to 1600 x 900 and TurboJPEG at quality 55.
 *
 *   still_frames_reference rounds N   paints N times on its own connection and prints, one a line,
 *                                     the microseconds from each paint's round trip to its JPEG
 *   still_frames_reference paint      the painter for the service's rounds: each line on stdin
 *                                     fills the screen with the next colour; "ok" once the server
 *                                     has it
 * DISPLAY names the display. */
#define _POSIX_C_SOURCE 200809L
#include <libyuv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <turbojpeg.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

static int64_t micros(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Fills the root with colour number `n` and waits until the server has done it. */
static void paint(xcb_connection_t* c, xcb_screen_t* s, xcb_gcontext_t gc, uint32_t n) {
  uint32_t colour = (n * 2654435761u) & 0xffffff;
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
  xcb_rectangle_t all = {0, 0, s->width_in_pixels, s->height_in_pixels};
  xcb_poly_fill_rectangle(c, s->root, gc, 1, &all);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t subwindows = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  xcb_create_gc(c, gc, s->root, XCB_GC_SUBWINDOW_MODE, &subwindows);
  if (strcmp(argv[1], "paint") == 0) {
    char line[64];
    uint32_t n = 1;
    while (fgets(line, sizeof line, stdin)) {
      paint(c, s, gc, n++);
      printf("ok\n");
      fflush(stdout);
    }
    return 0;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 500;
  const int w = s->width_in_pixels, h = s->height_in_pixels, ow = 1600, oh = 900;
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), NULL));
  const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
  xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, s->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  int id = shmget(IPC_PRIVATE, (size_t)w * h * 4, IPC_CREAT | 0600);
  uint8_t* pixels = shmat(id, NULL, 0);
  xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, id, 0);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
  shmctl(id, IPC_RMID, NULL);
  uint8_t* scaled = malloc((size_t)ow * oh * 4);
  tjhandle tj = tjInitCompress();
  xcb_generic_event_t* ev;
  for (int i = 0; i < rounds; ++i) {
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    while ((ev = xcb_poll_for_event(c))) free(ev);
    paint(c, s, gc, (uint32_t)i + 1);
    const int64_t start = micros();
    while ((ev = xcb_wait_for_event(c))) {
      const int damaged = (ev->response_type & 0x7f) == damageExt->first_event + XCB_DAMAGE_NOTIFY;
      free(ev);
      if (damaged) break;
    }
    free(xcb_shm_get_image_reply(c, xcb_shm_get_image(c, s->root, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                 NULL));
    ARGBScale(pixels, w * 4, w, h, scaled, ow * 4, ow, oh, kFilterBox);
    unsigned char* jpeg = NULL;
    unsigned long size = 0;
    tjCompress2(tj, scaled, ow, ow * 4, oh, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 55, TJFLAG_FASTDCT);
    tjFree(jpeg);
    printf("%lld\n", (long long)(micros() - start));
  }
  return 0;
}
