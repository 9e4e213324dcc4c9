#!/usr/bin/env bash
# Starts a private TCP fault proxy (toxiproxy's server, built by
# scripts/build_toxiproxy.sh) in a fresh folder of its own, its API on
# 127.0.0.1 on a free port. It holds no proxies until a caller makes them
# through the API (scripts/fault_proxy.py), each listening on loopback only.
#
#   scripts/proxy_start.sh [PARENT]   PARENT defaults to <repo>/.proxy (git-ignored)
#
# Prints eval-able ORVANE_PROXY_DIR=<folder> and ORVANE_PROXY_PORT=<API port>;
# stop with scripts/proxy_stop.sh <folder>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
server=${ORVANE_TOXIPROXY:-$here/.cache/toxiproxy-2.12.0/toxiproxy-server}
[ -x "$server" ] || { echo "error: $server is missing: make setup builds it" >&2; exit 1; }
parent=${1:-$here/.proxy}
mkdir -p "$parent"
dir=$(mktemp -d "$parent/run.XXXXXX")
chmod 700 "$dir"

ready() {  # the API answers
  curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$1/version"
}

# A port nobody answers on; a race with another process just means one more try.
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    continue
  fi
  # -proxy-metrics: the bytes each link carried, for tests that cut at a byte.
  (cd "$dir" && exec setsid "$server" -host 127.0.0.1 -port "$port" -proxy-metrics </dev/null \
     >>"$dir/server.log" 2>&1) &
  echo $! >"$dir/pid"
  echo "$port" >"$dir/port"
  for _ in $(seq 1 100); do
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    if ready "$port"; then
      echo "ORVANE_PROXY_DIR=$dir"
      echo "ORVANE_PROXY_PORT=$port"
      exit 0
    fi
    sleep 0.1
  done
  pid=$(cat "$dir/pid")
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
echo "error: the fault proxy did not start; see $dir/server.log" >&2
tail -n 20 "$dir/server.log" >&2 2>/dev/null || true
exit 1
