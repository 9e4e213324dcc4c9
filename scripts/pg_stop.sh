#!/usr/bin/env bash
# Stops a PostgreSQL started by scripts/pg_start.sh and removes its folder.
#   scripts/pg_stop.sh <folder printed by pg_start.sh as ORVANE_PG_DIR>
#   scripts/pg_stop.sh --keep <folder>   stops only; pg_start.sh --again restarts it
# Safe to call twice, or on a server that is already down.
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
keep=0
if [ "${1:-}" = --keep ]; then keep=1; shift; fi
dir=${1:?usage: pg_stop.sh [--keep] <ORVANE_PG_DIR>}
[ -d "$dir" ] || exit 0
[ -f "$dir/data/PG_VERSION" ] || { echo "error: $dir is not a folder of pg_start.sh" >&2; exit 1; }
as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [ -f "$dir/data/postmaster.pid" ]; then
  as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
fi
[ "$keep" -eq 1 ] || rm -rf "$dir"
