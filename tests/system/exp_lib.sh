# Shared by the tests of a recorded drive (sourced after av_lib.sh and rec_lib.sh): a board (clock
# at 20x, files of one minute) whose recorder writes position files drives a route and takes an
# impact; then the board is ended, its card holding the drive.
#   record_drive    sets t0 (board s at the route's start), t_imp (board s when the impact was sent),
#                   t_seen (board s once its recording was there), ev (the impact recording's name)
board_s() { "$bin/boardctl" clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'; }
board_s_at_least() { [ "$(board_s)" -ge "$1" ]; }
newest_of() { recordings | grep "_$1\$" | tail -n 1 || true; }
has_kind() { [ -n "$(newest_of "$1")" ]; }
finished() { "$bin/mp4_check" "$(record_dir)/$1.mp4" 2>/dev/null | grep -q "^tables: agree"; }
at_route_end() { grep -q '\$GPRMC,[0-9.]*,A,3730\.6000,N,12700\.6000,E,' "$(record_dir)/$(recordings | tail -n 1).gps"; }
iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }

record_drive() {
  rec_prepare ImageSetting=4 NormalRecordTime=1 EventRecordTime=1 AutoParking=0
  cp "$bin/dashrecd_gps" "$ROADLENS_ROOT/mnt/nand/System/dashrecd"
  "$bin/boardctl" watchdog timeout 600 >/dev/null
  rec_boot 20
  wait_for 120 "a normal recording" has_kind N

  # The route: 20 s waiting at its start, then 120 s to its end, where the car stays. Its times are
  # the board's own, so that the satellite time does not move the board's clock.
  t0=$(board_s)
  printf '%s\n' "time,lat,lon,kmh" "$(iso "$t0"),37.5,127.0,0" "$(iso $((t0 + 20))),37.5,127.0,0" \
    "$(iso $((t0 + 80))),37.505,127.005,36" "$(iso $((t0 + 140))),37.51,127.01,36" >"$work/route.csv"
  "$bin/boardctl" gps route "$work/route.csv" >/dev/null
  wait_for 120 "board second $((t0 + 100))" board_s_at_least $((t0 + 100))
  t_imp=$(board_s)
  "$bin/boardctl" accel impact 300 0 0 >/dev/null
  wait_for 120 "an _E recording" has_kind E
  t_seen=$(board_s)
  ev=$(newest_of E)
  wait_for 120 "the _E recording $ev finished" finished "$ev"
  wait_for 120 "the end of the route" board_s_at_least $((t0 + 150))
  # The car stands at the route's end: its fixes reach the newest position file.
  wait_for 120 "a fix at the route's end in the newest .gps file" at_route_end
  rec_end_board
}
