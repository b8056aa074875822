#include "cli/Entry.hpp"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its configuration and caches until the process ends (the terminal client's
// pictures load it); the leak checker would report them at every exit of a sanitizer build.
// libx265 and its libnuma thread pool, which libheif's HEVC encoder drives for the phone's
// stills, leave allocations behind when a still is being encoded as the service ends. Quietly:
// the program's own output (a terminal's bytes included) must stay as it is.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libx265.so\nleak:libnuma.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) { return tarnwick::entry::main(argc, argv); }
