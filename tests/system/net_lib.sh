# Shared by the network system tests (sourced): a board in this network (and IPC) namespace with
# a wlan0, checks, and cleanup. The caller runs under "unshare --net" (CTest's NET option).
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
bin=${ROADLENS_BIN:?ROADLENS_BIN must name the bin folder of the build}
src=${ROADLENS_SOURCE:?ROADLENS_SOURCE must name the source tree}
work=$(mktemp -d /tmp/roadlens-net.XXXXXX)
export ROADLENS_ROOT=$work/board
bg_pids=()
source "$src/tests/system/wait_lib.sh"

net_cleanup() {
  local rc=$?
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -d "$ROADLENS_ROOT/.board" ]; then
    "$bin/boardctl" seekerd stop >/dev/null 2>&1 || true
    "$bin/boardctl" web stop >/dev/null 2>&1 || true
    "$bin/boardctl" av stop >/dev/null 2>&1 || true
  fi
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    for f in "$ROADLENS_ROOT/var/log/seekerd.log" "$ROADLENS_ROOT/var/log/lighttpd/error.log"; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }
    done
  fi
  rm -rf "$work"
  exit $rc
}
trap net_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_contains TEXT WANTED WHAT
expect_contains() {
  case "$1" in
    *"$2"*) echo "ok: $3" ;;
    *) printf 'FAIL: %s\n--- wanted: %s\n--- got:\n%s\n' "$3" "$2" "$1" >&2; exit 1 ;;
  esac
}

# A board with wlan0 at ADDRESS/PREFIX and MAC; exit 77 (skipped) without a namespace of its own.
net_board() {
  if ! "$src/tests/system/net_setup.sh" "$1" "$2"; then
    echo "SKIP: needs its own network namespace (unshare --net)" >&2
    exit 77
  fi
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
}

# A picture of known colours: the left half red, the right half blue (W x H).
make_picture() {
  local out=$1 w=$2 h=$3
  ffmpeg -loglevel error -y -f lavfi \
    -i "color=c=red:s=$((w / 2))x$h,format=yuv420p[a];color=c=blue:s=$((w / 2))x$h,format=yuv420p[b];[a][b]hstack" \
    -frames:v 1 -q:v 3 "$out"
}

# The colour of one pixel of an image as "R G B".
pixel() {
  ffmpeg -loglevel error -i "$1" -vf "crop=1:1:$2:$3" -f rawvideo -pix_fmt rgb24 - | od -An -tu1 |
    tr -s ' ' | sed 's/^ //; s/ $//'
}

# near "R G B" "R G B": true when every channel differs by at most 40.
near() {
  local a=($1) b=($2) i
  [ ${#a[@]} -eq 3 ] || return 1
  for i in 0 1 2; do
    local d=$((a[i] - b[i]))
    [ ${d#-} -le 40 ] || return 1
  done
}
