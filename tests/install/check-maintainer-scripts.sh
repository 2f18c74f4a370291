#!/usr/bin/env bash
# The packages' maintainer scripts, in two ways, neither of which touches
# this machine's services or settings:
# 1. dpkg itself installs, upgrades, removes and purges the packages in a
#    root of their own (dpkg --root, the scripts run outside it with
#    DPKG_ROOT set, as for a system being built): the system users, the
#    enable links of nymgw.service and deb-systemd-helper's record of them,
#    the conffiles and an administrator's changes to them and to the links.
#    There, as on any system where systemd does not run, no service is
#    started, restarted or stopped.
# 2. The scripts themselves run in the order dpkg runs them, as on a system
#    where systemd runs (its /run/systemd/system is a folder of the test's
#    own, the only change made to them), with stand-ins for
#    deb-systemd-invoke, systemctl, deb-systemd-helper, systemd-sysusers,
#    dpkg-statoverride and py3compile/py3clean that record their calls:
#    nothing started on install, try-restart on upgrade, stop on remove.
# check-maintainer-scripts.sh PACKAGES_DIR WORK_DIR VERSION
set -euo pipefail
packages=$1 work=$2 version=$3
rm -rf "$work"
mkdir -p "$work"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

debs=()
for f in "$packages"/*.deb; do debs+=("$f"); done
names=()
for f in "${debs[@]}"; do names+=("$(dpkg-deb -f "$f" Package)"); done
deb_of() { for f in "${debs[@]}"; do [ "$(dpkg-deb -f "$f" Package)" = "$1" ] && echo "$f"; done; }

# ---- 1. dpkg in a root of its own.
dpkg_in_root() {
  local root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  # The root's own dependencies are not there: only ours are installed.
  in_root() {
    dpkg --root="$root" --force-script-chrootless --force-depends --force-confold --log=/dev/null "$@" \
      >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; bad "dpkg $*"; }
  }
  local wants=$root/etc/systemd/system/multi-user.target.wants
  local state=$root/var/lib/systemd/deb-systemd-helper-enabled
  enabled() { [ "$(readlink "$wants/nymgw.service" 2>/dev/null)" = /usr/lib/systemd/system/nymgw.service ]; }

  in_root -i "${debs[@]}"
  for user in nymgw nymfiler; do
    grep -q "^$user:" "$root/etc/passwd" 2>/dev/null || bad "install: no system user $user"
  done
  enabled || bad "install: nymgw.service is not enabled"
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=nymgw deb-systemd-helper --quiet was-enabled nymgw.service ||
    bad "install: deb-systemd-helper has no record of nymgw.service's links"
  local others
  others=$(ls "$wants" 2>/dev/null | grep -v '^nymgw.service$' || true)
  [ -z "$others" ] || bad "install: more than nymgw.service enabled: $others"
  local gid
  gid=$(awk -F: '$1 == "nymgw" { print $3 }' "$root/etc/group" 2>/dev/null || true)
  users_mode() {
    [ "$(stat -c '%u:%g %a' "$root/etc/nym/users" 2>/dev/null)" = "0:$gid 640" ] ||
      bad "$1: /etc/nym/users is $(stat -c '%u:%g %a' "$root/etc/nym/users" 2>&1), not 0:$gid 640"
  }
  users_mode install
  for p in nymgw nym-tools; do
    [ -n "$(dpkg-query --root="$root" -W -f='${Conffiles}' "$p" 2>/dev/null || true)" ] || bad "install: $p has no conffiles"
  done

  # An administrator's edit of a conffile and the enable link both stay
  # through an upgrade (the same version again is an upgrade to dpkg).
  echo "log_level = warn" >>"$root/etc/nym/nymgw.ini"
  in_root -i "${debs[@]}"
  enabled || bad "upgrade: nymgw.service is no longer enabled"
  users_mode upgrade
  grep -qx "log_level = warn" "$root/etc/nym/nymgw.ini" || bad "upgrade: the edited nymgw.ini was replaced"
  # A newer version whose settings changed: those the administrator left
  # as they were are replaced (the users file keeping its owner and mode),
  # the edited one stays.
  local next=$work/next
  dpkg-deb -R "$(deb_of nymgw)" "$next"
  sed -i "s/^Version: .*/Version: $version-99/" "$next/DEBIAN/control"
  for f in nymgw.ini users access; do echo "# changed in $version-99" >>"$next/etc/nym/$f"; done
  (cd "$next" && find etc usr -type f -printf '%p\0' | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -Zgzip -z1 -b "$next" "$work/nymgw-next.deb" >/dev/null
  in_root -i "$work/nymgw-next.deb"
  grep -qx "# changed in $version-99" "$root/etc/nym/users" || bad "upgrade: the unchanged users file was not replaced"
  users_mode "upgrade to a new users file"
  grep -qx "log_level = warn" "$root/etc/nym/nymgw.ini" || bad "upgrade: the edited nymgw.ini was replaced by the new one"
  enabled || bad "upgrade: nymgw.service is no longer enabled"
  # A service the administrator disabled stays disabled.
  rm -f "$wants/nymgw.service"
  in_root -i "$(deb_of nymgw)"
  enabled && bad "upgrade: nymgw.service, which was disabled, is enabled again"
  # Enabled again, and an instance of nymfiler@.service enabled, as
  # systemctl enable would.
  mkdir -p "$wants"
  ln -sf /usr/lib/systemd/system/nymgw.service "$wants/nymgw.service"
  ln -s /usr/lib/systemd/system/nymfiler@.service "$wants/nymfiler@FILER.service"

  # Remove: the programs go, the conffiles stay.
  in_root -r "${names[@]}"
  [ ! -e "$root/usr/sbin/nymgw" ] || bad "remove: nymgw is still there"
  grep -qx "log_level = warn" "$root/etc/nym/nymgw.ini" 2>/dev/null || bad "remove: the edited nymgw.ini is gone"

  # Purge: the settings, the enable links (nymgw.service's and the
  # instance's) and the records of them go; the system users stay.
  in_root -P "${names[@]}"
  [ ! -e "$root/etc/nym" ] || bad "purge: /etc/nym is still there: $(ls -A "$root/etc/nym")"
  local left
  left=$(find "$root/etc/systemd" "$root/var/lib/systemd" -name '*nym*' 2>/dev/null || true)
  [ -z "$left" ] || bad "purge: left behind: $left"
  grep -q "^nymgw:" "$root/etc/passwd" 2>/dev/null || bad "purge: the system user nymgw is gone"
  [ ! -s "$root/var/lib/dpkg/statoverride" ] || bad "purge: statoverrides left: $(cat "$root/var/lib/dpkg/statoverride")"
}

# ---- 2. The scripts as on a system where systemd runs.
scripts_with_systemd() {
  local fakes=$work/fakes calls=$work/calls run=$work/run-systemd
  mkdir -p "$fakes" "$run/systemd/system" "$work/empty-root"
  for tool in deb-systemd-invoke systemctl deb-systemd-helper systemd-sysusers dpkg-statoverride py3compile py3clean; do
    # dpkg-statoverride answers that an override exists, so that nothing
    # here changes a file of this machine.
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$tool" "$calls" >"$fakes/$tool"
    chmod +x "$fakes/$tool"
  done
  # run PACKAGE SCRIPT ARGS...: the package's script with the test's
  # /run/systemd/system, and the calls it made to deb-systemd-invoke and
  # systemctl (the services it touched) in $touched, to the others in $all.
  run() {
    local package=$1 script=$2
    shift 2
    local dir=$work/control/$package
    if [ ! -d "$dir" ]; then
      mkdir -p "$work/control"
      dpkg-deb -e "$(deb_of "$package")" "$dir"
    fi
    [ -f "$dir/$script" ] || { touched="" all=""; return; }
    sed "s|/run/systemd/system|$run/systemd/system|g" "$dir/$script" >"$dir/$script.test"
    : >"$calls"
    PATH=$fakes:$PATH sh "$dir/$script.test" "$@" || bad "$package $script $* failed"
    touched=$(grep -E '^(deb-systemd-invoke|systemctl) ' "$calls" | grep -v 'daemon-reload' | tr '\n' ';' || true)
    all=$(tr '\n' ';' <"$calls")
  }
  # expect PACKAGE WHAT SCRIPT ARGS... -- CALLS: the services touched.
  expect() {
    local package=$1 what=$2 args=()
    shift 2
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    run "$package" "${args[@]}"
    [ "$touched" = "$*" ] || bad "$package, $what (${args[*]}): touched '$touched', not '$*'"
  }
  local old=$version-1 unit
  for package in nymgw nym-tools; do
    [ "$package" = nymgw ] && unit=nymgw.service || unit='nymfiler@*.service'
    expect "$package" install postinst configure "" --
    case $all in *"systemd-sysusers "*) ;; *) bad "$package install: no systemd-sysusers call" ;; esac
    case $all in *"systemctl --system daemon-reload"*) ;; *) bad "$package install: systemd not told of the unit" ;; esac
    expect "$package" upgrade prerm upgrade "$old" --
    expect "$package" upgrade postrm upgrade "$old" --
    expect "$package" upgrade postinst configure "$old" -- "deb-systemd-invoke try-restart $unit;"
    expect "$package" remove prerm remove -- "deb-systemd-invoke stop $unit;"
    expect "$package" remove postrm remove --
    DPKG_ROOT=$work/empty-root expect "$package" purge postrm purge --
  done
  run nymgw postinst configure ""
  case $all in *"deb-systemd-helper enable nymgw.service"*) ;; *) bad "nymgw install: nymgw.service not enabled: $all" ;; esac
  run nymgw postrm purge
  case $all in *"deb-systemd-helper purge nymgw.service"*) ;; *) bad "nymgw purge: nymgw.service's links not purged" ;; esac
  if [ -n "$(deb_of python3-nym)" ]; then
    run python3-nym postinst configure ""
    [ "$all" = "py3compile -p python3-nym;" ] || bad "python3-nym install: '$all'"
    run python3-nym prerm remove
    [ "$all" = "py3clean -p python3-nym;" ] || bad "python3-nym remove: '$all'"
  fi

  # Where systemd does not run, nothing is touched.
  rmdir "$run/systemd/system"
  for package in nymgw nym-tools; do
    expect "$package" "upgrade without systemd" postinst configure "$old" --
    expect "$package" "remove without systemd" prerm remove --
  done
}

if [ "$(id -u)" -eq 0 ]; then
  dpkg_in_root
else
  echo "not root: the packages not installed in a root of their own"
fi
scripts_with_systemd

[ $fail -eq 0 ] || exit 1
echo "maintainer scripts checked"
rm -rf "$work"
