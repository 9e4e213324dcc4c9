#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter: python3.13 on PATH if it
# runs, else pyenv's 3.13 build (pyenv's shim refuses to run an inactive
# version, so the versions folder is tried directly).
set -euo pipefail
candidates=(python3.13)
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root)
  candidates+=("$root"/versions/3.13*/bin/python3.13)
fi
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
for py in "${candidates[@]}"; do
  if "$py" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
    "$py" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
echo "error: no CPython 3.13 found (tried: ${candidates[*]})" >&2
exit 1
