# The two everyday commands:
#   make run    builds and starts the program (headless when no display is present); it
#               installs only what the program needs (scripts/setup.sh)
#   make test   installs what is missing for the tests too (scripts/setup.sh --test), builds
#               everything and runs every test
# and `make package` builds the self-contained install archive (scripts/package.sh).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# A batch of sources compiles in up to about 2.5 GB: no more compilers at once than the memory
# holds (a 2-core machine with 7 GB runs two, an 8-core one with 16 GB six).
BUILD_JOBS ?= $(shell m=$$(awk '/^MemTotal:/ {print int($$2 / 2500000)}' /proc/meminfo); [ "$$m" -ge 1 ] 2>/dev/null || m=1; [ $$m -lt $(JOBS) ] && echo $$m || echo $(JOBS))
# The tests mostly wait (on servers, browsers and the programs they start): on a machine of
# fewer than four cores, twice as many tests as cores keep them busy (on 2 cores the suite
# took 11.5 minutes instead of 16); from four cores on, one test per core.
TEST_JOBS ?= $(shell j=$(JOBS); [ $$j -lt 4 ] && j=$$((j * 2)); echo $$j)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

# What `make run` builds: the program and the programs it starts, no tests.
RUN_TARGETS := quarnel quarnel-netguard quarnel-launcher quarnel-cli

.PHONY: setup setup-test configure configure-run build build-run test run package clean

# What the program needs to build and run.
setup:
	bash scripts/setup.sh

# Beside it what only the tests, benchmarks and fuzzers need.
setup-test:
	bash scripts/setup.sh --test

# The tests are configured (GoogleTest is then required) only for `make test`.
configure: setup-test
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_BUILD_TESTS=ON -DQUARNEL_TEST_SWITCHES=ON >/dev/null

configure-run: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_TEST_SWITCHES=OFF >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

build-run: configure-run
	cmake --build $(BUILD_DIR) -j $(BUILD_JOBS) --target $(RUN_TARGETS)

run: build-run
	$(BUILD_DIR)/src/app/quarnel $(if $(DISPLAY),,--headless) $(ARGS)

# The self-contained install archive quarnel-<version>-linux-amd64.tar.gz in the build folder.
package: build-run
	bash scripts/package.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
