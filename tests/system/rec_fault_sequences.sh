#!/usr/bin/env bash
# System test: faults one after another, as a car's life brings them, on one board at 10x. After
# each step's next boot the camera's own repair pass has run, and then every recording on the card
# but the one being written plays clean (a full FFmpeg decode), no cut file is left, and the frames
# before an impact are on the card.
#   cutcut     a power cut in a recording; at the next boot a second cut before the repair pass
#              runs, at the one after a third cut as soon as the pass has found the cut files
#              (during their repair); the fourth boot repairs all of them
#   impactcut  an impact just after a normal file began (the pre-roll covers that whole file), the
#              power cut as soon as the event file is open (inside the card's write-back window):
#              the frames from the normal file's start up to the impact are still on the card
#   cardfill   the card stays full whatever is deleted (`boardctl card fill`): one deletion, then a
#              card fault (stop as for a card error, "End System - 3"); no event is deleted
#   many       10,050 older recordings (more than the file list holds), then a cut: the cut file,
#              which is not listed, is found and repaired
# The cases run in this order on one board (each leaves the board as the next one needs it);
# naming cases runs only those.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-fault-seq
source "$(dirname "$0")/rec_lib.sh"

console="$ROADLENS_ROOT/var/log/console"
state_file="$ROADLENS_ROOT/tmp/cut_repair"
count() { grep -a -c -- "$1" "$console" 2>/dev/null || true; }
more_than() { [ "$(count "$1")" -gt "$2" ]; }
newest_size_above() { local f; f=$(recordings | tail -n 1); [ -n "$f" ] && [ "$(stat -c %s "$(record_dir)/$f.mp4")" -gt "$1" ]; }
name_s() { local n=$1; date -u -d "${n:0:4}-${n:4:2}-${n:6:2} ${n:9:2}:${n:11:2}:${n:13:2}" +%s; }
board_ms() { local s; s=$("$bin/boardctl" clock show | sed -n 's/.*(\([0-9]*\) s since 1970).*/\1/p'); echo $((s * 1000)); }
board_past() { [ "$(board_ms)" -ge "$1" ]; }
duration_ms() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" | awk '{printf "%d", $1 * 1000}'; }
plays_clean() {
  local errs
  errs=$(decode_errors "$1") || { echo "ffmpeg cannot read $(basename "$1"): $errs"; return 1; }
  [ -z "$errs" ] || { echo "decode errors in $(basename "$1"): $errs"; return 1; }
}

# Power cut, power on, boot; the boot's repair pass is waited for (its summary line).
cut_and_boot() {
  "$bin/boardctl" power cut >/dev/null
  "$bin/boardctl" power on >/dev/null
  passes=$(count "cut files: ")
  rec_boot_up
}
wait_repair() { wait_for 180 "the repair pass after the boot ($1)" more_than "cut files: " "$passes"; }

declare -A decoded=()  # recording -> size:mtime when it was decoded clean
# After a repair pass: every recording but the newest (being written) plays; the pass left no cut
# file behind (its state file says done, nothing pending, failed or left), and nothing it found
# was left unrepaired on the card. $1: the case; $2 (optional): a name pattern of files not decoded.
check_all() {
  local r msg skip=${2:-^$} n=0
  grep -q "^state done$" "$state_file" || fail "$1: the repair pass did not end: $(cat "$state_file")"
  ! grep -q "^\(pending\|repairing\|failed\|skipped\) " "$state_file" || fail "$1: cut files left: $(cat "$state_file")"
  local newest stamp; newest=$(recordings | tail -n 1)
  for r in $(recordings | grep -v "$skip"); do
    [ "$r" != "$newest" ] || continue
    n=$((n + 1))
    # A recording decoded at an earlier step and not changed since is not decoded again.
    stamp=$(stat -c %s:%Y "$(record_dir)/$r.mp4")
    [ "${decoded[$r]:-}" != "$stamp" ] || continue
    msg=$(plays_clean "$(record_dir)/$r.mp4") || fail "$1: $msg"
    decoded[$r]=$stamp
  done
  ok "$1: $n recordings play after the repair pass ($(grep -c "^repaired " "$state_file" || true) repaired, $(grep -c "^dropped " "$state_file" || true) dropped)"
}

cases=(cutcut impactcut cardfill many)
[ $# -eq 0 ] || cases=("$@")
rec_prepare ImageSetting=4 NormalRecordTime=1 EventRecordTime=1 AutoParking=1
"$bin/boardctl" clock speed 10 >/dev/null
rec_boot_up
wait_for 240 "a finished recording" at_least_finished 1
wait_for 120 "the next recording underway" newest_size_above 300000

for c in "${cases[@]}"; do
  case $c in
    cutcut)
      first_cut=$(recordings | tail -n 1)
      # The second boot at the board's own speed: its repair pass starts 16 board s after the
      # recorder's start, time enough to cut before it on a busy PC.
      "$bin/boardctl" clock speed 1 >/dev/null
      scans=$(count "cut file scan: ")
      cut_and_boot
      [ "$(count "cut file scan: ")" -eq "$scans" ] || fail "cutcut: the repair pass ran before the second cut could come"
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" clock speed 10 >/dev/null
      "$bin/boardctl" power on >/dev/null
      scans=$(count "cut file scan: ")
      passes=$(count "cut files: ")
      rec_boot_up
      wait_for 180 "the repair pass finding the cut files" more_than "cut file scan: " "$scans"
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" power on >/dev/null
      passes=$(count "cut files: ")
      rec_boot_up
      wait_repair cutcut
      if [ -e "$(record_dir)/$first_cut.mp4" ]; then
        check=$("$bin/mp4_check" "$(record_dir)/$first_cut.mp4" 2>&1 || true)
        grep -q "^tables: agree" <<<"$check" || fail "cutcut: the first cut file $first_cut was not repaired: $check"
      else
        grep -q "cut file .*$first_cut.mp4 dropped" "$console" || fail "cutcut: the first cut file $first_cut is lost"
      fi
      check_all cutcut;;
    impactcut)
      # A normal file that just began: the next impact's pre-roll covers all of it. The board runs at
      # 2x here, so that a busy PC still strikes within the first seconds of the file and cuts within
      # the card's write-back window after the event file opened.
      "$bin/boardctl" clock speed 2 >/dev/null
      opens=$(count "OPEN FILE .*_N")
      wait_for 240 "a new normal file" more_than "OPEN FILE .*_N" "$opens"
      t_open=$(board_ms)
      normal=$(recordings | tail -n 1)
      # Three board seconds into it: the pre-roll (5 s back from the newest key frame) covers it.
      wait_for 60 "3 board s of $normal" board_past $((t_open + 3000))
      events=$(count "OPEN FILE .*_E")
      "$bin/boardctl" accel impact 300 0 0 >/dev/null
      t_impact=$(board_ms)
      wait_for 60 "the event file" more_than "OPEN FILE .*_E" "$events"
      "$bin/boardctl" power cut >/dev/null
      "$bin/boardctl" clock speed 10 >/dev/null
      "$bin/boardctl" power on >/dev/null
      passes=$(count "cut files: ")
      rec_boot_up
      wait_repair impactcut
      check_all impactcut
      # The footage from the normal file's start up to the impact (less 1.5 s for the board clock's
      # whole seconds and the frames the recorder had not yet taken) is in one file on the card.
      want_end=$(( $(name_s "$normal") * 1000 + t_impact - t_open - 1500 ))
      covered=""
      for r in $(recordings); do
        [ "$(name_s "$r")" -le "$(name_s "$normal")" ] || continue
        end=$(( $(name_s "$r") * 1000 + $(duration_ms "$(record_dir)/$r.mp4") ))
        [ "$end" -lt "$want_end" ] || covered=$r
      done
      [ -n "$covered" ] || fail "impactcut: the footage before the impact is lost (normal file $normal, impact $((t_impact - t_open)) board ms into it): $(recordings | tr '\n' ' ')"
      ok "impactcut: the $((t_impact - t_open)) board ms before the impact are in $covered";;
    cardfill)
      wait_for 120 "a recording underway" newest_size_above 300000
      before=$(recordings)
      faults=$(count "card fault: deleting .* freed no space")
      ends=$(count "End System - 3")
      "$bin/boardctl" card fill >/dev/null
      wait_for 120 "the card fault" more_than "card fault: deleting .* freed no space" "$faults"
      wait_for 120 "the recorder stopping as for a card error" more_than "End System - 3" "$ends"
      gone=$(comm -23 <(echo "$before") <(recordings) | wc -l)
      [ "$gone" -le 1 ] || fail "cardfill: $gone recordings deleted on a card that does not free"
      ! comm -23 <(echo "$before") <(recordings) | grep -q "_E$" || fail "cardfill: an event recording was deleted"
      "$bin/boardctl" card unfill >/dev/null
      cut_and_boot
      wait_repair cardfill
      check_all cardfill
      ok "cardfill: $gone recording deleted, then the card fault";;
    many)
      wait_for 120 "a recording underway" newest_size_above 300000
      "$bin/boardctl" power cut >/dev/null
      cut=$(recordings | tail -n 1)
      # A small whole recording (a finished one cut short and repaired), linked under 10,050 old names.
      proto=$work/proto.mp4
      head -c 200000 "$(record_dir)/$(recordings | head -n 1).mp4" >"$proto"
      "$bin/mp4recover" "$proto" --in-place >/dev/null
      perl -e 'for (0 .. 10049) { link($ARGV[0], sprintf("%s/20121204_%06d_N.mp4", $ARGV[1], $_)) or die "link: $!\n" }' \
        "$proto" "$(record_dir)"
      "$bin/boardctl" power on >/dev/null
      passes=$(count "cut files: ")
      rec_boot_up
      wait_repair many
      grep -q "cut file .*$cut.mp4 \(repaired\|dropped\)" "$console" || fail "many: the cut file $cut was not repaired"
      check_all many "^20121204_";;
    *) fail "no case $c";;
  esac
done
echo "PASS"
