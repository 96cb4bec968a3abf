#!/bin/bash
# The slot extraction step against a plain cp of the same slot file, in the same run.
# usage: bench/extract_bench.sh [BUILD_DIR] [MIB] [ROUNDS] [OUT_DIR]
# OUT_DIR (default /tmp) holds the slot file, the archive and the copy; the board's /tmp is RAM-backed, so
# /dev/shm is the closer stand-in for it on a desk whose /tmp is on disk. A release build gives the figures.
# The extraction reads the whole section, checks its CRC and only then writes the payload; the goals are at
# most twice the time of the copy and a peak memory of at most the section size plus 4 MiB.
set -euo pipefail

build=${1:-${FENIX_BUILD:-$(dirname "$0")/../build}}
mib=${2:-64}
rounds=${3:-7}
out=${4:-/tmp}

work=$(mktemp -d "$out/extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Incompressible bytes, as a gzip payload is; the section is exactly MIB MiB with its 16-byte header.
head -c $((mib * 1048576 - 16)) /dev/urandom > "$work/payload"
"$build/fenix-image" create -t app -V 1.2.3.4 -o "$work/image1" "$work/payload" > /dev/null
rm "$work/payload"
section=$(stat -c %s "$work/image1")

extract_times=()
copy_times=()
peak=0
for ((i = 0; i < rounds; i++)); do
    rm -f "$work/coraximage.tar.gz" "$work/copy"
    report=$("$build/extract-step" "$work/image1" "$work/coraximage.tar.gz")
    extract_times+=("$(awk '/^seconds/ {print $2}' <<< "$report")")
    kib=$(awk '/^peak_kib/ {print $2}' <<< "$report")
    ((kib > peak)) && peak=$kib

    start=$(date +%s.%N)
    cp "$work/image1" "$work/copy"
    end=$(date +%s.%N)
    copy_times+=("$(echo "$end - $start" | bc -l)")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
extract=$(median "${extract_times[@]}")
copy=$(median "${copy_times[@]}")

printf 'section            %d bytes (%d MiB) in %s\n' "$section" "$mib" "$out"
printf 'rounds             %d\n' "$rounds"
printf 'extraction median  %.4f s  (all: %s)\n' "$extract" "${extract_times[*]}"
printf 'cp median          %.4f s  (all: %s)\n' "$copy" "${copy_times[*]}"
printf 'ratio              %.2f (goal: at most 2)\n' "$(echo "$extract / $copy" | bc -l)"
printf 'peak memory        %d KiB = section + %d KiB (goal: at most section + 4096 KiB)\n' \
    "$peak" "$((peak - section / 1024))"
