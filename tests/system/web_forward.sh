#!/usr/bin/env bash
# The board's web server from the PC: the board keeps a network namespace of its own (made here the
# way the README makes it, a user namespace with it), and `boardctl web forward`, run in the PC's
# network, gives a URL on the PC's 127.0.0.1 that reaches it. Checked from the PC with curl: the
# device description and the live-view page come through whole, the forward listens on 127.0.0.1
# only, a second forward gives the same URL, `web forward stop` ends it, and a forward ends by
# itself when the board's folder is removed.
set -euo pipefail
bin=${ROADLENS_BIN:?ROADLENS_BIN (build/bin) must be set}
src=${ROADLENS_SOURCE:?ROADLENS_SOURCE (the source tree) must be set}
command -v curl >/dev/null || { echo "curl is needed (make deps)"; exit 1; }

work=$(mktemp -d /tmp/roadlens-forward.XXXXXX)
root=$work/board
cleanup() {
  ROADLENS_ROOT=$root "$bin/boardctl" web forward stop >/dev/null 2>&1 || true
  [ -n "${web_pid:-}" ] && kill "$web_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local limit=$1 what=$2; shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "timed out after $limit s waiting for $what"
    sleep 0.2
  done
}

# The board's side, made as the README makes it (a user namespace of the PC's user with the network,
# so the forward also enters that): its own network (wlan0) and its web server on port 80 there.
# lighttpd keeps the namespaces alive after this shell ends.
unshare --map-root-user --ipc --net bash -ec "'$src/tests/system/net_setup.sh' >/dev/null
  '$bin/boardctl' create '$root' >/dev/null; ROADLENS_ROOT='$root' '$bin/boardctl' web start" \
  >"$work/start.out" 2>&1 || fail "the board's web server did not start: $(cat "$work/start.out")"
web_pid=$(cat "$root/.board/web.pid")
grep -q ':80/' "$work/start.out" || fail "the web server is not on the camera's port 80 in its network: $(cat "$work/start.out")"

# From the PC: nothing listens there on the board's behalf yet.
export ROADLENS_ROOT=$root
url=$("$bin/boardctl" web forward 2>"$work/fwd.err") || fail "web forward: $(cat "$work/fwd.err")"
case $url in
  http://127.0.0.1:[0-9]*/) ;;
  *) fail "web forward printed '$url', not a URL on the PC's 127.0.0.1" ;;
esac
port=${url#http://127.0.0.1:}; port=${port%/}
curl -sf --max-time 10 "${url}roadlens_desc.xml" -o "$work/desc.xml" || fail "no device description through $url"
grep -q '<deviceType>' "$work/desc.xml" || fail "the description through the forward is not the camera's: $(head -c 200 "$work/desc.xml")"
cmp -s "$work/desc.xml" "$root/var/www/roadlens_desc.xml" || fail "the description came through changed"
# Several requests at once, each whole.
for i in 1 2 3 4 5 6; do curl -sf --max-time 10 "${url}index.html" -o "$work/index.$i" & done
wait
for i in 1 2 3 4 5 6; do cmp -s "$work/index.$i" "$root/var/www/index.html" || fail "request $i of six at once came through changed"; done
echo "ok: $url reaches the board's web server in its own network"

# Loopback only: the listening socket is bound to 127.0.0.1, never to an outside address.
listen=$(ss -Hltn "sport = :$port" | awk '{print $4}')
[ "$listen" = "127.0.0.1:$port" ] || fail "the forward listens on '$listen', not on 127.0.0.1:$port alone"
ok_second=$("$bin/boardctl" web forward 2>/dev/null)
[ "$ok_second" = "$url" ] || fail "a second web forward gave $ok_second, not the running $url"
echo "ok: listening on 127.0.0.1:$port only; a second forward gives the same URL"

"$bin/boardctl" web forward stop >/dev/null
! curl -s --max-time 5 "${url}index.html" -o /dev/null || fail "$url still answers after web forward stop"
echo "ok: web forward stop ended it"

# The forward ends with the board: remove the folder (the web server is ended first).
url=$("$bin/boardctl" web forward 2>/dev/null)
fpid=$(awk '{print $1}' "$root/.board/web.forward")
kill "$web_pid"; web_pid=
rm -rf "$root"
gone() { ! kill -0 "$fpid" 2>/dev/null || [ "$(cat /proc/$fpid/stat 2>/dev/null | awk '{print $3}')" = Z ]; }
wait_for 30 "the forward (pid $fpid) to end with its board" gone
echo "ok: the forward ended when the board's folder was removed"
