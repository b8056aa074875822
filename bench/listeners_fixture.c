// The machine state the listener scan is measured against: `procs` processes of this user, each
// holding `fds` descriptors, `listeners` of them listening on a loopback TCP port of their own,
// and `conns` established loopback connections spread across them. Prints "ready" once all are in
// place, then keeps them until its standard input ends.
// Usage: listeners_fixture <procs> <fds> <listeners> <conns>
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static int listenOn(struct sockaddr_in* a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  socklen_t size = sizeof *a;
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = 0;
  if (fd < 0 || bind(fd, (struct sockaddr*)a, size) != 0 || listen(fd, 4096) != 0) {
    perror("listen");
    exit(1);
  }
  getsockname(fd, (struct sockaddr*)a, &size);
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s <procs> <fds> <listeners> <conns>\n", argv[0]);
    return 2;
  }
  int procs = atoi(argv[1]), fds = atoi(argv[2]), listeners = atoi(argv[3]), conns = atoi(argv[4]);
  // A group of its own, so that the end's kill(0) reaches its processes and not the script that
  // started it (which shares its group otherwise and would stop before printing its figures).
  setpgid(0, 0);
  struct rlimit limit = {1 << 16, 1 << 16};
  setrlimit(RLIMIT_NOFILE, &limit);
  struct sockaddr_in hubAddress;
  int hub = listenOn(&hubAddress);
  int ready[2];
  if (pipe(ready) != 0) return 1;
  int per = conns / procs;
  for (int i = 0; i < procs; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      break;
    }
    if (pid > 0) continue;
    close(ready[0]);
    int open = 5;  // standard streams, the hub, the ready pipe
    // Listeners spread evenly over the processes, so a scan cannot find them all early.
    if ((long)i * listeners / procs != (long)(i + 1) * listeners / procs) {
      struct sockaddr_in own;
      listenOn(&own);
      ++open;
    }
    // Connect, then accept one: whoever's connection it is, no accept ever waits for good.
    for (int j = 0; j < per; ++j) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0 || connect(c, (struct sockaddr*)&hubAddress, sizeof hubAddress) != 0 || accept(hub, NULL, NULL) < 0) {
        perror("connect");
        _exit(1);
      }
      open += 2;
    }
    while (open < fds && openat(AT_FDCWD, "/dev/null", O_RDONLY) >= 0) ++open;
    if (write(ready[1], "x", 1) != 1) _exit(1);
    close(ready[1]);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  int count = 0;
  while (count < procs && read(ready[0], &c, 1) == 1) ++count;
  printf(count == procs ? "ready\n" : "failed\n");
  fflush(stdout);
  while (read(0, &c, 1) > 0) {
  }
  signal(SIGTERM, SIG_IGN);
  kill(0, SIGTERM);
  while (wait(NULL) > 0) {
  }
  return count == procs ? 0 : 1;
}
