#!/usr/bin/env bash
# Confinement: programs of a simulated board open nothing outside their board root but read-only
# system data (libraries, locale and zone data, ALSA's own configuration, /dev/null, process
# information). Each program below runs under strace on a fresh board; every file the trace names
# is judged.
#   board_confinement.sh ['COMMAND LINE'...]   further command lines to judge the same way
set -euo pipefail
bin=${ROADLENS_BIN:?ROADLENS_BIN (build/bin) must be set}
command -v strace >/dev/null || { echo "strace is needed (make deps)"; exit 1; }

work=$(mktemp -d /tmp/roadlens-confine.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/board
"$bin/boardctl" create "$root" >/dev/null
export ROADLENS_ROOT=$root
cd "$root"  # the programs' working folder is on the board too

# Read-only places of the PC a board program may look at.
allowed_read='^(/lib/|/lib64/|/usr/lib/|/usr/lib64/|/usr/share/zoneinfo/|/usr/share/locale/|/usr/share/alsa/|/etc/ld\.so\.cache$|/etc/ld\.so\.preload$|/etc/localtime$|/proc/self/|/proc/thread-self/|/proc/[0-9]+/|/proc/sys/|/proc/filesystems$|/sys/fs/selinux|/selinux$|/sys/devices/system/cpu|/sys/kernel/mm/|/dev/null$|/dev/urandom$|/bin/sh$|/usr/bin/|/bin/|/usr/local/lib/|'"${bin%/}"'/|'"$(cd "$bin/.." && pwd)"'/assets/)'
# Harmless places that may also be written: the bit bucket, and a new pseudo-terminal of the PC
# (the board's GPS serial line is one; its other end is the simulated GPS module).
allowed_write='^(/dev/null|/dev/ptmx|/dev/pts/[0-9]+|/proc/self/fd/[0-9]+)$'

failures=0
check() {  # check [--any-status] NAME COMMAND...: runs the command under strace, judges the trace
  local any=0 limit=60
  if [ "$1" = --any-status ]; then any=1 limit=10; shift; fi
  local name=$1; shift
  local trace=$work/$name.trace
  local rc=0
  # The time limit ends strace itself, so that a program that turns into a daemon (and is
  # followed by strace) cannot hold the test; what it leaves behind the reboot below ends.
  # One trace file per process and thread (-ff): no call is ever split into an unfinished line and
  # its resumption by another thread's line, so every line carries its path and its result. The
  # files are joined with the pid in front of each line.
  timeout -k 3 $limit strace -ff -qq -s 4096 -e trace=file -o "$trace" "$@" >"$work/$name.out" 2>&1 || rc=$?
  local part
  for part in "$trace".*; do
    [ -e "$part" ] || continue
    sed "s/^/${part##*.} /" "$part"; rm -f "$part"
  done >"$trace"
  if [ $any = 0 ] && [ $rc != 0 ] && [ $rc != 124 ]; then  # 124: a long-running program ended by its time limit
    echo "FAIL $name: the command failed ($rc):"; cat "$work/$name.out"; failures=$((failures + 1)); return
  fi
  local bad=0
  while IFS= read -r line; do
    local call=${line#*[0-9] }; call=${call## }; call=${call## }; call=${call%%(*}
    # Every path the call names (both of a rename or link).
    while IFS= read -r path; do
      path=${path#\"}; path=${path%\"}
      case $path in "$root"|"$root"/*) continue ;; esac
      local writes=0
      # Resolving the root's own path looks at the folders above it.
      case "$root/" in "${path%/}/"*) [[ $call =~ ^(readlink|newfstatat|stat|lstat|statx|access|faccessat|faccessat2|chdir)$ ]] && continue
          # "mkdir -p" of a board folder walks down from "/": the root's parents already exist.
          [[ $call == mkdir* && $line == *"EEXIST"* ]] && continue ;; esac
      case $call in
        open|openat|creat) [[ $line =~ O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND ]] && writes=1 ;;
        mkdir*|rmdir|unlink*|rename*|link*|symlink*|chmod*|fchmodat|chown*|lchown|fchownat|truncate|utime*|mknod*|setxattr|lsetxattr|removexattr|mount|umount2) writes=1 ;;
      esac
      if [ $writes = 1 ]; then
        [[ $path =~ $allowed_write ]] && continue
      else
        [[ $path =~ $allowed_read ]] && continue
        # A lookup that finds nothing (a search along PATH, a probe) opens nothing.
        [[ $line =~ \ =\ -1\ ENOENT ]] && continue
      fi
      echo "FAIL $name: outside the board: $line"; bad=1
    done < <(if [[ $call == execve ]]; then grep -o -m1 '^[^"]*"/[^"]*"' <<<"$line" | grep -o '"/[^"]*"'; else grep -o '"/[^"]*"' <<<"$line"; fi || true)
  # Only lines naming a path outside the board that the rules below could refuse are judged (a traced
  # boot writes many thousands of lines; most load libraries).
  done < <(awk -v r="$root" -v ok="$allowed_read" '
    { w = ($0 ~ /O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND/ ||
           $0 ~ /^[0-9]+ +(mkdir|rmdir|unlink|rename|link|symlink|chmod|fchmodat|chown|lchown|fchownat|truncate|utime|mknod|setxattr|lsetxattr|removexattr|mount|umount2)/)
      if (!w && $0 ~ / = -1 ENOENT/) next
      n = split($0, a, "\"")
      for (i = 2; i <= n; i += 2)
        if (substr(a[i], 1, 1) == "/" && a[i] != r && index(a[i], r "/") != 1 && (w || a[i] !~ ok)) { print; next } }' "$trace")
  if [ $bad = 0 ]; then echo "ok   $name"; else failures=$((failures + 1)); fi
}

check boardctl-state "$bin/boardctl" state
check boardctl-card "$bin/boardctl" card status
check boardctl-press "$bin/boardctl" press 0.1
# Stand-ins as the command runner calls them (device paths mapped into the board).
check standin-umount "$root/bin/umount" -fFrv "$root/.board/card"
check standin-mkfs "$root/bin/mkfs.vfat" "$root/dev/mmcblk0p1" -n Roadlens -s 64
check standin-mount "$root/bin/mount" -t vfat "$root/dev/mmcblk0p1" "$root/mnt/mmc"
check standin-amixer "$root/usr/bin/amixer" sset "'ADCL',0" off -q
check standin-reboot "$root/bin/reboot"
# Sound through the board's ALSA configuration lands in the board, never on the PC's card.
check alsa-play env ALSA_CONFIG_PATH="$root/etc/asound.conf" aplay -q "$root/mnt/nand/voices/ENG/WOMAN/check_sd.wav"
# The firmware's programs that have been built, started on the board the way the device starts
# them, each for at most 10 s of PC time (the board clock runs 20 times faster), whatever they end
# with. Afterwards a forced reboot ends whatever they left running on the board.
trap '"$root/bin/reboot" -f >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$bin/boardctl" clock speed 20
for prog in bootkeeper dashrecd seekerd; do
  if [ -x "$bin/$prog" ]; then
    check --any-status "$prog" "$bin/$prog"
    "$root/bin/reboot" -f >/dev/null 2>&1 || true
  fi
done
# Further command lines given as arguments: each runs for at most 10 s, whatever it ends with.
n=0
for cmd in "$@"; do
  n=$((n + 1))
  check --any-status "extra$n" sh -c "$cmd"
done

if [ $failures != 0 ]; then echo "$failures program(s) reached outside the board"; exit 1; fi
echo "all programs stayed inside $root"
