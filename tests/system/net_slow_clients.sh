#!/usr/bin/env bash
# System test: the board's web server stays open to everyone while many clients are slow. A
# hundred clients each send a request header line every two seconds and never finish; an idle
# client sends nothing. Normal requests are still answered at once, the idle client is cut after
# the server's bound, and the slow ones too once their request head is too long or they stop.
source "$(dirname "$0")/net_lib.sh"

net_board 192.168.42.1/24 02:52:4c:0a:0b:0e
"$bin/boardctl" web start >/dev/null
host=192.168.42.1
url=http://$host/
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 "$url") || true
[ "$code" = 200 ] || fail "the web server does not answer before the test ($code)"

# The slow clients: one bash holding 100 connections, a header line on each every 2 s.
slow_clients() {
  local fds=() i fd
  for i in $(seq 1 100); do
    exec {fd}<>"/dev/tcp/$host/80" || exit 1
    printf 'GET /index.html HTTP/1.1\r\nHost: board\r\n' >&$fd
    fds+=("$fd")
  done
  echo ready >"$work/slow.ready"
  while :; do
    sleep 2
    for fd in "${fds[@]}"; do printf 'X-Slow-%d: still here\r\n' "$RANDOM" >&$fd 2>/dev/null || true; done
  done
}
slow_clients &
bg_pids+=($!)
wait_for 60 "the hundred slow clients to connect" test -f "$work/slow.ready"
exec {idle}<>"/dev/tcp/$host/80"

# Normal requests are answered while they hang on (a generous limit: on a quiet PC this takes
# milliseconds; before, requests waited 20-30 s for a free connection).
for i in 1 2 3 4 5; do
  t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 20 "$url") || fail "request $i timed out behind the slow clients"
  [ "${t%% *}" = 200 ] || fail "request $i: $t"
  echo "request $i answered: $t s"
done

# The idle client is cut by the server: its connection reads end-of-file.
idle_cut() { timeout 1 cat <&$idle >/dev/null 2>&1; [ $? != 124 ]; }
wait_for 60 "the server to cut the idle client" idle_cut
ok "normal requests answered beside 100 slow clients; the idle client was cut"
