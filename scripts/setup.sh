#!/usr/bin/env bash
# Installs what fenixboot needs on a Debian 12 machine (only the packages that are missing).
# Services that the packages bring (tftpd-hpa, dnsmasq) are not started: the simulator runs its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/apt-packages.txt" | sed 's/\s//g' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  # keep package scripts from starting system services of their own
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq </dev/null
  ${sudo:+$sudo -E} apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  [ "$made_policy" -eq 1 ] && $sudo rm -f "$policy"
fi
echo "setup: all packages present"
