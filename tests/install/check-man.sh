#!/usr/bin/env bash
# Lints every man page with mandoc; any warning fails:
# check-man.sh MAN_DIR
# Exit 77 (skipped) where mandoc is not installed.
set -euo pipefail
dir=$1
if ! command -v mandoc >/dev/null; then
  echo "mandoc not installed: man pages not checked"
  exit 77
fi
pages=("$dir"/*.[1-8])
[ ${#pages[@]} -ge 5 ] || { echo "FAIL: expected five man pages in $dir" >&2; exit 1; }
mandoc -T lint -W warning "${pages[@]}"
echo "man pages lint clean: ${#pages[@]}"
