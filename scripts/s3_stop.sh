#!/usr/bin/env bash
# Stops an object store started by scripts/s3_start.sh and removes its folder.
#   scripts/s3_stop.sh <folder printed by s3_start.sh as ORVANE_S3_DIR>
#   scripts/s3_stop.sh --keep <folder>   stops only; s3_start.sh --again restarts it
# Stopped by the pid it saved, and only while that pid is still the server
# started there (a pid may be reused once the server is gone). Safe to call
# twice, or on a server that is already down.
set -euo pipefail
keep=0
if [ "${1:-}" = --keep ]; then keep=1; shift; fi
dir=${1:?usage: s3_stop.sh [--keep] <ORVANE_S3_DIR>}
[ -d "$dir" ] || exit 0
[ -f "$dir/options" ] || { echo "error: $dir is not a folder of s3_start.sh" >&2; exit 1; }
dir=$(cd "$dir" && pwd)

ours() {  # the pid still runs `weed mini` with this folder's options
  tr "\\0" " " 2>/dev/null <"/proc/$1/cmdline" | grep -qF -- "-options=$dir/options"
}

if [ -f "$dir/pid" ]; then
  pid=$(cat "$dir/pid")
  if ours "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      ours "$pid" || break
      sleep 0.1
    done
    ! ours "$pid" || kill -KILL "$pid" 2>/dev/null || true
    while ours "$pid"; do sleep 0.05; done
  fi
  rm -f "$dir/pid"
fi
[ "$keep" -eq 1 ] || rm -rf "$dir"
