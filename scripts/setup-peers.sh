#!/usr/bin/env bash
# Installs the third-party protocol peers the interop tests and the demo use, from their lock files.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/interop/peers; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
