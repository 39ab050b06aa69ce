# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build quiet-build run test clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The same build with its progress kept in $(BUILD_DIR)/*.log: only a
# failure shows, with its error lines.
quiet-build: deps
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(BUILD_DIR)/configure.log 2>&1 \
	  || { grep -E -A5 'CMake Error' $(BUILD_DIR)/configure.log || cat $(BUILD_DIR)/configure.log; exit 1; }
	@cmake --build $(BUILD_DIR) -j $(JOBS) >$(BUILD_DIR)/build.log 2>&1 \
	  || { grep -E -A5 'error|Error [0-9]' $(BUILD_DIR)/build.log || cat $(BUILD_DIR)/build.log; exit 1; }

# Runs the service in the foreground, as the service manager would start it,
# with its log mirrored to the console (what LOG_LEVEL lets through: warnings
# and errors by default); once the page listens it prints the page's
# address, the data folder and how to stop it, and Ctrl+C stops it.
run: quiet-build
	@BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE=1 $(BUILD_DIR)/bin/BrenmoorService

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	@rm -rf $(BUILD_DIR)
