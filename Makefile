# Top-level entry points. Every target first installs what is missing (scripts/install-deps.sh).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps ui configure build run test sanitize bench fuzz clean

all: build

# Package groups the target being made needs besides the base set (see scripts/install-deps.sh);
# `make test` sets them for its whole chain, so the desktop packages are there before configuring.
DEPS_GROUPS ?=

deps:
	@scripts/install-deps.sh $(DEPS_GROUPS)

# The web front end (app/ui): `npm ci` when the lockfile changed, `npm run build` when anything of the
# project changed; otherwise nothing runs. Its dist/ becomes the application's asset table.
UI_DIR = app/ui
UI_SOURCES := $(shell find $(UI_DIR) \( -name node_modules -o -name dist -o -name e2e \) -prune -o -type f -print 2>/dev/null)

$(UI_DIR)/node_modules/.package-lock.json: $(UI_DIR)/package-lock.json | deps
	@cd $(UI_DIR) && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

$(UI_DIR)/dist/index.html: $(UI_DIR)/node_modules/.package-lock.json $(UI_SOURCES)
	@cd $(UI_DIR) && npm run build --silent > /dev/null

ui: $(UI_DIR)/dist/index.html

configure: deps ui
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/halvorin-daemon ]; then \
	  HALVORIN_BPF_PATH=$(abspath $(BUILD))/bpf/halvorin.bpf.o HALVORIN_SSLSNIFF_PATH=$(abspath $(BUILD))/bpf/sslsniff.bpf.o exec $(BUILD)/bin/halvorin-daemon; \
	else echo "halvorin-daemon is not built yet: the build finished without it"; fi

test: DEPS_GROUPS = vm desktop test
# Most suites spend their time waiting (daemons starting, timeouts, qemu, the browser), so ctest runs
# two more of them at once than there are build jobs. The siege cases run after them, by themselves:
# each times its daemon's answers while attackers keep the cores busy, which the other suites' work
# would slow past its bounds. Half as many cases as there are cores run at once, at least two.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
SIEGE_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n < 2 ? 2 : n )))
test: build
	@rc=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) -E '^siege\.' || rc=1; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(SIEGE_JOBS) -R '^siege\.' || rc=1; \
	exit $$rc

# The store, timeline, session, routes, socket, daemon, SIEM, gateway, TLS-capture and forward-proxy suites built with a sanitizer
# (SANITIZE=address: AddressSanitizer + UBSan; SANITIZE=thread: ThreadSanitizer) in their own
# build directory, and run; any report fails the run.
SANITIZE ?= address
SANITIZE_TARGETS = halvorin-daemon test_store test_analyzer test_session test_routes test_routes_daemon test_ipc test_main test_siem test_patterns_first_use test_gateway test_ssl_sniff test_proxy
sanitize: deps ui
	@cmake -S . -B build-sanitize-$(SANITIZE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHV_SANITIZE=$(SANITIZE) > /dev/null
	@cmake --build build-sanitize-$(SANITIZE) -j $(JOBS) --target $(SANITIZE_TARGETS)
	@ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/sanitize/tsan.supp \
	  ctest --test-dir build-sanitize-$(SANITIZE) -L sanitize --output-on-failure -j $(JOBS)

bench: deps ui
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON > /dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

fuzz: ui
	@scripts/install-deps.sh fuzz
	@scripts/fuzz.sh

clean:
	rm -rf $(BUILD) build-bench build-fuzz build-sanitize-*
