#!/usr/bin/env bash
# Checks that a program is a console PE32+ x86-64 executable whose imports are all Windows' own
# DLLs (no C++ runtime, libgcc or winpthread DLL to ship beside it): check-imports.sh PROGRAM.exe
set -euo pipefail
exe=${1:?usage: check-imports.sh PROGRAM.exe}

kind=$(file -b "$exe")
case "$kind" in
  "PE32+ executable (console) x86-64"*) ;;
  *) echo "$exe is not a console PE32+ x86-64 program: $kind" >&2; exit 1 ;;
esac

# The DLLs every Windows since 7 has in its system folder.
system_dlls='^(kernel32|advapi32|ws2_32|mswsock|crypt32|ncrypt|bcrypt|user32|shell32|msvcrt|ole32|iphlpapi|secur32|userenv|shlwapi)\.dll$'
foreign=()
while read -r dll; do
  if ! printf '%s\n' "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls"; then
    foreign+=("$dll")
  fi
done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
if [ ${#foreign[@]} -gt 0 ]; then
  echo "$exe needs DLLs that are not part of Windows: ${foreign[*]}" >&2
  exit 1
fi
