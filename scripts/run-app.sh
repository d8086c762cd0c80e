#!/usr/bin/env bash
# Sets up, builds and starts Lumidra.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=RelWithDebInfo -- lumidra >/dev/null
exec "$root/build/release/src/app/lumidra" "$@"
