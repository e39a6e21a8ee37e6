# Full decodes of finished recordings in the background, while the board records on (sourced by the
# long fault runs). FFmpeg reads a hard link to each file (which keeps it whole if the card-space
# manager deletes it later), at a lower priority than the board; two decodes at most run at once.
# Each result is judged by decode_results, which calls the run's fail function on a decode that
# went wrong.
#   decode_init DIR FAIL   results in DIR; FAIL is the run's fail function (it names the step)
#   decode_later FILE WHAT [gone-ok]   decode FILE; with gone-ok a file deleted meanwhile is skipped
#   decode_results [all]   judge the finished decodes; with "all", wait for every one first
decode_pids=()
decode_init() {
  decodes=$1 decode_fail=$2 decode_seq=0
  mkdir -p "$decodes"
}
decode_running() {
  local p left=()
  for p in "${decode_pids[@]}"; do ! ended "$p" && left+=("$p"); done
  decode_pids=("${left[@]}")
}
decode_later() {
  local f=$1 what=$2 id
  while [ ${#decode_pids[@]} -ge 2 ]; do
    wait -n 2>/dev/null || true
    decode_running
  done
  id=$((decode_seq += 1))
  if ! ln "$f" "$decodes/$id.mp4" 2>/dev/null; then
    [ "${3:-}" = gone-ok ] && [ ! -e "$f" ] && return 0
    "$decode_fail" "cannot link $(basename "$f") for its decode"
  fi
  echo "$what" >"$decodes/$id.what"
  (
    rc=0
    errs=$(env -u ROADLENS_ROOT nice -n 10 ffmpeg -nostdin -v error -i "$decodes/$id.mp4" -enc_time_base -1 -f null - 2>&1) || rc=$?
    printf '%s' "$errs" >"$decodes/$id.err"
    rm -f "$decodes/$id.mp4"
    echo $rc >"$decodes/$id.rc.new" && mv "$decodes/$id.rc.new" "$decodes/$id.rc"
  ) &
  decode_pids+=($!)
}
decode_results() {
  local r id what
  if [ "${1:-}" = all ]; then
    wait "${decode_pids[@]}" 2>/dev/null || true
    decode_pids=()
  fi
  for r in "$decodes"/*.rc; do
    [ -e "$r" ] || continue
    id=$(basename "$r" .rc)
    what=$(cat "$decodes/$id.what")
    [ "$(cat "$r")" = 0 ] || "$decode_fail" "ffmpeg cannot read $what: $(cat "$decodes/$id.err")"
    [ ! -s "$decodes/$id.err" ] || "$decode_fail" "decode errors in $what: $(cat "$decodes/$id.err")"
    rm -f "$r" "$decodes/$id.what" "$decodes/$id.err"
  done
  decode_running
}
