#!/usr/bin/env bash
# Makes the Debian packages of the build tree with cpack, checks their
# names and dependencies, unpacks them into a scratch root (dpkg -x) and
# makes a call through the unpacked programs only: nymgw, nymfiler and
# nymcall from the root, the library from its lib folder.
# check-packages.sh BUILD_DIR WORK_DIR LIBDIR VERSION
set -euo pipefail
build=$1 work=$2 libdir=$3 version=$4
major=${version%%.*}
rm -rf "$work"
mkdir -p "$work/packages" "$work/root" "$work/run/files"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }

deb() { ls "$work/packages/$1"_"$version"-*.deb 2>/dev/null | head -1; }
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
for p in "libnym32-$major" libnym32-dev nym-tools nymgw; do
  [ -n "$(deb "$p")" ] || { bad "no package $p"; continue; }
  dpkg-deb -x "$(deb "$p")" "$work/root"
done
[ $fail -eq 0 ] || exit 1

# Dependencies: between our packages from the components, on system
# libraries from dpkg-shlibdeps.
case $(depends libnym32-dev) in *"libnym32-$major (= $version-"*) ;; *) bad "libnym32-dev does not depend on libnym32-$major" ;; esac
case $(depends nym-tools) in *"libnym32-$major (= $version-"*) ;; *) bad "nym-tools does not depend on libnym32-$major" ;; esac
for d in libc6 libstdc++6; do
  case $(depends nym-tools) in *"$d"*) ;; *) bad "nym-tools does not depend on $d" ;; esac
done
for d in libc6 libsodium libsystemd0; do
  case $(depends nymgw) in *"$d"*) ;; *) bad "nymgw does not depend on $d" ;; esac
done
case $(depends "libnym32-$major") in *libzstd*) ;; *) bad "libnym32-$major does not depend on libzstd" ;; esac
case $(depends "libnym32-$major") in *libssl*) ;; *) bad "libnym32-$major does not depend on libssl (its TLS object)" ;; esac
# The listing is read whole before it is searched: grep -q would stop
# reading early and dpkg-deb die of the broken pipe.
listing=$(dpkg-deb -c "$(deb "libnym32-$major")")
grep -q "/libnym32-tls.so.$major\$" <<< "$listing" || bad "libnym32-$major does not hold libnym32-tls.so.$major"
shlibs=$(dpkg-deb --info "$(deb "libnym32-$major")" shlibs 2>/dev/null | grep -v '^libnym32-tls ' || true)
[ "$shlibs" = "libnym32 $major libnym32-$major (>= $version-1)" ] || bad "shlibs of libnym32-$major: '$shlibs'"

root=$work/root
export LD_LIBRARY_PATH=$root/usr/$libdir
unset NYM_INI NYMFILER_BASE_DIR
[ "$("$root/usr/sbin/nymgw" --version | head -1)" = "nymgw $version" ] || bad "unpacked nymgw --version"

# A call through the unpacked programs: the gateway on a free loopback
# port, nymfiler registered there, nymcall writing a file through it.
cd "$work/run"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
"$root/usr/sbin/nymgw" --listen 127.0.0.1:0 --port-file gateway.port 2>gateway.log &
pids+=($!)
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.1 s
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}
wait_for 20 test -s gateway.port || { cat gateway.log >&2; bad "gateway did not start"; exit 1; }
port=$(cat gateway.port)
NYMFILER_BASE_DIR=$work/run/files "$root/usr/sbin/nymfiler" -apackage.nymfiler -g127.0.0.1 -x"$port" >nymfiler.log 2>&1 &
pids+=($!)
wait_for 20 grep -q 'registered program package.nymfiler' gateway.log ||
  { cat gateway.log nymfiler.log >&2; bad "nymfiler did not register"; exit 1; }
printf 'first line\nsecond line\n' >data.txt
"$root/usr/bin/nymcall" -d package.nymfiler -g 127.0.0.1 -x "$port" -F ZQEL_WRITE_FILE -E FILE=/out.txt \
  -T FILEDATA,80,r=data.txt || bad "nymcall through the unpacked programs failed"
expected=$(printf '%-80s%-80s' 'first line' 'second line')
[ "$(cat files/out.txt 2>/dev/null)" = "$expected" ] || bad "the file written through the unpacked programs differs"

[ $fail -eq 0 ] || exit 1
echo "packages: $(cd "$work/packages" && echo *.deb)"
# Kept for a look after a failure only: the packages of a sanitizer build
# are large.
cleanup
cd /
rm -rf "$work"
