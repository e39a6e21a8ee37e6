// mjpegcast: the live-view streamer, run by the web server as a CGI program for a client that
// wants live video. Takes no arguments and reads no input; its standard output is the response.
#include <signal.h>

#include "mjpegcast/mjpegcast.h"
#include "platform/plat.h"

int main() {
  plat_init("mjpegcast");
  // A client that goes away makes the next write fail and the stream end normally.
  signal(SIGPIPE, SIG_IGN);
  mjpegcast_stream(1);
  return 0;
}
