#!/usr/bin/env bash
# Fails when a man page lacks what its program or settings reader knows:
# check-man-coverage.sh MAN_DIR VERSION SETTINGS_KEYS NYMCALL NYMFILER [NYMGW]
# - every option of a program's usage text (nymcall and nymfiler without
#   arguments, nymgw --help), and --version where the program answers it,
#   is a tag (.It Fl ...) of the program's page;
# - every key that SETTINGS_KEYS prints from the readers' own tables is a
#   tag (.It Cm ...) of its page: library keys in zolnym.ini(5), gateway
#   keys in nymgw(8);
# - every page's footer names the project and VERSION (.Os nym VERSION),
#   and its header no other system, under mandoc and groff where installed.
set -uo pipefail
dir=$1 version=$2 keys_program=$3 nymcall=$4 nymfiler=$5 nymgw=${6:-}
fail=0

# The tags of a page: "Fl WORD" and "Cm WORD" of its .It lines, \& dropped.
tags() {
  awk '/^\.It / { for (i = 2; i < NF; i++) if ($i == "Fl" || $i == "Cm") { w = $(i + 1); gsub(/\\&/, "", w); print $i " " w } }' "$1"
}

# The options a usage text names: -x, -word, --word, -?; words that only
# hold a dash inside are no options.
options_of() {
  grep -oE '(^|[][ =(])--?[A-Za-z0-9?][A-Za-z0-9-]*' | sed -E 's/^[][ =(]//' | sort -u
}

check_options() {  # PAGE PROGRAM USAGE_TEXT
  local page=$dir/$1 program=$2 usage=$3 page_tags option
  page_tags=$(tags "$page")
  [ -n "$usage" ] || { echo "FAIL: $program printed no usage text" >&2; fail=1; return; }
  local options
  options=$(options_of <<<"$usage")
  if "$program" --version >/dev/null 2>&1 </dev/null; then options+=$'\n--version'; fi
  while read -r option; do
    [ -n "$option" ] || continue
    grep -qxF "Fl ${option#-}" <<<"$page_tags" || { echo "FAIL: $1 does not list option $option of $(basename "$program")" >&2; fail=1; }
  done <<<"$options"
}

check_keys() {  # PAGE READER
  local page=$dir/$1 page_tags key
  page_tags=$(tags "$page")
  while read -r reader key; do
    [ "$reader" = "$2" ] || continue
    grep -qxF "Cm $key" <<<"$page_tags" || { echo "FAIL: $1 does not list the $2 key $key" >&2; fail=1; }
  done <<<"$all_keys"
}

all_keys=$("$keys_program") || { echo "FAIL: $keys_program failed" >&2; exit 1; }
grep -q '^library ' <<<"$all_keys" || { echo "FAIL: no library keys from $keys_program" >&2; exit 1; }

check_options nymcall.1 "$nymcall" "$("$nymcall" </dev/null 2>/dev/null)"
check_options nymfiler.8 "$nymfiler" "$("$nymfiler" </dev/null 2>/dev/null)"
check_keys zolnym.ini.5 library
if [ -n "$nymgw" ]; then
  check_options nymgw.8 "$nymgw" "$("$nymgw" --help </dev/null 2>/dev/null)"
  grep -q '^gateway ' <<<"$all_keys" || { echo "FAIL: no gateway keys from $keys_program" >&2; exit 1; }
  check_keys nymgw.8 gateway
fi

# The footer names the project and its version, and the header names no
# other system, as each renderer that is installed shows them (groff's mdoc
# puts "BSD" in the header unless told otherwise).
renderers=()
command -v mandoc >/dev/null && renderers+=("mandoc -T utf8")
command -v groff >/dev/null && renderers+=("groff -mandoc -T utf8")
for page in "$dir"/*.[1-8]; do
  name=$(basename "$page")
  grep -qx "\.Os nym $version" "$page" || { echo "FAIL: $name lacks .Os nym $version (its footer)" >&2; fail=1; }
  for renderer in "${renderers[@]}"; do
    text=$($renderer "$page" 2>/dev/null | sed 's/.\x08//g' | grep -v '^[[:space:]]*$')
    header=$(head -n 1 <<<"$text") footer=$(tail -n 1 <<<"$text")
    case $header in *BSD*) echo "FAIL: $name's header under ${renderer%% *}: $header" >&2; fail=1 ;; esac
    case $footer in *"nym $version"*) ;; *) echo "FAIL: $name's footer under ${renderer%% *}: $footer" >&2; fail=1 ;; esac
  done
done

[ $fail -eq 0 ] && echo "man pages list every option and key"
exit $fail
