// flashkeeper: the flash writer of a firmware package (see flashkeeper.h).
#include "flashkeeper.h"
#include "platform/plat.h"

int main(int argc, char **argv) {
  plat_init("flashkeeper");
  return flashkeeper_main(argc, argv);
}
