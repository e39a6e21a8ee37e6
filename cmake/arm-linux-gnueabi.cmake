# Cross build for the camera: ARM926EJ-S (ARMv5TE), Linux, soft float (Debian armel).
# The ARMv5 core has no unaligned loads or stores: the compiler must never emit one.
#
# ROADLENS_ARM_SYSROOT (optional): a folder holding Debian armel packages unpacked with dpkg-deb
# (OpenSSL, ALSA) and GoogleTest built for ARM (the Makefile makes it). Libraries and
# packages are then looked up there only, and programs built here run through qemu-arm-static
# with that folder as the ARM root (its lib/ is the cross toolchain's C and C++ runtime).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(_arm_flags "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -mno-unaligned-access -Wno-psabi -D_FILE_OFFSET_BITS=64")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROADLENS_ARM_SYSROOT)
if(ROADLENS_ARM_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${ROADLENS_ARM_SYSROOT})
  # Debian keeps the per-architecture part of some headers (OpenSSL's configuration) apart.
  string(APPEND _arm_flags " -isystem ${ROADLENS_ARM_SYSROOT}/usr/include/arm-linux-gnueabi")
  # The arm926 model refuses instructions the camera's core does not have.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -cpu arm926 -L ${ROADLENS_ARM_SYSROOT})
endif()

set(CMAKE_C_FLAGS_INIT "${_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_arm_flags}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
