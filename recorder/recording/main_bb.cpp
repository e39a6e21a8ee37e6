// The application state and the shared words of the application core.
#include "main_bb.h"

MainBB main_bb;
int is_morvenTestMode = 0;
unsigned aud_enable = 0;
unsigned char revision_num = 0;
int Gps_enable = 0;

int morvenTestMode() { return is_morvenTestMode; }
