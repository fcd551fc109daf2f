# Entry points: `make test` installs what is missing, builds everything and runs the tests.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
  CMAKE_FLAGS += -DZYV_WERROR=ON
endif
# A compiler cache, when one is installed, makes rebuilds and extra build folders cheap.
ifneq ($(shell command -v ccache 2>/dev/null),)
  CMAKE_FLAGS += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

.PHONY: all deps configure build test demo demo-varo run bench asan install package format format-check clean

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

# Address and undefined-behaviour sanitizers over the same tests, in their own build folder.
# An undefined-behaviour report ends the process that made it (the checks recover by default,
# which would print the report and let the test pass); the tests and every program they start
# inherit the setting.
asan:
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) test BUILD=build-asan CMAKE_FLAGS="$(CMAKE_FLAGS) -DZYV_SANITIZE=address,undefined"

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
	rm -rf $(BUILD) build-asan
