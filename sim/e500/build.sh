#!/usr/bin/env bash
# Builds what the e500 machine boots, into a build directory of its own (default <repo>/build-e500, or
# $FENIX_E500_BUILD):
#   vmlinux            Debian's linux-source-6.1 with the patches sim/e500/*.patch, `make allnoconfig` with
#                      sim/e500/kernel.config forced, cross-built for 32-bit PowerPC (e500mc)
#   busybox, busybox.links   Debian's busybox source (`apt-get source busybox`), its busybox-static
#                      configuration with sim/e500/busybox.config applied, static
#   board/             the board's init and command agent (sim/e500/board), and the simulator's stand-ins
#                      that are programs (sim/standins: the record of commands, the DUMA library), for PowerPC
# Each part is rebuilt only when what it is made from changed (a stamp of its configuration, its source
# package's version and this script); the compilers run under ccache, so a rebuild from a fresh clone on the
# same machine is short. boardsim makes the initramfs from these when it boots (boardsim_lib/e500).
#   sim/e500/build.sh [-j JOBS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${FENIX_E500_BUILD:-$repo/build-e500}
jobs=$(nproc)
while getopts j: opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS]" >&2; exit 2 ;;
  esac
done
cross=powerpc-linux-gnu-
mkdir -p "$out"
out=$(cd "$out" && pwd)
export CCACHE_BASEDIR=$out CCACHE_NOHASHDIR=1
ccache=$(command -v ccache || true)
[ -n "$ccache" ] || echo "build-e500: no ccache (scripts/setup.sh installs it): building without a cache" >&2
cc="${ccache:+$ccache }${cross}gcc"

say() { printf 'build-e500: %s\n' "$*"; }
stamp_of() { cat "$@" | sha256sum | cut -d' ' -f1; }
pkg_version() { dpkg-query -W -f='${Version}' "$1"; }
up_to_date() { [ -f "$1" ] && [ -f "$1.stamp" ] && [ "$(cat "$1.stamp")" = "$2" ]; }

# --- kernel
kernel_source=/usr/src/linux-source-6.1.tar.xz
[ -f "$kernel_source" ] || { echo "build-e500: $kernel_source is missing: run scripts/setup.sh" >&2; exit 1; }
kernel_patches=("$here"/*.patch)
kernel_stamp=$( (pkg_version linux-source-6.1; cat "$here/kernel.config" "${kernel_patches[@]}"
  sed -n '/^# --- kernel/,/^# --- busybox/p' "$0") | sha256sum | cut -d' ' -f1)
if up_to_date "$out/vmlinux" "$kernel_stamp"; then
  say "kernel up to date"
else
  src=$out/linux-source-6.1
  # The unpacked source is kept for the next build: it is the package's version with these patches.
  version="$(pkg_version linux-source-6.1) $(stamp_of "${kernel_patches[@]}")"
  if [ "$(cat "$src.version" 2>/dev/null)" != "$version" ]; then
    say "unpacking $kernel_source ($version)"
    rm -rf "$src" "$src.version"
    tar -xf "$kernel_source" -C "$out"
    for p in "${kernel_patches[@]}"; do
      say "applying ${p#"$repo/"}"
      patch -s -p1 -d "$src" < "$p"
    done
    echo "$version" > "$src.version"
  fi
  say "configuring the kernel (allnoconfig + sim/e500/kernel.config)"
  kmake=(make -C "$src" O="$out/kernel" ARCH=powerpc CROSS_COMPILE=$cross CC="$cc" -j"$jobs")
  "${kmake[@]}" -s KCONFIG_ALLCONFIG="$here/kernel.config" allnoconfig
  # Every option of the fragment must have come through: one that a dependency turned off is a silent
  # hole in the machine otherwise.
  missing=""
  while IFS= read -r line; do
    case "$line" in
      CONFIG_*=n) grep -q "^${line%=n}=" "$out/kernel/.config" && missing="$missing ${line%=n}(on)" ;;
      CONFIG_*) grep -qx "$line" "$out/kernel/.config" || missing="$missing $line" ;;
    esac
  done < "$here/kernel.config"
  [ -z "$missing" ] || { echo "build-e500: the kernel configuration did not take:$missing" >&2; exit 1; }
  say "building the kernel (make vmlinux -j$jobs)"
  "${kmake[@]}" -s vmlinux
  ${cross}strip -o "$out/vmlinux.tmp" "$out/kernel/vmlinux"
  mv "$out/vmlinux.tmp" "$out/vmlinux"
  echo "$kernel_stamp" > "$out/vmlinux.stamp"
fi

# --- busybox
busybox_stamp=$( (apt-cache showsrc busybox 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1
  cat "$here/busybox.config"; sed -n '/^# --- busybox/,/^# --- board/p' "$0") | sha256sum | cut -d' ' -f1)
if up_to_date "$out/busybox" "$busybox_stamp"; then
  say "busybox up to date"
else
  say "fetching busybox's source (apt-get source busybox)"
  rm -rf "$out/busybox-src"
  mkdir -p "$out/busybox-src"
  (cd "$out/busybox-src" && apt-get source -qq busybox >/dev/null) ||
    { echo "build-e500: apt-get source busybox failed: scripts/setup.sh adds the deb-src entry it needs" >&2; exit 1; }
  bbsrc=$(find "$out/busybox-src" -mindepth 1 -maxdepth 1 -type d -name 'busybox-*' | head -n1)
  bbout=$out/busybox-build
  rm -rf "$bbout"
  mkdir -p "$bbout"
  cp "$bbsrc/debian/config/pkg/static" "$bbout/.config"
  while IFS= read -r line; do
    case "$line" in
      CONFIG_*=*)
        key=${line%%=*}
        sed -i -e "/^$key=/d" -e "/^# $key is not set/d" "$bbout/.config"
        echo "$line" >> "$bbout/.config" ;;
    esac
  done < "$here/busybox.config"
  bbmake=(make -C "$bbsrc" O="$bbout" ARCH=powerpc CROSS_COMPILE=$cross CC="$cc")
  say "building busybox (-j$jobs)"
  "${bbmake[@]}" -s oldconfig < <(yes "") >/dev/null
  while IFS= read -r line; do
    case "$line" in
      CONFIG_*=*) grep -qx "$line" "$bbout/.config" ||
        { echo "build-e500: busybox's configuration did not take $line" >&2; exit 1; } ;;
    esac
  done < "$here/busybox.config"
  # busybox's own code warns a lot under this compiler: the build's output goes to a log of its own.
  "${bbmake[@]}" -s -j"$jobs" busybox > "$bbout/build.log" 2>&1 ||
    { tail -n 40 "$bbout/build.log" >&2; echo "build-e500: busybox did not build (see $bbout/build.log)" >&2; exit 1; }
  "${bbmake[@]}" -s busybox.links >/dev/null
  cp "$bbout/busybox.links" "$out/busybox.links"
  cp "$bbout/busybox" "$out/busybox.tmp"
  mv "$out/busybox.tmp" "$out/busybox"
  echo "$busybox_stamp" > "$out/busybox.stamp"
fi

# --- board programs
board_sources=("$here/board/init.c" "$here/board/agent.c" "$repo/sim/standins/cmdlog.c" "$repo/sim/standins/libduma.c")
board_stamp=$( (stamp_of "${board_sources[@]}"; ${cross}gcc --version | head -n1; sed -n '/^# --- board/,$p' "$0") |
  sha256sum | cut -d' ' -f1)
if up_to_date "$out/board/init" "$board_stamp"; then
  say "board programs up to date"
else
  say "building the board's programs"
  rm -rf "$out/board"
  mkdir -p "$out/board"
  flags=(-O2 -s -Wall -Wextra -Werror)
  $cc "${flags[@]}" -static -o "$out/board/boardsim-agent" "$here/board/agent.c"
  for applet in sh tftp; do
    $cc "${flags[@]}" -static -DAPPLET="\"$applet\"" -o "$out/board/cmdlog-$applet" "$repo/sim/standins/cmdlog.c"
  done
  $cc "${flags[@]}" -shared -fPIC -Wl,-soname,libduma.so.0 -o "$out/board/libduma.so.0.0.0" "$repo/sim/standins/libduma.c"
  # init last: its presence with the stamp says the set is complete.
  $cc "${flags[@]}" -static -o "$out/board/init" "$here/board/init.c"
  echo "$board_stamp" > "$out/board/init.stamp"
fi
say "done: $out"
