#!/usr/bin/env bash
# Checks that a program defines and exports each named function in its dynamic symbol table, so
# the libraries it loads call the program's own (the loader looks in the program first).
# Usage: check_exports.sh PROGRAM SYMBOL...
set -euo pipefail

program=$1
shift
symbols=$(readelf -W --dyn-syms "$program")
failed=0
for symbol in "$@"; do
  # Num: Value Size Type Bind Vis Ndx Name: a defined (Ndx not UND), global, default-visible function.
  if awk -v name="$symbol" '$8 == name && $4 == "FUNC" && $5 == "GLOBAL" && $6 == "DEFAULT" &&
                            $7 != "UND" { found = 1 } END { exit !found }' <<<"$symbols"; then
    echo "$(basename "$program"): exports $symbol"
  else
    echo "$(basename "$program"): does not export its own $symbol"
    failed=1
  fi
done
exit $failed
