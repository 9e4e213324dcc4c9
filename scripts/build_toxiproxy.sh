#!/usr/bin/env bash
# Builds the pinned TCP fault proxy (toxiproxy's server, the version in
# tools/faultproxy/go.mod) into the git-ignored cache with the machine's `go`,
# from the Go module proxy. Every module it is built from is checked against
# the hashes in tools/faultproxy/go.sum (-mod=readonly: nothing unpinned is
# added); the downloaded modules stay in .cache/go.
#
#   scripts/build_toxiproxy.sh OUT    OUT: the binary to make
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: build_toxiproxy.sh OUT}
# Go's own installer puts it in /usr/local/go, which PATH may lack.
command -v go >/dev/null || PATH=$PATH:/usr/local/go/bin
command -v go >/dev/null || { echo "error: the fault proxy needs Go (1.23 or newer) on PATH" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
cd "$here/tools/faultproxy"
# GOSUMDB=off: go.sum is the one list of hashes trusted; GOTOOLCHAIN=local:
# never fetch another Go.
GOFLAGS=-mod=readonly GOSUMDB=off GOTOOLCHAIN=local \
  GOMODCACHE="$here/.cache/go/mod" GOPATH="$here/.cache/go/path" \
  go build -trimpath -o "$out.tmp" github.com/Shopify/toxiproxy/v2/cmd/server
mv "$out.tmp" "$out"
"$out" -version >/dev/null
