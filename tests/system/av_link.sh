#!/usr/bin/env bash
# System test: the AV link when the AV server or a client misbehaves. An AV server frozen or killed
# in the middle of a recording: avdump finishes its file, says why and exits. A client killed while
# its request was unanswered: the next clients work. SIGINT and SIGTERM finish avdump's file. The
# live-view streamer follows a restarted AV server and ends when its client leaves, also while no
# new picture comes.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" avlink

"$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
"$bin/boardctl" av start >/dev/null

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
has_bytes() { [ "$(size_of "$1")" -gt "$2" ]; }

# True once process $1 has sent a request on the control queue. A frozen AV server that was waiting
# in msgrcv takes the message straight off the queue (the kernel hands it to a waiting receiver), so
# the queue's last sender tells, not the number of messages waiting.
request_from() {
  local id
  id=$("$bin/boardctl" ipc ipcs -q | awk '$1 == "0x00012345" {print $2}')
  [ -n "$id" ] && [ "$("$bin/boardctl" ipc ipcs -q -p | awk -v id="$id" '$1 == id {print $3}')" = "$1" ]
}
# The video frames of an MP4 file, after checking that it decodes without an error.
playable_frames() {
  local errs
  errs=$(ffmpeg -nostdin -v error -i "$1" -enc_time_base -1 -f null - 2>&1) || fail "ffmpeg failed on $1: $errs"
  [ -z "$errs" ] || fail "decode errors in $1: $errs"
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}
# A short dump that must work: status 0, frames, no serial gap.
dump_works() {
  local what=$1 out rc
  set +e
  out=$("$bin/avdump" --seconds 2 --h264 "$work/ok.h264" --aac "$work/ok.aac" 2>&1); rc=$?
  set -e
  [ $rc -eq 0 ] || fail "$what: avdump status $rc: $out"
  grep -q "^video: [1-9][0-9]* frames" <<<"$out" || fail "$what: no video frames: $out"
  grep -q "serial gaps 0" <<<"$out" || fail "$what: serial gaps: $out"
  ok "$what: the next avdump takes its frames"
}

# 1. The AV server stops answering in the middle of a recording: frozen, then killed.
for how in freeze kill; do
  mp4=$work/$how.mp4
  "$bin/avdump" --seconds 5 --mp4 "$mp4" >"$work/$how.out" 2>"$work/$how.err" &
  pid=$!
  wait_for 60 "avdump writing frames into $mp4" has_bytes "$mp4" 300000
  "$bin/boardctl" av "$how" >/dev/null
  wait_for 90 "avdump ending after the AV server was told to $how" ended "$pid"
  set +e; wait "$pid"; rc=$?; set -e
  [ $rc -eq 1 ] || fail "$how: avdump status $rc (wanted 1): $(cat "$work/$how.err")"
  grep -q "the AV server stopped sending frames" "$work/$how.err" || fail "$how: no reason given: $(cat "$work/$how.err")"
  frames=$(playable_frames "$mp4")
  [ "$frames" -ge 1 ] || fail "$how: $mp4 holds no video frame"
  ok "AV server ${how}: avdump finished $mp4 ($frames frames), said why and ended"
  if [ "$how" = freeze ]; then
    "$bin/boardctl" av thaw >/dev/null
    # The frames of the freeze were never made, and the AV server says how many it skipped.
    wait_for 60 "the AV server counting the frames skipped while frozen" \
      bash -c "'$bin/boardctl' av state | grep -q '^frames_skipped_main=[1-9]'"
    dump_works "after a thaw"
  else
    "$bin/boardctl" av start >/dev/null
    dump_works "after a crash and a new start"
  fi
done

# 2. A client killed while its request was unanswered leaves a reply for its process id behind:
#    at attach and at start-up ...
"$bin/boardctl" av freeze >/dev/null
"$bin/avdump" --seconds 2 --h264 "$work/k.h264" >/dev/null 2>&1 &
pid=$!
wait_for 60 "avdump's first request on the control queue" request_from "$pid"
kill -KILL "$pid" 2>/dev/null || true  # it may have given up on its own already
wait "$pid" 2>/dev/null || true
"$bin/boardctl" av thaw >/dev/null
for i in 1 2 3; do dump_works "client killed at attach, run $i"; done
#    ... and in the middle of its stream (frame requests).
"$bin/avdump" --seconds 30 --h264 "$work/m.h264" >/dev/null 2>&1 &
pid=$!
wait_for 60 "avdump taking frames into m.h264" has_bytes "$work/m.h264" 300000
"$bin/boardctl" av freeze >/dev/null
wait_for 60 "avdump's frame request on the control queue" request_from "$pid"
kill -KILL "$pid" 2>/dev/null || true  # it may have given up on its own already
wait "$pid" 2>/dev/null || true
"$bin/boardctl" av thaw >/dev/null
for i in 1 2 3; do dump_works "client killed in its stream, run $i"; done

# 3. SIGINT and SIGTERM finish the MP4 file (exit status 128 + the signal).
for sig in INT TERM; do
  mp4=$work/sig$sig.mp4
  "$bin/avdump" --seconds 600 --mp4 "$mp4" >"$work/sig.out" 2>"$work/sig.err" &
  pid=$!
  wait_for 60 "avdump writing frames into $mp4" has_bytes "$mp4" 300000
  kill -"$sig" "$pid"
  wait_for 60 "avdump ending on SIG$sig" ended "$pid"
  set +e; wait "$pid"; rc=$?; set -e
  want=$((128 + $(kill -l "$sig")))
  [ $rc -eq $want ] || fail "SIG$sig: avdump status $rc (wanted $want): $(cat "$work/sig.err")"
  frames=$(playable_frames "$mp4")
  [ "$frames" -ge 1 ] || fail "SIG$sig: $mp4 holds no video frame"
  ok "SIG$sig: avdump finished $mp4 ($frames frames), status $rc"
done

# 4. The live-view streamer (run as the web server runs it: standard output to its client).
parts() { { grep -a -o "Content-Type: Image/jpeg" "$1" 2>/dev/null || true; } | wc -l; }
more_parts() { [ "$(parts "$1")" -gt "$2" ]; }
"$bin/mjpegcast" >"$work/lv.out" 2>"$work/lv.err" &
lv=$!
wait_for 60 "live-view pictures from the AV server" more_parts "$work/lv.out" 2
"$bin/boardctl" av stop >/dev/null
"$bin/boardctl" av start >/dev/null
n=$(parts "$work/lv.out")
wait_for 60 "live-view pictures after the AV server restarted" more_parts "$work/lv.out" $((n + 3))
ended "$lv" && fail "the streamer ended with the AV server: $(cat "$work/lv.err")"
kill "$lv"
wait "$lv" 2>/dev/null || true
ok "the streamer follows a restarted AV server"

# The client leaves while no new picture comes (the AV server frozen).
mkfifo "$work/lv.fifo"
"$bin/mjpegcast" >"$work/lv.fifo" 2>"$work/lv.err" &
lv=$!
exec 3<"$work/lv.fifo"
head -c 2000 <&3 >/dev/null
"$bin/boardctl" av freeze >/dev/null
exec 3<&-
wait_for 60 "the streamer ending after its client left" ended "$lv"
wait "$lv" 2>/dev/null || true
"$bin/boardctl" av thaw >/dev/null
[ ! -s "$work/lv.err" ] || fail "the streamer reported: $(cat "$work/lv.err")"
ok "the streamer ends when its client leaves, also while no picture comes"
echo "PASS"
