#!/usr/bin/env bash
# Makes the Debian packages of the build tree with cpack and checks them:
# lintian finds nothing (every note is fixed or overridden with a reason);
# names, fields and dependencies; stripped programs with their debug
# information in -dbgsym packages; compressed man pages, the copyright
# file, changelog and conffiles; the library's symbols, shlibs and ldconfig
# trigger. Then it unpacks them into a scratch root (dpkg -x) and makes a
# call through the unpacked programs only: nymgw, nymfiler and nymcall
# from the root, the library from its lib folder, and one through the
# unpacked Python module. Last, the maintainer scripts
# (check-maintainer-scripts.sh).
# check-packages.sh BUILD_DIR WORK_DIR LIBDIR VERSION MAINTAINER [PYTHON]
# PYTHON: the python3 of the build's Python module, when it has one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 work=$2 libdir=$3 version=$4 maintainer=$5 python=${6:-}
major=${version%%.*}
rm -rf "$work"
mkdir -p "$work/packages" "$work/root" "$work/run/files"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
rm -rf "$work/packages/_CPack_Packages"

packages=("libnym32-$major" libnym32-dev nym-tools nymgw)
[ -n "$python" ] && packages+=(python3-nym)
# Packages with programs or libraries, and so with a -dbgsym package.
with_debug=("libnym32-$major" nym-tools nymgw)
[ -n "$python" ] && with_debug+=(python3-nym)

deb() { ls "$work/packages/$1"_"$version"-*.deb 2>/dev/null | head -1; }
ddeb() { ls "$work/packages/$1"-dbgsym_"$version"-*.ddeb 2>/dev/null | head -1; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for p in "${packages[@]}"; do
  [ -n "$(deb "$p")" ] || { bad "no package $p"; continue; }
  dpkg-deb -x "$(deb "$p")" "$work/root"
done
for p in "${with_debug[@]}"; do
  [ -n "$(ddeb "$p")" ] || bad "no package $p-dbgsym"
done
[ $fail -eq 0 ] || exit 1

# lintian: nothing at all, not even a note (-I), beyond what each package's
# overrides allow with their reasons.
if ! lint=$(lintian -I --pedantic --fail-on error,warning,info "$work"/packages/*.deb "$work"/packages/*.ddeb 2>&1); then
  bad "lintian:"
  grep -v 'running with root privileges' <<<"$lint" >&2
fi

# Fields: each package its own summary line and a long description indented
# by one blank; the maintainer from the build's setting.
summaries=()
for p in "${packages[@]}"; do
  description=$(field "$p" Description)
  summary=${description%%$'\n'*}
  summaries+=("$summary")
  [ "$(field "$p" Maintainer)" = "$maintainer" ] || bad "$p: Maintainer is '$(field "$p" Maintainer)', not '$maintainer'"
  body=$(tail -n +2 <<<"$description")
  [ -n "$body" ] || bad "$p has no long description"
  if grep -vq '^ [^ ]' <<<"$body"; then bad "$p: long description not indented by one blank: $body"; fi
  [ "$(field "$p" Source)" = nym ] || bad "$p: Source is not nym"
done
[ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" -eq ${#packages[@]} ] ||
  bad "packages share a summary line: ${summaries[*]}"

# Dependencies: between our packages from the components, on system
# libraries from dpkg-shlibdeps.
depends() { field "$1" Depends; }
for p in libnym32-dev nym-tools ${python:+python3-nym}; do
  case $(depends "$p") in *"libnym32-$major (= $version-"*) ;; *) bad "$p does not depend on libnym32-$major" ;; esac
done
for d in libc6 libstdc++6; do
  case $(depends nym-tools) in *"$d"*) ;; *) bad "nym-tools does not depend on $d" ;; esac
done
for d in libc6 libsodium libsystemd0; do
  case $(depends nymgw) in *"$d"*) ;; *) bad "nymgw does not depend on $d" ;; esac
done
for p in nymgw nym-tools; do
  case $(depends "$p") in *"systemd | systemd-standalone-sysusers | systemd-sysusers"*) ;;
    *) bad "$p does not depend on a systemd-sysusers" ;; esac
done
case $(depends "libnym32-$major") in *libzstd*) ;; *) bad "libnym32-$major does not depend on libzstd" ;; esac
case $(depends "libnym32-$major") in *libssl*) ;; *) bad "libnym32-$major does not depend on libssl (its TLS object)" ;; esac
if [ -n "$python" ]; then
  pyversion=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  case $(depends python3-nym) in *"python3 (>= $pyversion~)"*"python3 (<< "*) ;;
    *) bad "python3-nym does not depend on python3 $pyversion: $(depends python3-nym)" ;; esac
fi
for p in "${with_debug[@]}"; do
  [ "$(dpkg-deb -f "$(ddeb "$p")" Depends)" = "$p (= $version-1)" ] || bad "$p-dbgsym does not depend on $p of its version"
done

# The listings are read whole before they are searched: grep -q would stop
# reading early and dpkg-deb die of the broken pipe.
root=$work/root
listing=$(dpkg-deb -c "$(deb "libnym32-$major")")
grep -q "/libnym32-tls.so.$major\$" <<<"$listing" || bad "libnym32-$major does not hold libnym32-tls.so.$major"

# Stripped programs and libraries, whose debug information is in their
# -dbgsym package under the build ID they carry.
elves=(usr/bin/nymcall usr/sbin/nymfiler usr/sbin/nymgw "usr/$libdir/libnym32.so.$version"
  "usr/$libdir/libnym32-tls.so.$major")
[ -n "$python" ] && elves+=("$(cd "$root" && ls usr/lib/python3/dist-packages/nym/_nym.*.so)")
debug_listing=$(for p in "${with_debug[@]}"; do dpkg-deb -c "$(ddeb "$p")"; done)
for f in "${elves[@]}"; do
  sections=$(readelf -S -W "$root/$f")
  if grep -Eq '\.(debug_info|symtab|comment) ' <<<"$sections"; then bad "$f is not stripped"; fi
  id=$(readelf -n "$root/$f" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] && grep -q "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug\$" <<<"$debug_listing" ||
    bad "no debug information for $f (build ID '$id') in the -dbgsym packages"
  # The packaged build's hardening: a read-only GOT bound at start.
  dynamic=$(readelf -d -l -W "$root/$f")
  grep -q 'GNU_RELRO' <<<"$dynamic" && grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || bad "$f lacks relro or bindnow"
done
# libc's checked calls in the programs that read from the network.
for f in usr/sbin/nymgw "usr/$libdir/libnym32.so.$version"; do
  grep -q '__[a-z_]*_chk@' <<<"$(nm -D "$root/$f")" || bad "$f calls no checked (fortified) libc function"
done

# Man pages compressed; each package its copyright file and changelog; the
# settings in /etc/nym, marked as conffiles.
for page in usr/share/man/man1/nymcall.1.gz usr/share/man/man3/libnym32.3.gz usr/share/man/man5/zolnym.ini.5.gz \
  usr/share/man/man8/nymfiler.8.gz usr/share/man/man8/nymgw.8.gz; do
  gzip -t "$root/$page" 2>/dev/null || bad "no compressed man page $page"
done
for p in "${packages[@]}"; do
  grep -q '^License: Apache-2.0$' "$root/usr/share/doc/$p/copyright" 2>/dev/null || bad "$p: no Apache-2.0 copyright file"
  first=$(zcat "$root/usr/share/doc/$p/changelog.Debian.gz" 2>/dev/null | sed -n 1p)
  [[ $first == "nym ($version-1) "* ]] ||
    bad "$p: the changelog's first entry is not $version-1"
done
conffiles() { dpkg-deb --info "$(deb "$1")" conffiles 2>/dev/null | sort | tr '\n' ' '; }
[ "$(conffiles nymgw)" = "/etc/nym/access /etc/nym/nymgw.ini /etc/nym/users " ] || bad "conffiles of nymgw: $(conffiles nymgw)"
[ "$(conffiles nym-tools)" = "/etc/nym/zolnym.ini " ] || bad "conffiles of nym-tools: $(conffiles nym-tools)"
for f in etc/nym/nymgw.ini etc/nym/access etc/nym/users etc/nym/zolnym.ini; do
  [ -f "$root/$f" ] || bad "no $f"
done
grep -qx "ExecStart=/usr/sbin/nymgw --config /etc/nym/nymgw.ini" "$root/usr/lib/systemd/system/nymgw.service" ||
  bad "the packaged nymgw.service does not run /usr/sbin/nymgw with /etc/nym/nymgw.ini"
grep -qx "Environment=NYM_INI=/etc/nym/zolnym.ini" "$root/usr/lib/systemd/system/nymfiler@.service" ||
  bad "the packaged nymfiler@.service does not name /etc/nym/zolnym.ini"

# The library: a symbols file naming what it exports (libnym32.so.MAJOR
# and its TLS object), a shlibs file, and a trigger in place of ldconfig
# calls in maintainer scripts.
control() { dpkg-deb --info "$(deb "libnym32-$major")" "$1" 2>/dev/null || true; }
symbols=$(control symbols)
grep -q "^libnym32.so.$major libnym32-$major #MINVER#\$" <<<"$symbols" || bad "symbols of libnym32-$major: no libnym32.so.$major"
# NAME@VERSION of each; the version node itself is NODE@NODE.
exported=$(nm -D --defined-only "$root/usr/$libdir/libnym32.so.$version" |
  awk '{s = $3; if (!sub(/@@/, "@", s)) s = s "@" s; print s}' | sort)
listed=$(awk '/^libnym32.so/ {on = 1; next} /^[^ *]/ {on = 0} on && /^ / {print $1}' <<<"$symbols" | sort)
[ "$exported" = "$listed" ] || bad "the symbols file and the library's exports differ: $(diff <(echo "$exported") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
shlibs=$(control shlibs | grep -v '^libnym32-tls ' || true)
[ "$shlibs" = "libnym32 $major libnym32-$major (>= $version-1)" ] || bad "shlibs of libnym32-$major: '$shlibs'"
[ "$(control triggers)" = "activate-noawait ldconfig" ] || bad "libnym32-$major has no ldconfig trigger"
for script in postinst postrm preinst prerm; do
  [ -z "$(control $script)" ] || bad "libnym32-$major has a $script"
done

export LD_LIBRARY_PATH=$root/usr/$libdir
unset NYM_INI NYMFILER_BASE_DIR
[ "$("$root/usr/sbin/nymgw" --version | head -1)" = "nymgw $version" ] || bad "unpacked nymgw --version"
# The shipped settings are accepted as they are.
"$root/usr/sbin/nymgw" --check-config "$root/etc/nym/nymgw.ini" >/dev/null || bad "the shipped nymgw.ini is refused"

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

# The same through the unpacked Python module (nymfiler serves one call a
# connection and is ready again once it has registered anew).
registrations() { [ "$(grep -c 'registered program package.nymfiler' gateway.log)" -ge "$1" ]; }
if [ -n "$python" ]; then
  wait_for 20 registrations 2 || { cat gateway.log nymfiler.log >&2; bad "nymfiler did not register again"; }
  out=$(cd / && PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, nym
with nym.connect(program_id="package.nymfiler", gateway=("127.0.0.1", sys.argv[1])) as connection:
    connection.call("ZQEL_WRITE_FILE", exports={"FILE": "/py.txt"}, tables={"FILEDATA": nym.Table(80, ["from python"])})
print(nym.library_version(), nym.__file__)' "$port" 2>&1) || bad "a call through the unpacked Python module failed: $out"
  [ "$out" = "$version $root/usr/lib/python3/dist-packages/nym/__init__.py" ] || bad "the unpacked Python module says: $out"
  [ "$(cat files/py.txt 2>/dev/null)" = "$(printf '%-80s' 'from python')" ] ||
    bad "the file written through the unpacked Python module differs"
fi
cleanup
pids=()
cd /

"$here/check-maintainer-scripts.sh" "$work/packages" "$work/scripts" "$version" || fail=1

[ $fail -eq 0 ] || exit 1
echo "packages: $(cd "$work/packages" && echo *.deb *.ddeb)"
# Kept for a look after a failure only.
rm -rf "$work"
