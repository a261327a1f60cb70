#!/usr/bin/env bash
# Installs the third-party protocol peers the interop tests and the demo use, from their lock files.
# An installation made from the same lock file is kept: `npm ci` runs again only when the lock file
# changed (or node_modules is gone), since it deletes and downloads everything each time.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/interop/peers; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp=$dir/node_modules/.installed-from-lock.sha256
    lock_sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ]; then
      echo "$dir: node_modules is up to date with package-lock.json"
      continue
    fi
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$lock_sum" >"$stamp"
  fi
done
