# Entry points: `make test` installs what is missing, builds everything and runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors where CI is set, and wherever WERROR is (.ci/run sets it, so that a run
# on a clean clone is as strict whether or not its environment names CI).
WERROR_FLAGS :=
ifneq ($(CI)$(WERROR),)
  WERROR_FLAGS := -DZYV_WERROR=ON
endif
CMAKE_FLAGS += $(WERROR_FLAGS)
# A compiler cache, when one is installed, makes rebuilds and extra build folders cheap.
CCACHE_FLAGS :=
ifneq ($(shell command -v ccache 2>/dev/null),)
  CCACHE_FLAGS := -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif
CMAKE_FLAGS += $(CCACHE_FLAGS)

.PHONY: all deps configure build test demo demo-varo run bench asan tsan fuzz install package format format-check clean sweep

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) -j $(JOBS) --target all_qmllint

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The whole system on this machine against a demo catalogue: the service installed into a
# temporary machine folder, the window offscreen (screenshots), installs over HTTP on loopback.
# PEER=1 also seeds the model from a second data root through zyv-varo.
# An account that cannot write the build tree (CI's unprivileged run) gets the demo of the tree
# as it was built.
DEMO_NEEDS := $(shell { [ ! -e $(BUILD) ] || [ -w $(BUILD) ]; } && echo build)
demo: $(DEMO_NEEDS)
	bash scripts/demo.sh $(BUILD)

# The same on the display; everything stops when the window is closed.
run: build
	bash scripts/demo.sh --display $(BUILD)

# The peer transfer end to end on loopback: seed a unit, fetch it, compare.
demo-varo: build
	bash scripts/demo-varo.sh $(BUILD)

# The crash-point sweep at its full count: the install, the data-root move and the service's
# update cycle each killed at N seeded random moments and run again (CI runs 20 each).
# SEED=S replays a sweep whose seed a failure printed.
N ?= 200
SWEEP_SEED := $(if $(SEED),--seed=$(SEED))
sweep: build
	cd $(BUILD) && ZYV_TEST_BIN_DIR=$(abspath $(BUILD)) ./tests/core/sweep/zyv_crash_sweep --runs=$(N) $(SWEEP_SEED)

# Address and undefined-behaviour sanitizers over the same tests, in their own build folder.
# An undefined-behaviour report ends the process that made it (the checks recover by default,
# which would print the report and let the test pass); the tests and every program they start
# inherit the setting.
asan:
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DZYV_SANITIZE=address,undefined"

# ThreadSanitizer over the threaded modules' tests (the peer program, downloads, the service,
# the API, the desktop and the core state), in their own build folder. Every test and each
# program it starts writes its reports into $(TSAN_BUILD)/tsan-reports (TSAN_OPTIONS, set per
# test by cmake/ZyvHelpers.cmake), so a race in a child fails the run as well; the races outside
# our code that are suppressed are listed, with their reasons, in tests/sanitizers/tsan.supp.
TSAN_BUILD ?= build-tsan
TSAN_LABELS ?= ^(p2p|download|service|api|desktop|state)$$
tsan:
	$(MAKE) build BUILD=$(TSAN_BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS) -DZYV_SANITIZE=thread"
	bash tests/sanitizers/tsan-run.sh $(TSAN_BUILD) '$(TSAN_LABELS)' $(JOBS)

# libFuzzer targets, built with clang-16 in their own folder (only they and what they link):
# the peer record reader, the JSON readers of outside input (catalogue, settings, socket line,
# status files) and the bridge's decoder and entry points, each run FUZZ_SECONDS, all at once.
# A crash, a sanitizer report or a leak fails. libstdc++ 12 offers std::expected only when
# __cpp_concepts says 202002, which clang 16 implements without announcing it; Asio 1.22 looks
# for clang's coroutines in <experimental/coroutine>, which libstdc++ lacks (the standard ones
# are there).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 $(CCACHE_FLAGS) \
	  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -Wno-builtin-macro-redefined -Wno-macro-redefined -fno-sanitize-recover=undefined" \
	  -DBUILD_TESTING=OFF -DZYV_FUZZ=ON -DZYV_SANITIZE=fuzzer-no-link,address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every deliverable under PREFIX (programs in bin/, the service files in lib/zyv/, the
# library and its header, the systemd unit, the desktop entry and icon), below DESTDIR when
# given: `make install PREFIX=/opt/zyv`, `make install DESTDIR=/tmp/stage PREFIX=/usr`.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the same (prefix /usr): $(BUILD)/zyv_<version>_<arch>.deb.
package: build
	cmake --build $(BUILD) --target package

# clang-format over every tracked C++ file: check (CI) or rewrite.
format-check: deps
	bash scripts/check-format.sh

format: deps
	bash scripts/check-format.sh --fix

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan $(TSAN_BUILD) $(FUZZ_BUILD)
