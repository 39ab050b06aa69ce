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

# The same build with its whole output kept in $(BUILD_DIR)/build.log: the
# terminal shows its progress as a percentage, and a failure only its error
# lines (tools/quiet-build.sh); an interruption says so.
quiet-build: deps
	@mkdir -p $(BUILD_DIR)
	@echo "Configuring the build in $(BUILD_DIR)/ (the first time takes a minute or two)..."
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >$(BUILD_DIR)/configure.log 2>&1 \
	  || { grep -E -A5 'CMake Error' $(BUILD_DIR)/configure.log || cat $(BUILD_DIR)/configure.log; exit 1; }
	@echo "Building into $(BUILD_DIR)/ with $(JOBS) jobs (the first build takes a while; see README.md)."
	@bash tools/quiet-build.sh $(BUILD_DIR)/build.log cmake --build $(BUILD_DIR) -j $(JOBS)

# Runs the service in the foreground, as the service manager would start it.
# It prints its own start lines (pid, data and log folders, the page's
# address, the first-run hint, how to stop it) and its stop lines, whatever
# its output is; its log goes to the log folder's files only (set
# DEV_VERBOSE_CONSOLE=1 to see every line here too). Ctrl+C stops it. The
# shell of the recipe is replaced by the service: a shell left waiting would
# die of the Ctrl+C at once, and make would report an interruption while the
# service was still saving.
run: quiet-build
	@BRENMOOR_SERVICE_NAME=BrenmoorService BRENMOOR_FOREGROUND=1 exec $(BUILD_DIR)/bin/BrenmoorService

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	@rm -rf $(BUILD_DIR)
