#!/usr/bin/env bash
# The format gate: every C++ file of the project must be as clang-format 14 (the version the set-up
# installs) writes it with the repository's .clang-format, except the files named in
# scripts/format_exempt.txt. That list holds files that were unformatted when the gate began; it
# only shrinks: format a listed file when you change it, and take it off the list.
# usage: scripts/check_format.sh [--fix]   (--fix formats every file that is not exempt)
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1 &&
    "$candidate" --version | grep -q 'version 14\.'; then
    formatter=$candidate
    break
  fi
done
if [[ -z "$formatter" ]]; then
  echo "format: clang-format 14 not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

# The project's own C++ files: tracked ones in a git checkout, else every one outside build
# folders and installed npm packages.
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' '*.cpp' '*.hpp' '*.mm'
  else
    find . \( -path ./build -o -name node_modules -o -name .git \) -prune -o -type f \
      \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.mm' \) \
      -print | sed 's|^\./||'
  fi
}

declare -A exempt=()
while read -r line; do
  line=${line%%#*}
  line=${line//[[:space:]]/}
  [[ -n "$line" ]] && exempt[$line]=1
done <scripts/format_exempt.txt

checked=()
exempted=()
while read -r file; do
  [[ -f "$file" ]] || continue
  if [[ -n "${exempt[$file]:-}" ]]; then exempted+=("$file"); else checked+=("$file"); fi
done < <(list_sources | sort)

# The files among "$@" that clang-format would change: one formatter run for all of them (a run
# per file spends most of its time starting), its reports read for the file names.
differing() {
  (($# > 0)) || return 0
  { "$formatter" --dry-run -Werror "$@" 2>&1 >/dev/null || true; } |
    sed -nE 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' | sort -u
}

if [[ "${1:-}" == "--fix" ]]; then
  ((${#checked[@]} == 0)) || "$formatter" -i "${checked[@]}"
fi
mapfile -t unformatted < <(differing "${checked[@]}")
mapfile -t still_unformatted < <(differing "${exempted[@]}")
now_formatted=()
for file in "${exempted[@]}"; do
  [[ " ${still_unformatted[*]} " == *" $file "* ]] || now_formatted+=("$file")
done

if ((${#now_formatted[@]} > 0)); then
  echo "format: these exempt files are formatted now; take them off scripts/format_exempt.txt:"
  printf '  %s\n' "${now_formatted[@]}"
fi
if ((${#unformatted[@]} > 0)); then
  echo "format: these files differ from clang-format's output (run $formatter -i on them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: every checked C++ file is formatted"
