// A stand-in for one of the board's programs in the board tests: it starts like every program of
// the board (plat_init registers it), optionally holds a file of the board open, and waits to be
// ended.
//   board_idle NAME [DEVICE_PATH] [--ignore-term]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/plat.h"

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage: board_idle NAME [DEVICE_PATH] [--ignore-term]\n"
             "A board program that registers as NAME, holds DEVICE_PATH open and waits for its end.\n");
      return 0;
    }
  if (argc < 2) {
    fprintf(stderr, "usage: board_idle NAME [DEVICE_PATH] [--ignore-term]\n");
    return 2;
  }
  plat_init(argv[1]);
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--ignore-term") == 0) {
      signal(SIGTERM, SIG_IGN);
    } else if (plat_open(argv[i], O_RDONLY) < 0) {
      perror(argv[i]);
      return 1;
    }
  }
  // Tells the test that it is registered and holds its files.
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
