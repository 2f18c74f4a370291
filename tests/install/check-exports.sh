#!/usr/bin/env bash
# Checks that the library exports its C interface and nothing else, and
# that its soname carries the major version:
# check-exports.sh LIBRARY MAJOR HEADER [SYMBOLS]
# Every defined dynamic symbol must be one of the operations declared in
# nym.h, and every operation declared there must be exported. SYMBOLS, the
# Debian symbols file of the library's package, must list exactly what the
# library exports, with its version node, under libnym32.so.MAJOR.
set -euo pipefail
library=$1 major=$2 header=$3 symbols=${4:-}
fail=0

declared=$(sed -n 's/^NYM_API .*[ *]\([A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || { echo "FAIL: no operations found in $header" >&2; exit 1; }
# Defined symbols without their version (NAME@@NODE); the version node
# itself is an absolute symbol.
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort -u)

extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$extra" ]; then
  echo "FAIL: exported but not part of nym.h:" >&2
  echo "$extra" | head -20 >&2
  fail=1
fi
if [ -n "$missing" ]; then
  echo "FAIL: declared in nym.h but not exported: $missing" >&2
  fail=1
fi

soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libnym32.so.$major" ]; then
  echo "FAIL: soname is '$soname', not libnym32.so.$major" >&2
  fail=1
fi
if [ -n "$symbols" ]; then
  # NAME@VERSION of each; the version node itself is NODE@NODE.
  versioned=$(nm -D --defined-only "$library" | awk '{s = $3; if (!sub(/@@/, "@", s)) s = s "@" s; print s}' | sort)
  listed=$(awk -v lib="libnym32.so.$major" '$1 == lib {on = 1; next} /^[^ *]/ {on = 0} on && /^ / {print $1}' "$symbols" | sort)
  if [ "$versioned" != "$listed" ]; then
    echo "FAIL: $symbols and the library's exports (under libnym32.so.$major) differ:" >&2
    diff <(echo "$versioned") <(echo "$listed") | grep '^[<>]' >&2 || true
    echo "  (< exported only, > listed only: a new operation is added to $symbols with the version that brings it)" >&2
    fail=1
  fi
fi
[ $fail -eq 0 ] && echo "exports: $(echo "$exported" | wc -l) operations of nym.h; soname $soname"
exit $fail
