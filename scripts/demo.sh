#!/usr/bin/env bash
# Installs what is missing, builds fenixboot (release, build/) and shows it at work: the simulated board
# booting the board program when the simulator can run its demo, else a sample image bundle made and
# listed with fenix-image. Arguments are passed to `boardsim demo`. FENIX_JOBS (default: every core) caps
# the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${FENIX_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0*) echo "scripts/demo.sh: FENIX_JOBS=$jobs: give a whole number of jobs from 1" >&2; exit 2 ;;
esac

stage() { printf '\n==== %s ====\n' "$*"; }

stage "setup: packages"
bash scripts/setup.sh </dev/null

stage "release build (build/)"
cmake --preset native </dev/null
cmake --build --preset native -j"$jobs" </dev/null

if sim/boardsim demo --help </dev/null >/dev/null 2>&1; then
  stage "board simulator demo"
  exec sim/boardsim demo "$@"
fi

stage "sample image bundle (build/demo/)"
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/app/home/bin"
echo "fenixboot demo application" > "$demo/app/home/bin/distro-id"
printf '#!/bin/sh\necho "fenixboot demo application"\n' > "$demo/app/home/bin/mp.elf.strip"
chmod 755 "$demo/app/home/bin/mp.elf.strip"
tar -czf "$demo/app.tar.gz" -C "$demo/app" home
head -c 300000 /dev/urandom > "$demo/kernel.bin"
head -c 4096 /dev/urandom > "$demo/uboot.bin"
fi=build/fenix-image
set -x
$fi create -t kernel -V 3.1.0.7 -H 64 -o "$demo/kernel.sec" "$demo/kernel.bin"
$fi create -t uboot -V 2.0.1.0 --boot-header -o "$demo/uboot.sec" "$demo/uboot.bin"
$fi create -t app -V 1.2.10.11 -o "$demo/app.sec" "$demo/app.tar.gz"
$fi bundle -o "$demo/bundle.img" "$demo/uboot.sec" "$demo/kernel.sec" "$demo/app.sec"
$fi info "$demo/bundle.img"
$fi verify "$demo/bundle.img"
