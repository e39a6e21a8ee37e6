# Roadlens firmware: the commands a developer and CI use.
#   make demo    make a simulated board and show the camera working
#   make test    build, run every test, then again under address+undefined sanitizers, and the
#                threaded parts under the thread sanitizer
#   make build   host build; programs and tools land in build/bin/
#   make deps    install what the build, tests and demo need (Debian 12, apt-get)
#   make device  compile the device half and every device program with the ARM cross compiler
#   make device-test  the unit tests built for ARM, run under qemu-arm-static (part of make test)
#   make bench   build and run the benchmarks
#   make powercut  the long power-cut matrix (200 cuts)

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=

# Debian packages the build, the tests and the demo use.
DEPS := build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
        libasound2-dev libasound2-plugins alsa-utils ffmpeg espeak-ng sox lighttpd gupnp-tools \
        strace iproute2 util-linux chromium xxd openssl time curl libxml2-utils zlib1g-dev
# The ARM build: cross compiler, emulator, GoogleTest's sources; armel libraries are unpacked into
# ARM_SYSROOT (not installed) by scripts/arm_sysroot.sh.
DEVICE_DEPS := g++-arm-linux-gnueabi qemu-user-static googletest
ARMEL_PACKAGES := libssl3 libssl-dev libasound2 libasound2-dev
ARM_SYSROOT := $(CURDIR)/build-arm/sysroot
ARM_TEST_BUILD ?= build-arm/test
ARM_CMAKE := -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DROADLENS_ARM_SYSROOT=$(ARM_SYSROOT)

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps device-deps build test unit-test asan-test tsan-test device-test demo device bench powercut clean

# $(call apt_install,PACKAGES): installs those of PACKAGES that are missing.
define apt_install
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi
endef

deps:
	$(call apt_install,$(DEPS))

device-deps:
	$(call apt_install,$(DEVICE_DEPS))

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -DROADLENS_SANITIZE=ON -DROADLENS_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE no-sanitize

# The threaded parts again under the thread sanitizer (tests labelled "threads").
TSAN_PARTS := platform;common;recorder;seekerd
tsan-test: deps
	cmake -S . -B $(TSAN_BUILD) -DROADLENS_TSAN=ON -DROADLENS_BENCH=OFF "-DROADLENS_ONLY=$(TSAN_PARTS)" $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L threads

# Every device program linked for ARM (make device), then the unit tests of the firmware parts built
# for the ARM926EJ-S (host half of the seam, so they use the same test board) with the
# undefined-behaviour sanitizer, each run under qemu-arm-static (tests labelled "arm").
# The core libraries proven on ARM by make test: memory pool, ring buffer, intake, MP4 writer, config,
# version, cipher, big-endian helpers, log, pins, RTC (common), the AV link, seekerd and mjpegcast.
ARM_TESTS ?= platform_test common_test avlink_test mem_pool_test bb_buffer_test video_capture_test \
             mp4_writer_test seekerd_test seekerd_server_test mjpegcast_test
device-test: device
	cmake -S . -B $(ARM_TEST_BUILD) $(ARM_CMAKE) -DROADLENS_UBSAN=ON -DROADLENS_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ARM_TEST_BUILD) -j $(JOBS) --target $(ARM_TESTS) mjpegcast
	cd $(ARM_TEST_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L arm \
	  -R '^($(subst $(eval) ,|,$(strip $(ARM_TESTS))))$$'

test: unit-test asan-test tsan-test device-test

demo: deps $(BUILD)/CMakeCache.txt
	@echo "building (log in $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/build.log 2>&1 || { tail -40 $(BUILD)/build.log; exit 1; }
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin scripts/demo.sh

$(ARM_SYSROOT)/.ready: scripts/arm_sysroot.sh | device-deps
	scripts/arm_sysroot.sh $(ARM_SYSROOT) $(ARMEL_PACKAGES)

device: device-deps $(ARM_SYSROOT)/.ready
	cmake -S . -B build-device -DROADLENS_DEVICE=ON $(ARM_CMAKE)
	cmake --build build-device -j $(JOBS)

bench: build
	scripts/bench.sh $(BUILD)

# The long power-cut matrix: 200 cuts at random board times during recording (figures in
# $(BUILD)/powercut.txt; POWERCUT_SEED=S repeats a run).
powercut: build
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin POWERCUT_REPORT=$(CURDIR)/$(BUILD)/powercut.txt \
	  $$(unshare --ipc true 2>/dev/null && echo unshare --ipc) bash tests/system/power_cut_matrix.sh 200

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-device build-arm
