#!/usr/bin/env bash
# Checks what `cmake --install` put under PREFIX: every file where it
# belongs, the library's soname chain, programs without a build-tree run
# path, units naming the installed programs and settings, and nothing else
# (no stand-in library, test programs or benchmarks); the Python module where the build
# has it (PYTHONDIR relative to PREFIX), importable with the installed
# library by PYTHON.
# check-layout.sh PREFIX LIBDIR VERSION [PYTHONDIR MODULE_FILE PYTHON]
set -euo pipefail
prefix=$1 libdir=$2 version=$3
pythondir=${4:-} module_file=${5:-} python=${6:-python3}
major=${version%%.*}
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

expected=(
  bin/nymcall
  sbin/nymfiler
  sbin/nymgw
  "$libdir/libnym32.so.$version"
  "$libdir/libnym32.so.$major"
  "$libdir/libnym32.so"
  "$libdir/libnym32-tls.so.$major"
  "$libdir/pkgconfig/nym.pc"
  "$libdir/cmake/nym/nymConfig.cmake"
  "$libdir/cmake/nym/nymConfigVersion.cmake"
  "$libdir/cmake/nym/nymTargets.cmake"
  include/nym.h
  lib/systemd/system/nymgw.service
  lib/systemd/system/nymfiler@.service
  lib/sysusers.d/nymgw.conf
  lib/sysusers.d/nymfiler.conf
  share/doc/nym/examples/c/caller.c
  share/doc/nym/examples/c/server.c
  share/doc/nym/examples/c/server_threads.c
  etc/nym/nymgw.ini
  etc/nym/access
  etc/nym/users
  etc/nym/zolnym.ini
  share/man/man1/nymcall.1.gz
  share/man/man3/libnym32.3.gz
  share/man/man5/zolnym.ini.5.gz
  share/man/man8/nymfiler.8.gz
  share/man/man8/nymgw.8.gz
)
# Each package's copyright file, changelog and lintian overrides.
packages=("libnym32-$major" libnym32-dev nym-tools nymgw)
if [ -n "$pythondir" ]; then
  expected+=("$pythondir/nym/__init__.py" "$pythondir/nym/_errors.py" "$pythondir/nym/_lines.py"
    "$pythondir/nym/_version.py" "$pythondir/nym/aio.py" "$pythondir/nym/_nym.pyi" "$pythondir/nym/py.typed"
    "$pythondir/nym/$module_file")
  packages+=(python3-nym)
fi
for p in "${packages[@]}"; do
  expected+=("share/doc/$p/copyright" "share/doc/$p/changelog.Debian.gz" "share/lintian/overrides/$p")
done
for f in "${expected[@]}"; do
  [ -e "$prefix/$f" ] || bad "missing $f"
done

# Everything installed is expected (the targets file may come with one
# file per build type).
while IFS= read -r f; do
  rel=${f#"$prefix"/}
  case " ${expected[*]} " in *" $rel "*) continue ;; esac
  case $rel in "$libdir"/cmake/nym/nymTargets-*.cmake) continue ;; esac
  bad "not expected: $rel"
done < <(find "$prefix" \( -type f -o -type l \) | sort)

[ "$(readlink "$prefix/$libdir/libnym32.so")" = "libnym32.so.$major" ] || bad "libnym32.so does not link to libnym32.so.$major"
[ "$(readlink "$prefix/$libdir/libnym32.so.$major")" = "libnym32.so.$version" ] || bad "libnym32.so.$major does not link to libnym32.so.$version"
soname=$(objdump -p "$prefix/$libdir/libnym32.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libnym32.so.$major" ] || bad "soname is '$soname', not libnym32.so.$major"

# TLS lives in its own object, loaded only when a destination asks for it:
# the library itself does not need OpenSSL.
soname=$(objdump -p "$prefix/$libdir/libnym32-tls.so.$major" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libnym32-tls.so.$major" ] || bad "soname of the TLS object is '$soname', not libnym32-tls.so.$major"
objdump -p "$prefix/$libdir/libnym32-tls.so.$major" | grep -q "NEEDED *libssl" || bad "libnym32-tls.so.$major does not need libssl"
if objdump -p "$prefix/$libdir/libnym32.so.$version" | grep -Eq "NEEDED *lib(ssl|crypto)"; then
  bad "libnym32.so.$version needs OpenSSL"
fi

# Installed programs find the library through the system's search path.
for p in bin/nymcall sbin/nymfiler sbin/nymgw "$libdir/libnym32.so.$version" "$libdir/libnym32-tls.so.$major"; do
  if objdump -p "$prefix/$p" | grep -Eq '^ *(RPATH|RUNPATH) '; then bad "$p keeps a run path"; fi
done
objdump -p "$prefix/bin/nymcall" | grep -q "NEEDED *libnym32.so.$major\$" || bad "nymcall does not need libnym32.so.$major"

if [ -n "$pythondir" ]; then
  module=$prefix/$pythondir/nym/$module_file
  # The module finds the library by a run path relative to its folder, so
  # without LD_LIBRARY_PATH under any prefix.
  objdump -p "$module" | grep -Eq '^ *RUNPATH +\$ORIGIN/' || bad "the Python module has no run path from \$ORIGIN"
  got=$(cd / && env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/$pythondir" "$python" -c \
    'import nym; print(nym.library_version(), nym.__file__)' 2>&1) || bad "the installed Python module does not import: $got"
  [ "$got" = "$version $prefix/$pythondir/nym/__init__.py" ] || bad "the installed Python module says: $got"
fi

# The units name the programs and the settings under the prefix (the
# settings' folder is /etc/nym for the prefix /usr only).
grep -qx "ExecStart=$prefix/sbin/nymgw --config $prefix/etc/nym/nymgw.ini" "$prefix/lib/systemd/system/nymgw.service" ||
  bad "nymgw.service does not start $prefix/sbin/nymgw with $prefix/etc/nym/nymgw.ini"
grep -qx "ExecStart=$prefix/sbin/nymfiler -D%i" "$prefix/lib/systemd/system/nymfiler@.service" ||
  bad "nymfiler@.service does not start $prefix/sbin/nymfiler"
grep -qx "Environment=NYM_INI=$prefix/etc/nym/zolnym.ini" "$prefix/lib/systemd/system/nymfiler@.service" ||
  bad "nymfiler@.service does not name $prefix/etc/nym/zolnym.ini"
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/nym.pc" || bad "nym.pc does not name the prefix"
grep -qx "Version: $version" "$prefix/$libdir/pkgconfig/nym.pc" || bad "nym.pc does not carry version $version"

# The example settings are accepted by the installed gateway as they are.
out=$(LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/sbin/nymgw" --config "$prefix/etc/nym/nymgw.ini" \
  --listen 127.0.0.1:0 --port-file /dev/null/x 2>&1) && bad "gateway with an unwritable port file did not fail"
case $out in *"cannot write the port file"*) ;; *) bad "example nymgw.ini refused: $out" ;; esac

[ $fail -eq 0 ] && echo "install layout ok"
exit $fail
