// Prints the recording file list as other programs of the camera see it: the path of every filled
// record of the recorder's shared segment (key 17894, 10000 records of 80 bytes), one a line, in
// record order. Exit 1 when the segment does not exist.
//   rec_list_dump
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "rec_file_list.h"

int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0;
    fprintf(help ? stdout : stderr, "usage: rec_list_dump\nPrints the recorder's shared file list, a path a line.\n");
    return help ? 0 : 2;
  }
  int id = shmget(REC_SHM_KEY, REC_SHM_SIZE, 0);
  if (id < 0) {
    perror("rec_list_dump: no file-list segment (key 17894)");
    return 1;
  }
  const char *base = static_cast<const char *>(shmat(id, nullptr, SHM_RDONLY));
  if (base == reinterpret_cast<const char *>(-1)) {
    perror("rec_list_dump: shmat");
    return 1;
  }
  for (int i = 0; i < REC_LIST_MAX; i++) {
    const RecShmRecord *r = reinterpret_cast<const RecShmRecord *>(base) + i;
    if (r->file[0]) printf("%.*s\n", static_cast<int>(strnlen(r->file, sizeof r->file)), r->file);
  }
  shmdt(base);
  return 0;
}
