#!/usr/bin/env bash
# Prints the project's version: the one of project(velmora-agent VERSION ...) in CMakeLists.txt,
# where it stands once. Fails when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(velmora-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "No version in CMakeLists.txt's project(velmora-agent VERSION ...)" >&2
  exit 1
fi
echo "$version"
