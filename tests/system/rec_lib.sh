# Shared by the recorder's system tests (sourced after av_lib.sh): a board whose card holds the
# factory configuration with a few settings changed, the recorder started by `boardctl boot`, and
# everything the board runs ended when the test ends.
#   rec_prepare KEY=VALUE...   factory card image, then these config.ini settings
#   rec_boot SPEED             board clock at SPEED, then boot
#   rec_boot_up [PREP...]      boot, wait until the recorder is past its AV link set-up (see below)
#   finished_recordings        base names of the finished recordings (all but the newest)
# Its conditions read whole recordings, so they are polled every half second.
POLL_S=0.5
rec_end_board() {
  [ -d "$ROADLENS_ROOT/.board" ] || return 0
  local pid
  # The recorder ignores SIGTERM, as on the camera: end the board's programs outright.
  for pid in $("$bin/boardctl" ps 2>/dev/null | awk '{print $1}'); do kill -9 "$pid" 2>/dev/null || true; done
  # Also what the board does not list (a stand-in's shell, a late restart): a test that makes a new
  # board at the same place must not meet the old one's programs.
  kill_board_processes
}
rec_cleanup() {
  local rc=$?
  if [ $rc -ne 0 ] && [ -f "$ROADLENS_ROOT/var/log/console" ]; then
    echo "--- console"; grep -v "GPS Start\|can't open /dev/tts" "$ROADLENS_ROOT/var/log/console" | tail -n 40
  fi
  rec_end_board
  (exit $rc)
  cleanup
}
trap rec_cleanup EXIT

rec_prepare() {
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
  "$bin/boardctl" card prepare >/dev/null
  local cfg kv
  cfg=$("$bin/boardctl" card status >/dev/null; echo "$ROADLENS_ROOT/.board/card/Roadlens/Config/config.ini")
  [ -f "$cfg" ] || fail "no config.ini on the prepared card"
  for kv in "$@"; do
    sed -i "s/^${kv%%=*}=.*/$kv/" "$cfg"
    grep -q "^$kv\$" "$cfg" || fail "config.ini has no key ${kv%%=*}"
  done
}
rec_boot() {
  "$bin/boardctl" clock speed "$1" >/dev/null
  local out; out=$("$bin/boardctl" boot 2>&1) || fail "boardctl boot failed: $out"
}
record_dir() { echo "$ROADLENS_ROOT/.board/card/Roadlens/Record"; }
# Recordings in name order; a recording is finished once a newer one exists (and, with the board
# ended, all but the newest are).
recordings() { ls "$(record_dir)" 2>/dev/null | sed -n 's/\.mp4$//p' | sort; }
finished_recordings() { recordings | head -n -1; }
# decode_errors FILE: FFmpeg's messages on decoding the whole file (its status is FFmpeg's). The null
# output keeps the file's own time base (ms): frames are stamped when they were captured, and a
# file with a gap (an AV server stall) or stamps 33 and 34 ms apart makes FFmpeg guess a frame rate
# whose 1/rate time base puts two frames on one tick and complain about its own output.
decode_errors() { ffmpeg -nostdin -v error -i "$1" -enc_time_base -1 -f null - 2>&1; }
at_least_finished() { [ "$(recordings | wc -l)" -gt "$1" ]; }
log_has() { grep -q -- "$1" "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log 2>/dev/null; }
# Boots the board (clock speed unchanged) and waits until the recorder is past its AV link set-up
# ("Start_System"); a recorder that gives up on the AV server ("ERROR : Init_Interface") fails the
# test. PREP (optional command) runs before the boot.
#   rec_boot_up [PREP...]
rec_boot_up() {
  local starts console=$ROADLENS_ROOT/var/log/console
  [ $# -eq 0 ] || "$@"
  starts=$(grep -c "Start_System" "$console" 2>/dev/null || true)
  starts=${starts:-0}
  local out; out=$("$bin/boardctl" boot 2>&1) || fail "boardctl boot failed: $out"
  local end=$((SECONDS + 180)) pid t
  until [ "$(grep -c Start_System "$console")" -gt "$starts" ] || grep -q 'ERROR : Init_Interface' "$console"; do
    if [ $SECONDS -ge $end ]; then
      # Where the recorder stands: alive or not, and what each of its threads waits in.
      pid=$("$bin/boardctl" ps 2>/dev/null | awk '/dashrecd/ {print $1; exit}')
      if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
        for t in /proc/"$pid"/task/*; do echo "dashrecd thread ${t##*/}: $(cut -d' ' -f3 "$t/stat") $(cat "$t/wchan" 2>/dev/null)"; done
      else
        echo "dashrecd does not run"
      fi
      fail "timed out after 180 s waiting for the recorder to start or to give up on the AV server"
    fi
    sleep 0.1
  done
  [ "$(grep -c "Start_System" "$console")" -gt "$starts" ] || fail "the recorder gave up on the AV server: $(grep 'ERROR : Init_Interface' "$console" | tail -n 1)"
}
