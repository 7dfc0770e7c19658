# Entry points for people and CI:
#   make demo   - install what is needed, build, and show the system working
#   make test   - install what is needed and run every test in every configuration
#   make check  - fast native build and tests, for iterating
#   make bench  - build and run the benchmarks
#   make package - Debian packages for /usr with the device's built-in paths
#   make fuzz   - build the fuzz targets and run each for FUZZ_SECONDS
#   make soak   - the daemon at full load for SOAK_SECONDS (default an hour)
#   make device - the emulated controller, a shell on its console
#   make test-device / make bench-device - the device tests and figures in it
JOBS  ?= $(shell nproc)
# Keeps the nested makes of the CMake builds from announcing every directory.
MAKEFLAGS += --no-print-directory
CMAKE ?= cmake

# Tests and the demo use their own device symlink and socket directory so they
# never touch the device's paths. Unix socket paths are limited to 107
# characters, so the scratch directories live under /tmp with a short name
# derived from this checkout.
CHECKOUT_ID := $(shell printf '%s' "$(CURDIR)" | md5sum | cut -c1-8)
scratch = /tmp/tembro-$(CHECKOUT_ID)-$(1)
paths   = -DTEMBRO_DEVICE_PATH=$(call scratch,$(1))/tembro_driver -DTEMBRO_SOCKET_DIR=$(call scratch,$(1))

comma := ,
MIPSEL_TOOLCHAIN := $(CURDIR)/cmake/toolchains/mipsel-linux-gnu.cmake
MIPSEL_MUSL_TOOLCHAIN := $(CURDIR)/cmake/toolchains/mipsel-linux-musl-zig.cmake
MIPSEL_ARGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$(MIPSEL_TOOLCHAIN)

.PHONY: all deps check test test-native test-asan test-tsan test-mipsel test-mipsel-musl test-device \
	device device-image bench-device demo bench soak package fuzz clean

all: check

deps:
	@./scripts/install-deps.sh

# configure(dir, extra cmake args)
define configure
	$(CMAKE) -S . -B build/$(1) -DTEMBRO_WERROR=ON $(call paths,$(1)) $(2) >build/$(1).configure.log \
		|| { cat build/$(1).configure.log; exit 1; }
	$(CMAKE) --build build/$(1) -j $(JOBS)
endef

# run_tests(dir)
define run_tests
	mkdir -p $(call scratch,$(1))
	cd build/$(1) && ctest -j $(JOBS) --output-on-failure --timeout 600
endef

build:
	mkdir -p build

check: deps build
	$(call configure,native,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	$(call run_tests,native)

test-native: deps build
	$(call configure,native,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	$(call run_tests,native)

test-asan: deps build
	$(call configure,asan,-DCMAKE_BUILD_TYPE=Debug -DTEMBRO_SANITIZE=address$(comma)undefined)
	$(call run_tests,asan)

test-tsan: deps build
	$(call configure,tsan,-DCMAKE_BUILD_TYPE=Debug -DTEMBRO_SANITIZE=thread)
	$(call run_tests,tsan)

test-mipsel: deps build
	$(call configure,mipsel,$(MIPSEL_ARGS))
	$(call run_tests,mipsel)

# musl, as on the device, built with Zig. Its plug-in's output is compared
# with the glibc build's, so that tree's dump program is built first.
test-mipsel-musl: deps build
	$(CMAKE) -S . -B build/mipsel -DTEMBRO_WERROR=ON $(call paths,mipsel) $(MIPSEL_ARGS) \
		>build/mipsel.configure.log || { cat build/mipsel.configure.log; exit 1; }
	$(CMAKE) --build build/mipsel -j $(JOBS) --target plugin_render_dump retrobarspectrum
	$(call configure,mipsel-musl,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$(MIPSEL_MUSL_TOOLCHAIN))
	$(call run_tests,mipsel-musl)

# The emulated controller (qemu-system-mipsel, a Malta board with one MIPS
# core): a musl build with the device's own paths and no manual pages, which
# the controller has no man to read (build/device-guest; the
# test tree build/mipsel-musl has scratch paths built in), its install staged
# as a device root with musl's loader, the serial driver's module, and two
# images: the firmware and the test image, which adds the tools (build/device,
# see scripts/device-image.sh).
device-image: deps build
	@started=$$(date +%s); \
	$(CMAKE) -S . -B build/device-guest -DTEMBRO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTEMBRO_BUILD_TESTS=OFF -DTEMBRO_BUILD_MAN_PAGES=OFF -DCMAKE_TOOLCHAIN_FILE=$(MIPSEL_MUSL_TOOLCHAIN) \
		>build/device-guest.configure.log || { cat build/device-guest.configure.log; exit 1; }; \
	$(CMAKE) --build build/device-guest -j $(JOBS) --target device_root tembroprobe && \
	echo "guest programs built: $$(($$(date +%s) - started)) s"
	./scripts/device-image.sh build/device-guest build/device

# The host's side: the simulator, the device tests and the device benchmark,
# native, with the image's path built in; its fxhost and plug-in render what
# the guest's must (no pictures or live sound needed there).
# device_host(targets)
define device_host
	@started=$$(date +%s); \
	$(CMAKE) -S . -B build/device-host -DTEMBRO_WERROR=ON $(call paths,device-host) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRO_BUILD_BENCH=ON -DTEMBRO_BUILD_PREVIEW=OFF \
		-DTEMBRO_DEVICE_IMAGE=$(CURDIR)/build/device \
		>build/device-host.configure.log || { cat build/device-host.configure.log; exit 1; }; \
	$(CMAKE) --build build/device-host -j $(JOBS) --target $(1) && \
	echo "host programs built: $$(($$(date +%s) - started)) s"
endef

# Boots it (the test image; DEVICE_IMAGE=firmware for the firmware image) and
# leaves its console on this terminal; the daemon runs, and the simulator
# plays the co-processor on the host end of its line.
DEVICE_IMAGE ?= test
device: device-image
	$(call device_host,tembrosim)
	./scripts/device.sh build/device build/device-host/bin/tembrosim $(DEVICE_IMAGE)

test-device: device-image
	$(call device_host,device_tests)
	cd build/device-host && ctest -L device --output-on-failure --timeout 3600

# Figures from inside the controller beside the same run on a host
# pseudo-terminal (see bench/device).
bench-device: device-image
	$(call device_host,bench_device)
	build/device-host/bin/bench_device

# Runs the configurations one after another; the last lines are ctest's summary.
test: test-native test-asan test-tsan test-mipsel test-mipsel-musl test-device

demo: deps build
	$(call configure,demo,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRO_BUILD_TESTS=OFF)
	./scripts/demo.sh build/demo $(call scratch,demo)

bench: deps build
	$(call configure,bench,-DCMAKE_BUILD_TYPE=Release -DTEMBRO_BUILD_TESTS=OFF -DTEMBRO_BUILD_BENCH=ON)
	./scripts/bench.sh build/bench $(call scratch,bench)

# The daemon of the bench tree (Release) at full load for SOAK_SECONDS, with
# figures every minute; fails when one of the run's conditions does not hold.
# SOAK_FLAGS go to it before the seconds (e.g. --stall-once 40).
SOAK_SECONDS ?= 3600
SOAK_FLAGS ?=
soak: deps build
	$(call configure,bench,-DCMAKE_BUILD_TYPE=Release -DTEMBRO_BUILD_TESTS=OFF -DTEMBRO_BUILD_BENCH=ON)
	mkdir -p $(call scratch,bench)
	TEMBRO_BENCH_SCRATCH=$(call scratch,bench) build/bench/bin/soak_tembrocomm $(SOAK_FLAGS) $(SOAK_SECONDS)

# The daemon's idle cost under qemu-mipsel, on glibc and on musl: cross-built
# tembrocommds with the bench tree's built-in paths, started by the native
# benchmark through the emulator.
.PHONY: bench-mipsel-idle
# bench_mipsel_daemon(dir, toolchain file)
define bench_mipsel_daemon
	$(CMAKE) -S . -B build/$(1) -DTEMBRO_WERROR=ON $(call paths,bench) -DCMAKE_BUILD_TYPE=Release \
		-DTEMBRO_BUILD_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE=$(2) >build/$(1).configure.log \
		|| { cat build/$(1).configure.log; exit 1; }
	$(CMAKE) --build build/$(1) -j $(JOBS) --target tembrocommd
endef
bench-mipsel-idle: deps build
	$(call configure,bench,-DCMAKE_BUILD_TYPE=Release -DTEMBRO_BUILD_TESTS=OFF -DTEMBRO_BUILD_BENCH=ON)
	$(call bench_mipsel_daemon,bench-mipsel,$(MIPSEL_TOOLCHAIN))
	$(call bench_mipsel_daemon,bench-mipsel-musl,$(MIPSEL_MUSL_TOOLCHAIN))
	./scripts/bench.sh build/bench $(call scratch,bench) build/bench-mipsel build/bench-mipsel-musl

# Built apart from the test configurations: the device's paths, not scratch ones.
package: deps build
	$(CMAKE) -S . -B build/package -DTEMBRO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_INSTALL_PREFIX=/usr -DTEMBRO_BUILD_TESTS=OFF >build/package.configure.log \
		|| { cat build/package.configure.log; exit 1; }
	$(CMAKE) --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB >cpack.log || { cat cpack.log; exit 1; }
	@ls build/package/*.deb

# Fuzz targets: fuzz/NAME builds bin/fuzz_NAME, seeded from fuzz/corpus/NAME.
# Built with clang (libFuzzer, ASan, UBSan) in a tree of their own, only the
# fuzz programs. FUZZ_SECONDS per target; FUZZ_MERGE=1 merges new finds into
# the corpus in the source tree.
FUZZ_TARGETS := frame_reader client_request flag_store plugin_frames fxhost_input
FUZZ_SECONDS ?= 60
fuzz: deps build
	$(CMAKE) -S . -B build/fuzz -DTEMBRO_WERROR=ON $(call paths,fuzz) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTEMBRO_BUILD_TESTS=OFF \
		-DTEMBRO_BUILD_FUZZERS=ON -DTEMBRO_SANITIZE=address$(comma)undefined >build/fuzz.configure.log \
		|| { cat build/fuzz.configure.log; exit 1; }
	$(CMAKE) --build build/fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	./scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
