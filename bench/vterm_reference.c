/* The reference for the virtual screen's rate: libvterm's screen layer on a 50 × 200 screen, fed a
 * file in 64 KiB chunks, with a scrollback of 4000 lines that copies every line leaving the top.
 * Prints the rate in the same shape as bench_screen_bench's feed mode.
 * Usage: vterm_reference <file> */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <vterm.h>

enum { kRows = 50, kCols = 200, kScrollback = 4000, kChunk = 64 * 1024 };

struct Scrollback {
  VTermScreenCell* cells; /* kScrollback lines of kCols cells, a ring */
  size_t next, count;
};

static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
  struct Scrollback* sb = user;
  if (cols > kCols) cols = kCols;
  VTermScreenCell* line = sb->cells + sb->next * kCols;
  memcpy(line, cells, sizeof *cells * (size_t)cols);
  sb->next = (sb->next + 1) % kScrollback;
  if (sb->count < kScrollback) ++sb->count;
  return 1;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double residentMiB(void) {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return (double)resident * 4096 / (1 << 20);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (!file) {
    perror(argv[1]);
    return 1;
  }
  struct Scrollback sb = {calloc((size_t)kScrollback * kCols, sizeof(VTermScreenCell)), 0, 0};
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  static const VTermScreenCallbacks callbacks = {.sb_pushline = pushLine};
  vterm_screen_set_callbacks(screen, &callbacks, &sb);
  vterm_screen_reset(screen, 1);

  static char chunk[kChunk];
  double spent = 0, early = 0;
  unsigned long long bytes = 0;
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    double start = now();
    vterm_input_write(vt, chunk, n);
    spent += now() - start;
    bytes += n;
    if (early == 0 && bytes >= (1 << 20)) early = residentMiB();
  }
  fclose(file);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("rate %.1f MB/s, %.3f s for %.1f MB, peak RSS %.1f MiB (%.1f MiB after the first MiB), %zu lines kept\n",
         (double)bytes / 1e6 / spent, spent, (double)bytes / 1e6, (double)ru.ru_maxrss / 1024, early, sb.count);
  vterm_free(vt);
  free(sb.cells);
  return 0;
}
