// Test helper: writes the 12-byte check file of an image, for the model tag, the universal tag or
// another model's tag, so system tests can put a package on a board's card.
//   sue_write IMAGE OUT [model|universal|TAG]
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <unistd.h>

#include "package_check.h"

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: sue_write IMAGE OUT [model|universal|TAG]\n");
    return 2;
  }
  char tag[PACKAGE_TAG_LEN] = {0};
  const char *which = argc == 4 ? argv[3] : "model";
  if (strcmp(which, "model") == 0) memcpy(tag, PACKAGE_MODEL_TAG, sizeof tag);
  else if (strcmp(which, "universal") == 0) memcpy(tag, PACKAGE_UNIVERSAL_TAG, sizeof tag);
  else if (strlen(which) < sizeof tag) memcpy(tag, which, strlen(which));
  else {
    fprintf(stderr, "sue_write: a tag has at most 7 characters\n");
    return 2;
  }
  static CRCTable table;
  makeCRCtable(&table, PACKAGE_POLY);
  const int fd = open(argv[1], O_RDONLY);
  uint32_t crc = 0;
  if (fd < 0 || getFileCRC(&table, fd, &crc) != 0) {
    perror(argv[1]);
    return 1;
  }
  close(fd);
  uint32_t words[3];
  unsigned char out[SUE_FILE_LEN];
  sue_words(&table, crc, tag, words);
  sue_encode(words, out);
  FILE *f = fopen(argv[2], "wb");
  if (!f || fwrite(out, 1, sizeof out, f) != sizeof out || fclose(f) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
