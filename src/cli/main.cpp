#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::printf("tarnwick %s\n", TARNWICK_VERSION);
    return 0;
  }
  std::printf("tarnwick %s\nUsage: tarnwick --version\n", TARNWICK_VERSION);
  return 0;
}
