# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Runs the service in the foreground, as the service manager would start it,
# with its log lines mirrored to the console; Ctrl+C stops it.
run: build
	@BRENMOOR_SERVICE_NAME=BrenmoorService DEV_VERBOSE_CONSOLE=1 $(BUILD_DIR)/bin/BrenmoorService

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	@rm -rf $(BUILD_DIR)
