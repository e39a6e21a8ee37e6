// mp4_capture_setup BRIGHTNESS FPS KBPS NO_OVERLAY_TEXT GPS SPEED_TYPE AUD_ENABLE: attaches to the
// board's AV server as the recorder does and runs the intake's capture set-up with these settings,
// then prints what it built: the frame buffer's slots, pool bytes and index entries, and the
// speed overlay type as the configuration holds it afterwards.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "av_data.h"
#include "platform/plat.h"
#include "vidra_interface.h"
#include "video_capture.h"

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("usage: mp4_capture_setup BRIGHTNESS FPS KBPS NO_OVERLAY_TEXT GPS SPEED_TYPE AUD_ENABLE\n");
    return 0;
  }
  if (argc != 8) {
    fprintf(stderr, "usage: mp4_capture_setup BRIGHTNESS FPS KBPS NO_OVERLAY_TEXT GPS SPEED_TYPE AUD_ENABLE\n");
    return 2;
  }
  plat_init("mp4_capture_setup");
  if (VidraDrvInit(17) != 0 || func_get_mem(nullptr) != 0) {
    fprintf(stderr, "mp4_capture_setup: cannot attach to the AV server\n");
    return 1;
  }
  int speed_type = atoi(argv[6]);
  VIDEO_CAPTURE_SETUP s{};
  s.brightness = atoi(argv[1]);
  s.frame_rate = static_cast<unsigned>(atoi(argv[2]));
  s.bit_rate = static_cast<unsigned>(atoi(argv[3]));
  s.no_overlay_text = atoi(argv[4]);
  s.gps_enable = atoi(argv[5]);
  s.speed_type = &speed_type;
  s.aud_enable = static_cast<unsigned>(atoi(argv[7]));
  int rc = video_capture_setup(&s);
  if (rc != 0 || !g_pBufferInst) {
    fprintf(stderr, "mp4_capture_setup: set-up failed (%d)\n", rc);
    return 1;
  }
  printf("slots=%u pool=%u index=%u speed_type=%d\n", g_pBufferInst->unBufferNodeCount,
         g_pBufferInst->pPoolInst->unMemPoolSize, g_pBufferInst->unIndexCount, speed_type);
  video_close(nullptr);
  VidraInterfaceExit();
  return 0;
}
