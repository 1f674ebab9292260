# Top-level entry points. Every target first installs what is missing (scripts/install-deps.sh).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/halvorin-daemon ]; then \
	  HALVORIN_BPF_PATH=$(abspath $(BUILD))/bpf/halvorin.bpf.o exec $(BUILD)/bin/halvorin-daemon; \
	else echo "halvorin-daemon is not built yet: the build finished without it"; fi

test: build
	@scripts/install-deps.sh vm
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=ON > /dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

fuzz:
	@scripts/install-deps.sh fuzz
	@scripts/fuzz.sh

clean:
	rm -rf $(BUILD) build-bench build-fuzz
