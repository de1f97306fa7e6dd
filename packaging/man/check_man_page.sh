#!/bin/sh
# The manual page as man shows it names every option and variable that the program's --help
# lists, and has the parts --help does not give.
# usage: check_man_page.sh <brelvane> <brelvane.1>
set -eu
program=$1
page_file=$2
page=$(LANG=C.UTF-8 MANWIDTH=200 man -l -P cat "$page_file" | sed 's/.\x08//g; s/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g')
names=$("$program" --help | sed -nE 's/^  ([^ ]([^ ]| [^ ])*).*/\1/p' | sed 's/, /\n/g')
[ -n "$names" ] || { echo "no option found in --help"; exit 1; }
status=0
for name in $names SYNOPSIS OPTIONS 'EXIT STATUS' ENVIRONMENT FILES page-token journal \
    'Report problems to:' Copyright; do
  if ! printf '%s\n' "$page" | grep -qF -- "$name"; then
    echo "the manual page lacks \"$name\""
    status=1
  fi
done
[ $status -eq 0 ] && echo "the manual page names all of: $(echo $names)"
exit $status
