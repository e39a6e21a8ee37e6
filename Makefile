# Roadlens firmware: the commands a developer and CI use.
#   make demo    make a simulated board and show the camera working
#   make test    build, run every test, then again under address+undefined sanitizers, and the
#                threaded parts under the thread sanitizer
#   make build   host build; programs and tools land in build/bin/
#   make deps    install what the build, tests and demo need (Debian 12, apt-get)
#   make device  compile the device half with the ARM cross compiler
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
        strace iproute2 util-linux chromium xxd openssl time curl libxml2-utils
DEVICE_DEPS := g++-arm-linux-gnueabi

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build test unit-test asan-test tsan-test demo device bench powercut clean

deps:
	@missing=$$(for p in $(DEPS); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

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

test: unit-test asan-test tsan-test

demo: deps $(BUILD)/CMakeCache.txt
	@echo "building (log in $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/build.log 2>&1 || { tail -40 $(BUILD)/build.log; exit 1; }
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin scripts/demo.sh

device:
	@dpkg-query -W -f='$${Status}\n' $(DEVICE_DEPS) 2>/dev/null | grep -q 'ok installed' || \
	  (DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $(DEVICE_DEPS) >/dev/null)
	cmake -S . -B build-device -DROADLENS_DEVICE=ON -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake
	cmake --build build-device -j $(JOBS)

bench: build
	scripts/bench.sh $(BUILD)

# The long power-cut matrix: 200 cuts at random board times during recording (figures in
# $(BUILD)/powercut.txt; POWERCUT_SEED=S repeats a run).
powercut: build
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin POWERCUT_REPORT=$(CURDIR)/$(BUILD)/powercut.txt \
	  $$(unshare --ipc true 2>/dev/null && echo unshare --ipc) bash tests/system/power_cut_matrix.sh 200

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-device
