#!/usr/bin/env bash
# Installs the build tree into a scratch prefix for the install tests, and
# checks that the install leaves the build tree as it was: every file the
# install fills in for its prefix goes to the prefix, none into the tree.
# install-tree.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1 prefix=$2
rm -rf "$prefix"

# Name, size, time of change and inode of each file of the tree, but for
# what tests write while this runs (Testing/, test-scratch/, tests/) and
# CMake's own record of what it installed (install_manifest*.txt).
snapshot() {
  find "$build" \( -path "$build/Testing" -o -path "$build/test-scratch" -o -path "$build/tests" \) -prune -o \
    \( -type f -o -type l \) ! -name 'install_manifest*.txt' -printf '%P %s %C@ %i\n' | sort
}
before=$(snapshot)
cmake --install "$build" --prefix "$prefix" >/dev/null
after=$(snapshot)
if [ "$before" != "$after" ]; then
  echo "FAIL: cmake --install changed the build tree:" >&2
  diff <(echo "$before") <(echo "$after") | sed -n 's/^[<>] \([^ ]*\) .*/  \1/p' | sort -u >&2
  exit 1
fi
echo "installed into $prefix; the build tree is unchanged"
