# The two everyday commands:
#   make run    builds and starts the program (headless when no display is present)
#   make test   installs what is missing, builds everything and runs every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

# What `make run` builds: the program and the programs it starts, no tests.
RUN_TARGETS := quarnel quarnel-netguard quarnel-launcher quarnel-cli

.PHONY: setup configure build build-run test run clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

build-run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
	$(BUILD_DIR)/src/app/quarnel $(if $(DISPLAY),,--headless) $(ARGS)

clean:
	rm -rf $(BUILD_DIR)
