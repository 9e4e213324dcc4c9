#!/usr/bin/env bash
# Stops a fault proxy started by scripts/proxy_start.sh and removes its folder.
#   scripts/proxy_stop.sh <folder printed by proxy_start.sh as ORVANE_PROXY_DIR>
# Stopped by the pid it saved, and only while that pid is still the server
# started there with that port (a pid may be reused once the server is gone).
# Safe to call twice, or on a server that is already down.
set -euo pipefail
dir=${1:?usage: proxy_stop.sh <ORVANE_PROXY_DIR>}
[ -d "$dir" ] || exit 0
[ -f "$dir/port" ] || { echo "error: $dir is not a folder of proxy_start.sh" >&2; exit 1; }
dir=$(cd "$dir" && pwd)
port=$(cat "$dir/port")

ours() {  # the pid still runs the proxy with this folder as its working folder and this port
  [ "$(readlink "/proc/$1/cwd" 2>/dev/null)" = "$dir" ] &&
    tr "\\0" " " 2>/dev/null <"/proc/$1/cmdline" | grep -qF -- "-port $port"
}

if [ -f "$dir/pid" ]; then
  pid=$(cat "$dir/pid")
  if ours "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      ours "$pid" || break
      sleep 0.1
    done
    ! ours "$pid" || kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
fi
rm -rf "$dir"
