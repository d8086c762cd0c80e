#!/usr/bin/env bash
# build.sh <tree> [cmake options...] -- [targets...]
# Configures (once) and builds one build tree under build/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=$1; shift
opts=(); targets=()
while (($#)); do
  if [[ $1 == -- ]]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
dir="$root/build/$tree"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "${opts[@]}" >/dev/null
else
  cmake "$dir" "${opts[@]}" >/dev/null
fi
if ((${#targets[@]})); then
  cmake --build "$dir" -- "${targets[@]}"
else
  cmake --build "$dir"
fi
