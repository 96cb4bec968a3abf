#!/bin/bash
# The slot extraction step as a whole process, side by side with `cp` and `cat FILE > OUT` of the same slot
# file, in the same run, and the memory it takes.
# usage: bench/extract_bench.sh [BUILD_DIR] [MIB] [ROUNDS] [OUT_DIR]
# OUT_DIR (default /tmp) holds the slot file, the archive and the copies; the board's /tmp is RAM-backed, so
# /dev/shm is the closer stand-in for it on a desk whose /tmp is on disk. A release build gives the figures;
# pin the run to free cores (taskset -c 0,1 bench/extract_bench.sh build 64 11 /dev/shm).
#
# Time: each round runs the three commands once each, in a rotating order, every one timed by run-measured
# from its fork to the end of its wait (process start and exit included); the medians are compared.
# Memory: three more rounds of the extraction under run-measured --sample, which reads the process's
# /proc/PID/status every 50 us: RssAnon has no peak field, so its peak is the largest sample; VmHWM is the
# kernel's own peak of resident memory (the slot file's pages in the page cache included, which the kernel
# can drop and read again). The base is the RssAnon that extract-step reads at the start of its main.
# Goals: at most 1.3 times cp; anonymous memory at its peak at most 2 MiB above the program's start.
set -euo pipefail

build=${1:-${FENIX_BUILD:-$(dirname "$0")/../build}}
mib=${2:-64}
rounds=${3:-11}
out=${4:-/tmp}
measured="$build/run-measured"

work=$(mktemp -d "$out/extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Incompressible bytes, as a gzip payload is; the section is exactly MIB MiB with its 16-byte header.
head -c $((mib * 1048576 - 16)) /dev/urandom > "$work/payload"
"$build/fenix-image" create -t app -V 1.2.3.4 -o "$work/image1" "$work/payload" > /dev/null
rm "$work/payload"
section=$(stat -c %s "$work/image1")

# run-measured's own line comes last, after whatever the command printed.
seconds() { awk '/^seconds/ {v = $2} END {print v}'; }
run_extract() {
    rm -f "$work/coraximage.tar.gz"
    "$measured" -- "$build/extract-step" "$work/image1" "$work/coraximage.tar.gz" | seconds
}
run_cp() {
    rm -f "$work/copy"
    "$measured" -- cp "$work/image1" "$work/copy" | seconds
}
run_cat() {
    rm -f "$work/cat"
    "$measured" --stdout "$work/cat" -- cat "$work/image1" | seconds
}

extract_times=()
cp_times=()
cat_times=()
order=(extract cp cat)
for ((i = 0; i < rounds; i++)); do
    for ((k = 0; k < 3; k++)); do
        case ${order[(i + k) % 3]} in
        extract) extract_times+=("$(run_extract)") ;;
        cp) cp_times+=("$(run_cp)") ;;
        cat) cat_times+=("$(run_cat)") ;;
        esac
    done
done

peak_anon=0
peak_rss=0
start_anon=0
for ((i = 0; i < 3; i++)); do
    rm -f "$work/coraximage.tar.gz"
    report=$("$measured" --sample -- "$build/extract-step" "$work/image1" "$work/coraximage.tar.gz")
    kib=$(awk '/^peak_anon_kib/ {print $2}' <<< "$report")
    ((kib > peak_anon)) && peak_anon=$kib
    kib=$(awk '/^peak_rss_kib/ {print $2}' <<< "$report")
    ((kib > peak_rss)) && peak_rss=$kib
    # An extract-step that does not say (an older build) is measured from the sampler's first reading.
    start_anon=$(awk '/^start_anon_kib/ {v = $2} /^first_anon_kib/ && v == "" {v = $2} END {print v}' \
        <<< "$report")
done
cmp -s <(tail -c +17 "$work/image1") "$work/coraximage.tar.gz" || { echo "the archive is not the payload" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
extract=$(median "${extract_times[@]}")
copy=$(median "${cp_times[@]}")
cat_median=$(median "${cat_times[@]}")

printf 'section            %d bytes (%d MiB) in %s\n' "$section" "$mib" "$out"
printf 'rounds             %d, commands in rotating order; load average %s before, %s after\n' "$rounds" \
    "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'extraction median  %.4f s  (all: %s)\n' "$extract" "${extract_times[*]}"
printf 'cp median          %.4f s  (all: %s)\n' "$copy" "${cp_times[*]}"
printf 'cat > OUT median   %.4f s  (all: %s)\n' "$cat_median" "${cat_times[*]}"
printf 'ratio to cp        %.2f (goal: at most 1.3)\n' "$(echo "$extract / $copy" | bc -l)"
printf 'ratio to cat       %.2f\n' "$(echo "$extract / $cat_median" | bc -l)"
printf 'anonymous memory   %d KiB at its peak (sampled), %d KiB at the start of main: start + %d KiB (goal: at most start + 2048 KiB)\n' \
    "$peak_anon" "$start_anon" "$((peak_anon - start_anon))"
printf 'resident memory    %d KiB at its peak (VmHWM) = section + %d KiB, the slot file'"'"'s pages included\n' \
    "$peak_rss" "$((peak_rss - section / 1024))"
