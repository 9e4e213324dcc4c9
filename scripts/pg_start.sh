#!/usr/bin/env bash
# Starts a throw-away PostgreSQL 15 for DuckLake catalogs: a fresh cluster in
# its own folder, listening on 127.0.0.1 only, on a free port, no Unix socket.
# Run as root it runs the server as the `postgres` user (PostgreSQL refuses
# root); run as anyone else it runs as that user.
#
#   scripts/pg_start.sh [PARENT]   PARENT defaults to <repo>/.pg (git-ignored)
#   scripts/pg_start.sh --again DIR  starts a cluster stopped with
#                                    `pg_stop.sh --keep DIR` on its old port
#
# Prints `ORVANE_PG_DIR=<folder>` and `ORVANE_PG_PORT=<port>` on stdout (eval-able); stop
# with scripts/pg_stop.sh <folder>. The superuser `postgres` connects without a
# password; the role `lake_writer` with password `lake-secret` must give it
# (scram), for the checks that a password never lands in stored state.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=/usr/lib/postgresql/15/bin
parent=${1:-$here/.pg}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start() {  # start DIR: the cluster's own settings name the port
  as_server "$bin/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 30 start >/dev/null 2>&1
}

if [ "$parent" = --again ]; then
  dir=${2:?usage: pg_start.sh --again DIR}
  # Already running is fine: the caller wants it up.
  as_server "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 || start "$dir" || { echo "error: PostgreSQL did not start again; see $dir/server.log" >&2; exit 1; }
  echo "ORVANE_PG_DIR=$dir"
  echo "ORVANE_PG_PORT=$(cat "$dir/port")"
  exit 0
fi

mkdir -p "$parent"
dir=$(mktemp -d "$parent/run.XXXXXX")
chmod 755 "$parent" "$dir"
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$dir"
  # The clone may sit where `postgres` cannot enter: use a fresh folder of its own.
  if ! runuser -u postgres -- test -w "$dir"; then
    rmdir "$dir"
    dir=$(mktemp -d /tmp/orvane-pg.XXXXXX)
    chmod 755 "$dir"
    chown postgres: "$dir"
  fi
fi

as_server "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync -E UTF8 >"$dir/initdb.log" 2>&1 \
  || { cat "$dir/initdb.log" >&2; exit 1; }
{
  echo "host all lake_writer 127.0.0.1/32 scram-sha-256"
  echo "host all all 127.0.0.1/32 trust"
} | as_server tee "$dir/data/pg_hba.conf" >/dev/null

# A port nobody answers on; a race with another process just means one more try.
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 40000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    continue
  fi
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $port"
    echo "unix_socket_directories = ''"
    echo "max_connections = 200"
    # Throw-away clusters: durability against power loss buys nothing here.
    echo "fsync = off"
  } | as_server tee "$dir/data/postgresql.auto.conf" >/dev/null
  if start "$dir"; then
    echo "$port" | as_server tee "$dir/port" >/dev/null
    "$bin/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
      -c "CREATE ROLE lake_writer LOGIN SUPERUSER PASSWORD 'lake-secret'" >/dev/null
    echo "ORVANE_PG_DIR=$dir"
    echo "ORVANE_PG_PORT=$port"
    exit 0
  fi
done
echo "error: PostgreSQL did not start; see $dir/server.log" >&2
cat "$dir/server.log" >&2 2>/dev/null || true
exit 1
