#!/usr/bin/env bash
# Installs the build tree into a scratch prefix for the install tests:
# install-tree.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1 prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into $prefix"
