#!/usr/bin/env bash
# Fetches the pinned DuckDB 1.4.4 headers and shared library from the npm
# registry, checks both tarballs against known hashes and unpacks only what
# the build uses into DEST (default .cache/duckdb-1.4.4):
#   DEST/include/duckdb.hpp ...   from duckdb@1.4.4 (package/src/duckdb/src/include)
#   DEST/lib/libduckdb.so          from @duckdb/node-bindings-linux-x64@1.4.4-r.4
# Both are DuckDB source id 6ddac802ff. A hash mismatch stops with an error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/.cache/duckdb-1.4.4}

headers_pkg=duckdb@1.4.4
headers_tgz=duckdb-1.4.4.tgz
headers_sha=5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed
lib_pkg=@duckdb/node-bindings-linux-x64@1.4.4-r.4
lib_tgz=duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz
lib_sha=732fac4dc6b8f198870b9c4bb6ddf13544466daca00ad28ba2f1d80de5d7aa4b

if [ -f "$dest/.verified" ]; then
  exit 0
fi
command -v npm >/dev/null || { echo "error: npm is needed to fetch DuckDB" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetching $headers_pkg and $lib_pkg ..." >&2
(cd "$work" && npm pack --silent "$headers_pkg" "$lib_pkg" >/dev/null)

check() {
  local file=$1 want=$2 got
  got=$(sha256sum "$work/$file" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "error: sha256 mismatch for $file: expected $want, got $got" >&2
    exit 1
  fi
}
check "$headers_tgz" "$headers_sha"
check "$lib_tgz" "$lib_sha"

rm -rf "$dest.partial"
mkdir -p "$dest.partial/include" "$dest.partial/lib"
tar -xzf "$work/$headers_tgz" -C "$work" package/src/duckdb/src/include
cp -r "$work/package/src/duckdb/src/include/." "$dest.partial/include/"
tar -xzf "$work/$lib_tgz" -C "$work" package/libduckdb.so
cp "$work/package/libduckdb.so" "$dest.partial/lib/libduckdb.so"
printf '%s  %s\n%s  %s\n' "$headers_sha" "$headers_tgz" "$lib_sha" "$lib_tgz" > "$dest.partial/.verified"
rm -rf "$dest"
mv "$dest.partial" "$dest"
echo "DuckDB 1.4.4 ready in $dest" >&2
