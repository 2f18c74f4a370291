#!/usr/bin/env bash
# Builds a small C program of another project against the installed tree,
# once through pkg-config and once through find_package(nym), and runs both:
# check-consumers.sh PREFIX LIBDIR SOURCE_DIR WORK_DIR [C flags...]
# The C flags are those the library was built with that a program linking
# it needs too (the sanitizers of a sanitizer build).
set -euo pipefail
prefix=$1 libdir=$2 source=$3 work=$4
shift 4
cflags="$*"
rm -rf "$work"
mkdir -p "$work"

# pkg-config
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion nym)" != "" ]
# shellcheck disable=SC2046,SC2086
cc $cflags -std=c11 -Wall -Werror -o "$work/consumer-pkgconfig" "$source/consumer.c" $(pkg-config --cflags --libs nym)
LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer-pkgconfig"

# find_package(nym): the imported target carries the include folder and
# the library; the consumer needs no path of ours but the prefix.
cmake -S "$source" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$cflags" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; exit 1; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; exit 1; }
LD_LIBRARY_PATH="$prefix/$libdir" "$work/cmake/consumer"
echo "consumers built through pkg-config and find_package(nym)"
