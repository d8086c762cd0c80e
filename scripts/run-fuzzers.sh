#!/usr/bin/env bash
# run-fuzzers.sh <fuzz build dir> <seconds>: runs every fuzz target for a
# bounded time, as many at once as there are cores.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1; seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob

run_one() {
  local exe=$1 name corpus seeds=()
  name=$(basename "$exe")
  corpus="$work/$name"
  mkdir -p "$corpus"
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ran ${seconds}s without a finding"
  else
    echo "fuzz: $name found a failure:"; tail -50 "$work/$name.log"; touch "$work/failed"
  fi
}

targets=("$dir"/fuzz/*_fuzz)
# The whole run is held to about two minutes of wall time on a small machine
# (never under 10 s a target), so a two-core CI run keeps its time limit.
if ((${#targets[@]} > 0)); then
  fair=$((120 * $(nproc) / ${#targets[@]}))
  ((fair < 10)) && fair=10
  ((seconds > fair)) && seconds=$fair
fi

for exe in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n; done
  run_one "$exe" &
done
wait
[[ ! -e "$work/failed" ]]
