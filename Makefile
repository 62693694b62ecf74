# Two commands: `make run ARGS="..."` and `make test`. Both install what is
# missing first, so a fresh Debian 12 machine needs nothing else.
BUILD_DIR ?= build
WINDOWS_BUILD_DIR ?= build-windows
JOBS ?= $(shell nproc)
DIST_DIR ?= dist
# Reproducible builds: the version text's build time, the Windows linker's
# time stamp and every release file's times are the release commit's.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
export SOURCE_DATE_EPOCH

.PHONY: deps build run test windows dist demo bench soak fuzz coverage clean

FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/quoll $(ARGS)

# quoll.exe, cross-built with MinGW-w64. The libraries Debian has no Windows
# package of are built once into a cache outside the checkout (see
# scripts/windows-deps.sh), which prints the folder CMake takes them from.
windows: deps
	deps=$$(scripts/windows-deps.sh) && \
	  cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUOLL_WINDOWS_DEPS="$$deps"
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The release files in dist/ (packaging/make_dist.py), made from the two
# builds above: the Windows zip, the Linux tarball, the Debian package and
# SHA256SUMS.
MAKE_DIST = packaging/make_dist.py $(BUILD_DIR) $(WINDOWS_BUILD_DIR) $(DIST_DIR)
dist: build windows
	$(MAKE_DIST)

# The layer rule first (scripts/check-layers.py: no include or link from a
# layer above); then the whole suite on the Release build; quoll.exe and its
# tests under Wine; the suite again with AddressSanitizer and UndefinedBehaviorSanitizer (quoll
# itself included, under the end-to-end tests); then each fuzz target replays
# its kept crashers and fuzzes for FUZZ_SMOKE_SECONDS.
test: build windows
	scripts/check-layers.py
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE_DIST)
	@# Debian's python3, which python3-pefile is installed for.
	QUOLL_DIST=$(DIST_DIR) QUOLL_BUILD=$(BUILD_DIR) QUOLL_WINDOWS_BUILD=$(WINDOWS_BUILD_DIR) \
	  /usr/bin/python3 -m unittest discover -v -s tests/dist
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUOLL_SANITIZE=ON
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	cd $(BUILD_DIR)-asan && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	@scripts/install-deps.sh clang-14 libclang-rt-14-dev
	tests/fuzz/run.sh $(FUZZ_SMOKE_SECONDS)

demo: build
	scripts/demo.sh $(BUILD_DIR)/quoll

# Speed side by side with OpenSSH's own forwarding; not part of the tests.
bench: build
	bench/setup.sh
	QUOLL=$(BUILD_DIR)/quoll bench/run.sh $(BENCH_ARGS)

# 1,000 tunnels at once, then mixed load for some minutes; fds and RSS watched.
soak: build
	bench/setup.sh
	QUOLL=$(BUILD_DIR)/quoll bench/soak.sh $(SOAK_ARGS)

# Each fuzz target for FUZZ_SECONDS, after replaying the kept crashers.
fuzz:
	@scripts/install-deps.sh clang-14 libclang-rt-14-dev
	tests/fuzz/run.sh $(FUZZ_SECONDS)

# Line and branch coverage of src/ per layer and per file, from the unit and
# end-to-end tests and every committed fuzz input, in an instrumented build
# of its own (scripts/coverage.sh says where the report goes). Not part of
# make test.
coverage: deps
	@scripts/install-deps.sh clang-14 libclang-rt-14-dev llvm-14
	COVERAGE_BUILD_DIR=$(BUILD_DIR)-coverage JOBS=$(JOBS) scripts/coverage.sh

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-coverage $(WINDOWS_BUILD_DIR) $(DIST_DIR)
