#!/usr/bin/env bash
# Runs a test program of the Windows build under Wine for ctest: wine-test-run.sh PROGRAM.exe ARGS...
#
# Now and then Wine ends a program before it has started, with a failure status and no output at
# all (seen with many programs starting at once). A test program writes its first lines before
# any test runs, so a failure without a byte of output means that no test ran: such a start is
# made again, at most twice, and said on standard error with Wine's status. Any other outcome,
# a failing test's, is passed on as it is.
set -uo pipefail
here=$(dirname "$0")
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  "$here/wine-run.sh" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    break
  fi
  echo "wine-test-run.sh: $1 ended with status $status before writing anything (start $attempt of 3)" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
