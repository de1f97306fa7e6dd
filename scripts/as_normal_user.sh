#!/usr/bin/env bash
# Runs a command as the normal user `nobody` from this checkout, with HOME set to the folder given
# first. Where a folder above the checkout is closed to other users (a clone under /root, say),
# the command runs in a private mount namespace in which that folder is replaced by an open one
# that holds only the checkout, so nothing of this machine's folders changes.
set -euo pipefail
home=$1
shift
top=$PWD

as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups
  env -u BRELVANE_REQUIRE_ROOT_TESTS -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR HOME="$home")

# The highest folder on the way to the checkout that nobody may not pass through, if any.
closed=""
dir=$top
while [[ $dir != / ]]; do
  setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$dir" 2>/dev/null || closed=$dir
  dir=$(dirname "$dir")
done

if [[ -z $closed ]]; then
  exec "${as_nobody[@]}" "$@"
fi
[[ $closed != "$top" ]] || {
  echo "as_normal_user: the checkout $top itself is closed to other users" >&2
  exit 1
}
exec unshare -m sh -c '
  set -e
  closed=$1 top=$2
  shift 2
  keep=$(mktemp -d)
  mount --bind "$top" "$keep"
  mount -t tmpfs -o mode=0755 tmpfs "$closed"
  mkdir -p "$top"
  mount --bind "$keep" "$top"
  cd "$top"
  exec "$@"' sh "$closed" "$top" "${as_nobody[@]}" "$@"
