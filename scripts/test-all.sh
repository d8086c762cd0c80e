#!/usr/bin/env bash
# Sets up, builds and runs every test: the sanitizer run of the unit tests,
# a bounded fuzzing run, then the whole suite (C++ and interface) in the
# release tree (build type Release). Its CTest summary comes last but for one
# line of the time each phase took.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
failed=0

# Each phase's time, printed as it ends and once more all together at the end.
times=()
phase_start=$SECONDS
phase_done() {
  local took=$((SECONDS - phase_start))
  times+=("$1 $((took / 60))m$((took % 60))s")
  echo "== $1 took $((took / 60))m$((took % 60))s =="
  phase_start=$SECONDS
}
summary() {
  local joined=""
  ((${#times[@]})) && joined=$(printf '%s, ' "${times[@]}")
  echo "== phase times (${jobs} cores): ${joined}total $((SECONDS / 60))m$((SECONDS % 60))s =="
}
trap summary EXIT

bash "$root/scripts/setup.sh" || exit 1
phase_done "set-up"
# The suite runs from a plain Release build (-O3), where the optimiser's
# warnings are most numerous; developers' trees are RelWithDebInfo. Both
# trees here are built from scratch, where precompiled headers pay.
bash "$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release -DLUMIDRA_PCH=ON || exit 1
phase_done "release build"

echo "== sanitizer and fuzz build (address, undefined; clang) =="
# One tree for both, so the libraries are compiled once; what the fuzzers
# reach is built at -O1 (libFuzzer's own advice), the rest at -O0. Line tables
# (-g1) are all a sanitizer's report needs.
if bash "$root/scripts/build.sh" sanitize -DCMAKE_BUILD_TYPE=Debug -DLUMIDRA_FUZZ=ON -DLUMIDRA_PCH=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -- unit_tests fuzz_targets; then
  phase_done "sanitizer build"
  echo "== sanitizer run of the unit tests =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$root/build/sanitize" -L unit -j "$jobs" --output-on-failure || failed=1
  phase_done "sanitizer tests"
  echo "== fuzzing =="
  bash "$root/scripts/run-fuzzers.sh" "$root/build/sanitize" "${LUMIDRA_FUZZ_SECONDS:-60}" || failed=1
  phase_done "fuzzing"
else
  phase_done "sanitizer build (failed)"
  failed=1
fi

echo "== full suite =="
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure --no-label-summary || failed=1
phase_done "suite"
exit $failed
