#!/usr/bin/env bash
# Sets up, builds and runs every test: the sanitizer run of the unit tests,
# a bounded fuzzing run, then the whole suite (C++ and interface) in the
# release tree (build type Release), whose CTest summary is the last thing printed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
failed=0

bash "$root/scripts/setup.sh" || exit 1
# The suite runs from a plain Release build (-O3), where the optimiser's
# warnings are most numerous; developers' trees are RelWithDebInfo.
bash "$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release || exit 1

echo "== sanitizer and fuzz build (address, undefined; clang) =="
# One tree for both, so the libraries are compiled once; what the fuzzers
# reach is built at -O1 (libFuzzer's own advice), the rest at -O0. Line tables
# (-g1) are all a sanitizer's report needs.
if bash "$root/scripts/build.sh" sanitize -DCMAKE_BUILD_TYPE=Debug -DLUMIDRA_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -- unit_tests fuzz_targets; then
  echo "== sanitizer run of the unit tests =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$root/build/sanitize" -L unit -j "$jobs" --output-on-failure || failed=1
  echo "== fuzzing =="
  bash "$root/scripts/run-fuzzers.sh" "$root/build/sanitize" "${LUMIDRA_FUZZ_SECONDS:-60}" || failed=1
else
  failed=1
fi

echo "== full suite =="
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure --no-label-summary || failed=1
exit $failed
