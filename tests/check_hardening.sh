#!/usr/bin/env bash
# Checks built programs for the hardening of cmake/brelvane.cmake, from their ELF headers:
# position-independent (type DYN), read-only relocations (GNU_RELRO) bound at start (BIND_NOW),
# a stack protector (__stack_chk_fail) and, when the first argument is 1, fortified calls (a
# *_chk function of the C library).
# Usage: check_hardening.sh FORTIFIED PROGRAM...
set -euo pipefail

fortified=$1
shift
failed=0
for program in "$@"; do
  name=$(basename "$program")
  header=$(readelf -hW "$program")
  segments=$(readelf -lW "$program")
  dynamic=$(readelf -dW "$program")
  symbols=$(readelf -W --dyn-syms "$program")
  problems=()
  grep -qE 'Type: +DYN' <<<"$header" || problems+=("not position-independent (type is not DYN)")
  grep -q 'GNU_RELRO' <<<"$segments" || problems+=("no read-only relocations (GNU_RELRO)")
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    problems+=("not bound at start (BIND_NOW)")
  grep -q '__stack_chk_fail' <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
  if [[ $fortified == 1 ]]; then
    grep -qE ' __[a-z0-9_]+_chk(@| |$)' <<<"$symbols" || problems+=("no fortified calls (*_chk)")
  fi
  if ((${#problems[@]})); then
    for problem in "${problems[@]}"; do echo "$name: $problem"; done
    failed=1
  else
    echo "$name: hardened$([[ $fortified == 1 ]] && echo ', fortified')"
  fi
done
exit $failed
