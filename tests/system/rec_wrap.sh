#!/usr/bin/env bash
# System test: a small card (`boardctl card capacity`) recorded long enough to wrap twice, under
# each card-space policy (StorageSetting 1: by time; 0: by record type, whose quotas go negative on
# so small a card and fall back to the by-time rule). The recorder never stops: one run of dashrecd,
# files back to back (each opens one file length after the previous one), no stop reason, no
# full-card error. The card-space manager deletes the recordings oldest first: the deleted files
# are, in order, the first files recorded. At the end the file list (its shared segment) names
# exactly the finished recordings on the card, and each of them plays.
set -euo pipefail
source "$(dirname "$0")/av_lib.sh" rec-wrap
source "$(dirname "$0")/rec_lib.sh"

# Room for about two files beside the recorder's six-minute reserve (D1 at 4 Mbit/s: 181 MB).
card_mib=260
console=$ROADLENS_ROOT/var/log/console
opened() { sed -n 's/.*OPEN FILE \([0-9_]*[NEP]\)$/\1/p' "$console" 2>/dev/null; }
# Deleted recordings (the manager prints "removeN PATH" for each file it deletes).
deleted() { sed -n 's|^remove[0-9] .*/\([0-9_]*[NEP]\)\.mp4$|\1|p' "$console" 2>/dev/null; }
on_card() { ls "$(record_dir)" | sed -n 's/\.mp4$//p' | sort; }
# Wrapped twice: the card's recordings were all replaced twice over.
wrapped_twice() {
  local d n
  d=$(deleted | wc -l)
  n=$(on_card | wc -l)
  [ "$d" -ge 4 ] && [ "$d" -ge $((2 * n)) ]
}
list_agrees() {
  [ "$("$bin/boardctl" ipc "$bin/rec_list_dump" 2>/dev/null | sed 's|.*/||; s/\.mp4$//' | sort)" = "$(on_card | head -n -1)" ]
}
name_s() { date -u -d "${1:0:4}-${1:4:2}-${1:6:2} ${1:9:2}:${1:11:2}:${1:13:2}" +%s; }

for policy in 1 0; do
  rec_end_board
  rm -rf "$ROADLENS_ROOT"
  rec_prepare ImageSetting=4 NormalRecordTime=1 AutoParking=1 StorageSetting=$policy
  "$bin/boardctl" card capacity $card_mib >/dev/null
  "$bin/boardctl" clock speed 10 >/dev/null
  rec_boot_up
  pid=$("$bin/boardctl" ps | awk '/dashrecd/ { print $1; exit }')
  wait_for 600 "the card to wrap twice (policy $policy)" wrapped_twice
  wait_for 60 "the file list to name the finished recordings (policy $policy)" list_agrees
  # One recorder all along, never stopped, never short of room.
  [ "$("$bin/boardctl" ps | awk '/dashrecd/ { print $1; exit }')" = "$pid" ] || fail "policy $policy: the recorder was restarted"
  ! log_has "End System" || fail "policy $policy: the recorder stopped: $(cat "$ROADLENS_ROOT"/mnt/nand/System/nandlog_*.log "$ROADLENS_ROOT"/.board/card/Roadlens/System/*.log 2>/dev/null | grep 'End System' | head -n 1)"
  ! log_has "EOUT0-3" || fail "policy $policy: a write found the card full"
  rec_end_board
  mapfile -t opens < <(opened)
  mapfile -t dels < <(deleted)
  # Files back to back: each opens one file length (a minute, cut on the next key frame) after the
  # previous one.
  for ((i = 1; i < ${#opens[@]}; i++)); do
    gap=$(( $(name_s "${opens[i]}") - $(name_s "${opens[i - 1]}") ))
    [ $gap -ge 59 ] && [ $gap -le 63 ] || fail "policy $policy: ${opens[i]} opened $gap s after ${opens[i - 1]}"
  done
  # Oldest first: the deleted recordings are the first ones recorded, in order.
  for ((i = 0; i < ${#dels[@]}; i++)); do
    [ "${dels[i]}" = "${opens[i]}" ] || fail "policy $policy: deletion $((i + 1)) took ${dels[i]}, not the oldest ${opens[i]}"
  done
  [ "$(on_card | head -n 1)" = "${opens[${#dels[@]}]}" ] || fail "policy $policy: the oldest recording left is $(on_card | head -n 1), not ${opens[${#dels[@]}]}"
  for r in $(finished_recordings); do
    errs=$(decode_errors "$(record_dir)/$r.mp4") || fail "policy $policy: $r: $errs"
    [ -z "$errs" ] || fail "policy $policy: $r: decode errors: $errs"
  done
  ok "policy $policy: ${#opens[@]} files on a $card_mib MiB card, ${#dels[@]} deleted oldest first, $(on_card | wc -l) left, recording never stopped"
done
echo "PASS"
