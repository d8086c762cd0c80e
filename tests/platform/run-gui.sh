#!/usr/bin/env bash
# run-gui.sh <program> [args...]: runs a display test under its own X server,
# with HOME and the XDG folders in a fresh temporary folder.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/.local/share" \
       XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config"
exec xvfb-run -a -s "-screen 0 1400x900x24" "$@"
