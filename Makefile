# Roadlens firmware: the commands a developer and CI use.
#   make demo    make a simulated board and show the camera working
#   make test    build, run every test, then again under address+undefined sanitizers, the
#                threaded parts under the thread sanitizer and the unit tests built for ARM;
#                prints each stage's time at the end (scripts/test_stages.sh)
#   make build   host build; programs and tools land in build/bin/
#   make deps    install what the build, tests and demo need (Debian 12, apt-get)
#   make device  compile the device half and every device program with the ARM cross compiler
#   make device-test  the unit tests built for ARM, run under qemu-arm-static (part of make test)
#   make bench   build and run the benchmarks
#   make powercut  the long power-cut matrix (200 cuts)
#   make soak    the long seeded chaos drive (SOAK_STEPS steps, CHAOS_SEED=S repeats a run)
#   make fuzz    build the libFuzzer targets with clang in build-fuzz/ and run each FUZZ_SECONDS

SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Tests run two per core: a test spends much of its time waiting for its board's clock, and every
# test holds on a loaded machine.
TEST_JOBS ?= $(shell echo $$((2 * $$(nproc))))
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=
# The test variants (sanitizers, ARM) keep line tables for the sanitizers' stack traces but no
# variable or type information: that halves their objects and link time. build/ keeps full -g.
TEST_VARIANT_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
                      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The host variants share the board's media and voice prompts (data, the same in every variant):
# the sanitizer trees use those of build/ instead of encoding and speaking them again.
SHARED_ASSETS := -DROADLENS_SHARED_ASSETS=$(CURDIR)/$(BUILD)/assets
# The sanitizer tree takes the simulated world (boardctl, the stand-ins, the AV server) from build/:
# its sanitizers then watch the firmware instead of the world's many short processes.
SHARED_WORLD := -DROADLENS_WORLD_FROM=$(CURDIR)/$(BUILD)/bin
WORLD_TARGETS := boardctl board-standin av_server.out

# Debian packages the build, the tests and the demo use.
DEPS := build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
        libasound2-dev libasound2-plugins alsa-utils ffmpeg espeak-ng sox lighttpd gupnp-tools \
        strace iproute2 util-linux chromium xxd openssl time curl libxml2-utils zlib1g-dev \
        ccache lld gpsbabel
# The ARM build: cross compiler, emulator, GoogleTest's sources; armel libraries are unpacked into
# ARM_SYSROOT (not installed) by scripts/arm_sysroot.sh.
DEVICE_DEPS := g++-arm-linux-gnueabi qemu-user-static googletest
ARMEL_PACKAGES := libssl3 libssl-dev libasound2 libasound2-dev
ARM_SYSROOT := $(CURDIR)/build-arm/sysroot
ARM_TEST_BUILD ?= build-arm/test
# The fuzz build: clang with libFuzzer (not part of make test).
FUZZ_DEPS := clang libclang-rt-14-dev
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := mp4_recover_fuzz side_gps_fuzz side_3gf_fuzz recpage_fuzz
ARM_CMAKE := -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake -DROADLENS_ARM_SYSROOT=$(ARM_SYSROOT)

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: soak fuzz fuzz-deps deps device-deps build test unit-test asan-test tsan-test device-test demo device bench powercut clean \
        asan-build tsan-build device-test-build

# $(call apt_install,WHAT,PACKAGES): says which of PACKAGES are missing, then installs them.
define apt_install
	@missing=$$(for p in $(2); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "make $(1): installing these Debian packages with apt-get$(if $(SUDO), (through sudo)):"; \
	  echo "$$missing" | tr '\n' ' ' | fold -s -w 96 | sed 's/^/    /'; echo; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	  echo "make $(1): installed."; \
	fi
endef

deps:
	$(call apt_install,deps,$(DEPS))

device-deps:
	$(call apt_install,device-deps,$(DEVICE_DEPS))

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# $(call reuse_costs,TREE): the test times CTest measured in build/ order TREE's first run too, so
# that the longest tests start first there as well.
define reuse_costs
	@if [ -f $(BUILD)/Testing/Temporary/CTestCostData.txt ] && [ ! -f $(1)/Testing/Temporary/CTestCostData.txt ]; then \
	  mkdir -p $(1)/Testing/Temporary && cp $(BUILD)/Testing/Temporary/CTestCostData.txt $(1)/Testing/Temporary/; fi
endef

# The board's shared media and voices and its world come from build/ (made there if it is not
# built yet).
asan-build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target roadlens_board_assets roadlens_media $(WORLD_TARGETS)
	cmake -S . -B $(ASAN_BUILD) -DROADLENS_SANITIZE=ON -DROADLENS_BENCH=OFF $(TEST_VARIANT_FLAGS) $(SHARED_ASSETS) \
	  $(SHARED_WORLD) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

asan-test: asan-build
	$(call reuse_costs,$(ASAN_BUILD))
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(TEST_JOBS) -LE no-sanitize

# The threaded parts again under the thread sanitizer (tests labelled "threads").
TSAN_PARTS := platform;common;recorder;seekerd
tsan-build: deps
	cmake -S . -B $(TSAN_BUILD) -DROADLENS_TSAN=ON -DROADLENS_BENCH=OFF "-DROADLENS_ONLY=$(TSAN_PARTS)" \
	  $(TEST_VARIANT_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

tsan-test: tsan-build
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(TEST_JOBS) -L threads

# Every device program linked for ARM (make device), then the unit tests of the firmware parts built
# for the ARM926EJ-S (host half of the seam, so they use the same test board) with the
# undefined-behaviour sanitizer, each run under qemu-arm-static (tests labelled "arm").
# The core libraries proven on ARM by make test: memory pool, ring buffer, intake, MP4 writer, config,
# version, cipher, big-endian helpers, log, pins, RTC (common), the AV link, seekerd and mjpegcast.
ARM_TESTS ?= platform_test common_test avlink_test mem_pool_test bb_buffer_test video_capture_test \
             mp4_writer_test seekerd_test seekerd_server_test mjpegcast_test
device-test-build: device
	cmake -S . -B $(ARM_TEST_BUILD) $(ARM_CMAKE) -DROADLENS_UBSAN=ON -DROADLENS_BENCH=OFF $(TEST_VARIANT_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ARM_TEST_BUILD) -j $(JOBS) --target $(ARM_TESTS) mjpegcast

device-test: device-test-build
	cd $(ARM_TEST_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(TEST_JOBS) -L arm \
	  -R '^($(subst $(eval) ,|,$(strip $(ARM_TESTS))))$$'

# Each stage's build and its tests as separate steps, timed; the times are printed at the end of
# every run, also one that fails.
TEST_STEPS := build unit-test asan-build asan-test tsan-build tsan-test device device-test-build device-test
test:
	@scripts/test_stages.sh "$(MAKE) --no-print-directory" $(TEST_STEPS)

# The build shows a line per finished target and per asset it makes (the whole log in build.log).
demo: deps $(BUILD)/CMakeCache.txt
	@echo "building (a line per target; the whole log in $(BUILD)/build.log) ..."
	@set -o pipefail; cmake --build $(BUILD) -j $(JOBS) 2>&1 | tee $(BUILD)/build.log | \
	  grep --line-buffered -E '^\[ *[0-9]+%\] (Built target|Speaking|Encoding|Making)' || \
	  { echo "the build failed:"; tail -40 $(BUILD)/build.log; exit 1; }
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin scripts/demo.sh

$(ARM_SYSROOT)/.ready: scripts/arm_sysroot.sh | device-deps
	scripts/arm_sysroot.sh $(ARM_SYSROOT) $(ARMEL_PACKAGES)

device: device-deps $(ARM_SYSROOT)/.ready
	cmake -S . -B build-device -DROADLENS_DEVICE=ON $(ARM_CMAKE)
	cmake --build build-device -j $(JOBS)

# The benchmark programs are not part of the default build (make test does not need them).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target roadlens_benchmarks
	scripts/bench.sh $(BUILD)

# The long power-cut matrix: 200 cuts at random board times during recording (figures in
# $(BUILD)/powercut.txt; POWERCUT_SEED=S repeats a run).
powercut: build
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin POWERCUT_REPORT=$(CURDIR)/$(BUILD)/powercut.txt \
	  $$(unshare --ipc true 2>/dev/null && echo unshare --ipc) bash tests/system/power_cut_matrix.sh 200

# The long chaos drive: SOAK_STEPS random faults and events on a recording board (figures appended
# to $(BUILD)/soak.txt; CHAOS_SEED=S repeats a run, CHAOS_KINDS="..." draws from those kinds only).
SOAK_STEPS ?= 200
soak: build
	ROADLENS_BIN=$(CURDIR)/$(BUILD)/bin CHAOS_REPORT=$(CURDIR)/$(BUILD)/soak.txt \
	  $$(unshare --ipc true 2>/dev/null && echo unshare --ipc) bash tests/system/chaos_drive.sh $(SOAK_STEPS)

fuzz-deps:
	$(call apt_install,fuzz-deps,$(FUZZ_DEPS))

# The libFuzzer targets, built by clang with address+undefined sanitizers in a tree of their own,
# each run for FUZZ_SECONDS seconds after its kept inputs (tests/fuzz/TARGET/); a crash fails the
# run and leaves its input in $(FUZZ_BUILD)/crashes/TARGET/.
fuzz: fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DROADLENS_FUZZ=ON \
	  -DROADLENS_SANITIZE=ON -DROADLENS_TESTS=OFF -DROADLENS_BENCH=OFF $(TEST_VARIANT_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-device build-arm
