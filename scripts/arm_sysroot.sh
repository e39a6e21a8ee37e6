#!/usr/bin/env bash
# Makes the ARM build's root folder: Debian armel packages unpacked with dpkg-deb (nothing is
# installed on the machine for armel) and GoogleTest cross-compiled from Debian's source package.
#   scripts/arm_sysroot.sh SYSROOT PACKAGE...
# The root's lib/ is the cross toolchain's C and C++ runtime, so that
#   qemu-arm-static -L SYSROOT program
# finds the dynamic loader, the C library, libstdc++ and the unpacked libraries.
set -euo pipefail
root=$1
shift
src=$(cd "$(dirname "$0")/.." && pwd)
work=$root.work
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo

rm -rf "$root" "$work"
mkdir -p "$root" "$work/debs"

# apt-get download needs armel in the package lists; add it once (no armel package is installed).
download() { (cd "$work/debs" && apt-get download -q=2 "${@/%/:armel}"); }
if ! download "$@" 2>/dev/null; then
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    echo "arm_sysroot: adding the armel architecture to apt's package lists (dpkg --add-architecture armel)"
    echo "             so that apt-get can download $*; nothing armel is installed on this machine."
    $sudo dpkg --add-architecture armel
  fi
  echo "arm_sysroot: apt-get update (the armel package lists)"
  $sudo apt-get update -qq
  download "$@"
fi
echo "arm_sysroot: unpacking $(cd "$work/debs" && echo *.deb) into $root (not installed)"
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
ln -s /usr/arm-linux-gnueabi/lib "$root/lib"

cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-linux-gnueabi.cmake" -DCMAKE_INSTALL_PREFIX="$root/usr" \
  -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabi >/dev/null
cmake --build "$work/googletest" -j "$(nproc)" >/dev/null
cmake --install "$work/googletest" >/dev/null
rm -rf "$work"
touch "$root/.ready"
