#!/usr/bin/env bash
# Makes the ARM build's root folder: Debian armel packages unpacked with dpkg-deb (nothing is
# installed on the machine for armel, and its apt configuration is not changed) and GoogleTest
# cross-compiled from Debian's source package.
#   scripts/arm_sysroot.sh SYSROOT PACKAGE...
# The root's lib/ is the cross toolchain's C and C++ runtime, so that
#   qemu-arm-static -L SYSROOT program
# finds the dynamic loader, the C library, libstdc++ and the unpacked libraries.
set -euo pipefail
root=$1
shift
src=$(cd "$(dirname "$0")/.." && pwd)
work=$root.work

rm -rf "$root" "$work"
mkdir -p "$root" "$work/debs"

# The armel packages are downloaded with apt's own client, but with package lists of their own in
# the work folder (armel only): the machine's apt configuration is not changed (no foreign
# architecture is added) and nothing needs root.
apt_opts=(-q=2 -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Debug::NoLocking=1
          -o APT::Architecture=armel -o APT::Architectures=armel -o APT::Sandbox::User="$(id -un)")
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "arm_sysroot: fetching the armel package lists into $work/lists (the machine's apt setup is left as it is)"
apt-get "${apt_opts[@]}" update
echo "arm_sysroot: downloading $* (armel)"
(cd "$work/debs" && apt-get "${apt_opts[@]}" download "${@/%/:armel}")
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
