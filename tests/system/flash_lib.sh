# Shared by the system tests of firmware upgrades (sourced): a fresh board with its card prepared
# and its clock sped up, test images (kernel, root file system, boot loader, and a patch archive
# of NAND content), and helpers that build a package with mkpackage, run the flash writer the way
# the boot supervisor hands over to it, and wait for what a person would watch for.
#   source flash_lib.sh NAME        (KEEP=1 keeps the work folder for a look afterwards)
source "$(dirname "${BASH_SOURCE[0]}")/wait_lib.sh"
bin=${ROADLENS_BIN:?ROADLENS_BIN must name the bin folder of the build}
work=$(mktemp -d "/tmp/roadlens-$1.XXXXXX")
export ROADLENS_ROOT=$work/board
fk_pid=
cleanup() {
  local rc=$?
  [ -n "$fk_pid" ] && kill -9 "$fk_pid" 2>/dev/null
  if [ -d "$ROADLENS_ROOT/.board" ]; then
    for p in $("$bin/boardctl" ps 2>/dev/null | awk 'NR>1 {print $1}'); do kill -9 "$p" 2>/dev/null || true; done
    kill_board_processes
    if [ $rc -ne 0 ] && [ -f "$work/fk.out" ]; then echo "--- flash writer output"; tail -n 40 "$work/fk.out" | iconv -f euc-kr -t utf-8 -c; fi
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

card=$ROADLENS_ROOT/.board/card
nand=$ROADLENS_ROOT/mnt/nand

new_board() {
  "$bin/boardctl" create "$ROADLENS_ROOT" >/dev/null
  "$bin/boardctl" card prepare
  "$bin/boardctl" clock speed 100
}

# A fresh board and, in $work/pkg, a package of every image (kernel, root file system, boot loader)
# and the English voice patch, version 2.004.
full_package_board() {
  new_board
  make_images
  make_patch eng ENG
  "$bin/mkpackage" --out "$work/pkg" --kernel "$work/kernel" --rootfs "$work/rootfs" --boot "$work/boot" \
    --patch "$work/eng.tgz" --version 2.004 >/dev/null
}

# Test images: a kernel (a uImage header naming the random bytes after it, both checksums right),
# a root file system (a cramfs super block, then random bytes) and a random boot loader (not a whole number of pages:
# mkpackage pads it); make_patch NAME FOLDER... makes a patch that brings those voice folders
# (copies of the board's ENG prompts) and a marker file in /mnt/nand/System.
uimage_header() {  # uimage_header DATA_BYTES: 64 bytes, magic and data size big-endian
  local n=$1
  printf '\x27\x05\x19\x56\0\0\0\0\0\0\0\0'
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n >> 24 & 255)) $((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255)))"
  head -c 48 /dev/zero
}
be32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)))"; }
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
# The standard CRC-32 of standard input (gzip's trailer holds it, least significant byte first).
crc32() { gzip -c | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' '; }
# make_kernel OUT DATA_BYTES: a uImage whose header and data checksums are right (a boot loader
# checks both before it starts a kernel).
make_kernel() {
  local out=$1 n=$2 d h
  head -c "$n" /dev/urandom > "$out.data"
  d=$(crc32 < "$out.data")
  { printf '\x27\x05\x19\x56'; be32 0; be32 0; be32 "$n"; be32 0; be32 0; be32 "$d"; printf '\x05\x02\x02\x00'
    head -c 32 /dev/zero; } > "$out.head"
  h=$(crc32 < "$out.head")
  { head -c 4 "$out.head"; be32 "$h"; tail -c +9 "$out.head"; cat "$out.data"; } > "$out"
  rm -f "$out.data" "$out.head"
}
# make_cramfs OUT BYTES: a cramfs super block (magic, size field, signature), then random bytes.
make_cramfs() {
  { le32 $((0x28cd3d45)); le32 "$2"; le32 0; le32 0; printf 'Compressed ROMFS'; head -c $(($2 - 32)) /dev/urandom; } > "$1"
}
make_images() {
  make_kernel "$work/kernel" $((300000 - 64))
  make_cramfs "$work/rootfs" 500001
  head -c 10000 /dev/urandom > "$work/boot"
}
make_patch() {
  local name=$1
  shift
  local d=$work/patch-$name
  mkdir -p "$d/mnt/nand/System"
  echo "$name" > "$d/mnt/nand/System/patch_marker"
  for f in "$@"; do
    mkdir -p "$d/mnt/nand/voices/$f/WOMAN"
    cp "$bin/../assets/voices/ENG/WOMAN/system_reboot.wav" "$d/mnt/nand/voices/$f/WOMAN/"
  done
  tar -czf "$work/$name.tgz" -C "$d" mnt
}

# The flash writer as the boot supervisor starts it: through the shell, by its card path, with
# the board's console as its output. Sets fk_pid.
start_flashkeeper() {
  local name=${1:-flashkeeper}
  shift || true
  (cd "$ROADLENS_ROOT" && exec "$card/Roadlens/System/$name" "$@") > "$work/fk.out" 2>&1 &
  fk_pid=$!
}

# Waits for the flash writer to end (a restart ends it; a refusal ends when the power goes).
wait_flashkeeper_end() {
  wait_for 120 "the flash writer to end" bash -c "! kill -0 $fk_pid 2>/dev/null"
  wait "$fk_pid" 2>/dev/null || true
  fk_pid=
}

# played WAV: true when the board's speaker played that prompt (its sound data begins a stream).
played() {
  local want=$1 n s
  n=$(($(stat -c %s "$want") - 44))
  for s in "$ROADLENS_ROOT"/.board/sound/[0-9]*.wav; do
    [ -f "$s" ] && cmp -s -n "$n" <(tail -c +45 "$s") <(tail -c +45 "$want") && return 0
  done
  return 1
}
export -f played

# A refusal: the flash writer speaks the prompt, sets the package aside in the card's
# "upgrade_refused" folder and restarts the board (which then boots to its recorder with the
# firmware it has); it never waits with the camera silenced.
expect_refused() {
  local prompt=$1
  wait_flashkeeper_end
  wait_for 180 "prompt $prompt to play" played "$card/Roadlens/System/$prompt"
  [ "$("$bin/boardctl" rebooted)" = yes ] || fail "the board did not restart after a refusal"
  [ -d "$card/Roadlens/System/upgrade_refused" ] && [ ! -e "$card/Roadlens/System/upgrade" ] ||
    fail "the refused package was not set aside: $(ls "$card/Roadlens/System")"
  grep -q "END<<<" "$work/fk.out" || fail "no END line after the refusal"
}

# Partition lines of boardctl flash.
flash_line() { "$bin/boardctl" flash | grep "^mtd$1 "; }

# A fresh board for the next case of a test (the previous board's programs are ended).
reset_board() {
  # Every process of the old board ends first (not only those it lists): a late "reboot" of the old
  # board would otherwise end the programs of the new one, made at the same place.
  if [ -d "$ROADLENS_ROOT/.board" ]; then
    for p in $("$bin/boardctl" ps 2>/dev/null | awk 'NR>1 {print $1}'); do kill -9 "$p" 2>/dev/null || true; done
  fi
  kill_board_processes
  rm -rf "$ROADLENS_ROOT" "$work/pkg"
  new_board
}

# Copies of a tree, for comparing NAND before and after; the NAND log is left out (the run
# writes it on purpose).
snapshot() {
  rm -rf "$2"
  cp -a "$1" "$2"
  rm -f "$2"/System/nandlog_*.log
}
same_tree() {
  local a=$work/cmp-a b=$work/cmp-b
  snapshot "$1" "$a"
  snapshot "$2" "$b"
  diff -r "$a" "$b" > "$work/diff.out" 2>&1
}

# The device's language file ("Korean" ...), written as the boot supervisor writes it.
set_device_language() { printf '%s\r\n' "$1" > "$nand/System/system_language"; }
# The installed firmware: the version record inside the factory card image on NAND.
# set_installed VERSION LANG (LANG as dashcfg takes it: KOR, ENG...); "none" drops the record.
set_installed() {
  local d=$work/factory
  rm -rf "$d"
  mkdir -p "$d"
  tar -xzf "$nand/default/default_sd.tgz" -C "$d"
  if [ "$1" = none ]; then
    rm -f "$d/Roadlens/Config/version.bin"
  else
    "$bin/dashcfg" version --firmware "$1" --model 730 --config 1.04 --lang "$2" "$d/Roadlens/Config/version.bin"
  fi
  tar -czf "$nand/default/default_sd.tgz" -C "$d" Roadlens
}
