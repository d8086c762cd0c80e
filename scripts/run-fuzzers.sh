#!/usr/bin/env bash
# run-fuzzers.sh <fuzz build dir> <seconds>: runs each fuzz target for a bounded time.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1; seconds=$2; failed=0
shopt -s nullglob
for exe in "$dir"/fuzz/*_fuzz; do
  name=$(basename "$exe")
  corpus=$(mktemp -d)
  seeds=("$root/fuzz/corpus/$name")
  [[ -d "${seeds[0]}" ]] || seeds=()
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"$corpus.log" 2>&1; then
    echo "fuzz: $name found a failure:"; tail -50 "$corpus.log"; failed=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $failed
