#!/usr/bin/env bash
# Installs what fenixboot needs on a Debian 12 machine (only the packages that are missing).
# Services that the packages bring (tftpd-hpa, dnsmasq) are not started: the simulator runs its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
# The e500 machine builds busybox from Debian's source package (`apt-get source busybox`): a deb-src entry
# with the binary entry's archive and key.
src_list=${FENIX_SRC_LIST:-/etc/apt/sources.list.d/fenixboot-src.sources}
need_update=0
if [ ! -e "$src_list" ]; then
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $sudo tee "$src_list" >/dev/null
  need_update=1
fi
mapfile -t wanted < <(grep -v '^\s*#' "$here/apt-packages.txt" | sed 's/\s//g' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # keep package scripts from starting system services of their own
  # (FENIX_POLICY_RC, FENIX_SRC_LIST: other paths for the tests of this script.) The policy file goes on
  # every exit: apt failing, an interrupt, a termination.
  policy=${FENIX_POLICY_RC:-/usr/sbin/policy-rc.d}
  if [ ! -e "$policy" ]; then
    trap '$sudo rm -f "$policy"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null
  ${sudo:+$sudo -E} apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  need_update=0
fi
[ "$need_update" -eq 0 ] || $sudo apt-get update -qq </dev/null
echo "setup: all packages present"
