#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp) with clang, AddressSanitizer and UBSan in
# build-fuzz and runs each for FUZZ_SECONDS (default 60). A crash leaves its input in
# build-fuzz/artifacts/ and makes the script fail after all targets have run.
#
# clang 14 (the Debian 12 default) cannot compile libstdc++ 12's <expected>; clang 19 can:
# packages clang-19 and libclang-rt-19-dev. FUZZ_CC / FUZZ_CXX choose another compiler.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
cc=${FUZZ_CC:-clang-19}
cxx=${FUZZ_CXX:-clang++-19}

if ! command -v "$cxx" > /dev/null 2>&1 || ! command -v "$cc" > /dev/null 2>&1; then
  echo "fuzzing needs $cxx with libFuzzer (Debian 12: apt-get install clang-19 libclang-rt-19-dev)" >&2
  exit 1
fi

# Every library is instrumented for coverage and the sanitizers; only the fuzz executables
# link libFuzzer's main (fuzz/CMakeLists.txt adds -fsanitize=fuzzer to them).
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DHV_BUILD_TESTS=OFF -DHV_BUILD_BENCH=OFF -DHV_BUILD_FUZZ=ON > /dev/null
cmake --build "$build" --target hv_fuzz -j "$jobs"

# Stack traces need a symbolizer given by its real path.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
sym=""
if [ -n "$symbolizer" ]; then
  sym=":external_symbolizer_path=$(readlink -f "$symbolizer")"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1$sym}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1$sym}

status=0
found=0
shopt -s nullglob
for exe in "$build"/fuzz/fuzz_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  name=$(basename "$exe")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  echo "== $name (${seconds}s)"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -print_funcs=0 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus"; then
    echo "$name found a fault; input in $build/artifacts/" >&2
    status=1
  fi
done
if [ $found -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
exit $status
