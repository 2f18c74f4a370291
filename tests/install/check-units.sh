#!/usr/bin/env bash
# Checks the installed service units with systemd-analyze verify, with the
# installed man pages on MANPATH:
# check-units.sh PREFIX
# Exit 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
prefix=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: units not checked"
  exit 77
fi
units=$prefix/lib/systemd/system
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A template is checked as one of its instances.
cp "$units/nymgw.service" "$work/nymgw.service"
cp "$units/nymfiler@.service" "$work/nymfiler@FILER.service"
# Where man is installed, verify also finds the pages that Documentation=
# names among the installed ones.
man_check=--man=no
command -v man >/dev/null && man_check=--man=yes
out=$(cd "$work" && MANPATH="$prefix/share/man" SYSTEMD_LOG_LEVEL=notice \
  systemd-analyze verify "$man_check" ./nymgw.service ./nymfiler@FILER.service 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify reports:" >&2
  echo "$out" >&2
  exit 1
fi
# What the units promise: readiness, reload by SIGHUP, a user of their
# own, an empty capability set and the hardening options.
fail=0
need() {
  grep -qx "$2" "$units/$1" || { echo "FAIL: $1 lacks $2" >&2; fail=1; }
}
for unit in nymgw.service nymfiler@.service; do
  for line in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet=; do
    need "$unit" "$line"
  done
done
need nymgw.service Type=notify
need nymgw.service 'ExecReload=/bin/kill -HUP $MAINPID'
need nymgw.service Restart=on-failure
need nymgw.service User=nymgw
need nymfiler@.service Restart=always
need nymfiler@.service User=nymfiler
need nymfiler@.service WorkingDirectory=/var/lib/nymfiler/%i
need nymfiler@.service Environment=NYMFILER_BASE_DIR=/var/lib/nymfiler/%i/files
# Files that callers have written, and the gateway's, are not for others.
need nymfiler@.service UMask=0027
need nymgw.service UMask=0077
[ $fail -eq 0 ] && echo "units verified"
exit $fail
