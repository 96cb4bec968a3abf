#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ in build-fuzz/ (clang, ASan, UBSan) and runs each of them
# side by side, from its seed corpus (scripts/fuzz-seeds.sh) and the corpus earlier runs left in
# build-fuzz/corpus/. Prints the runs and runs per second of every target; exits non-zero when a target
# found a crash, a hang, a read outside a buffer or a broken property (the input is kept in
# build-fuzz/artifacts/TARGET/, the log in build-fuzz/logs/TARGET.log).
#
#   usage: scripts/fuzz.sh [-t SECONDS] [-r RUNS] [-j JOBS] [TARGET...]
#     -t SECONDS  time per target (default 15)
#     -r RUNS     also stop a target after this many runs (default: no limit)
#     -j JOBS     targets run at once (default 6, at most the number of processors)
#     TARGET      names as in tests/fuzz/NAME_fuzz.cpp (default: all)
#
# Reproduce a finding: build-fuzz/fuzz_TARGET build-fuzz/artifacts/TARGET/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=15
runs=0
jobs=6
while getopts "t:r:j:" opt; do
    case $opt in
    t) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '9,13p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
cpus=$(nproc)
[ "$jobs" -le "$cpus" ] || jobs=$cpus

# fenix-image for the seeds comes from the release build, like every other tool the tests use.
cmake --preset native >/dev/null
cmake --build --preset native -j4 --target fenix-image >/dev/null

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DFENIX_FUZZ=ON -DFENIX_WERROR=ON -DFENIX_TESTS=OFF -DFENIX_BENCH=OFF \
    -DFENIX_SIM=OFF >/dev/null
cmake --build build-fuzz -j4 --target fuzz

out=$root/build-fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    # Every target this tree builds (a target whose reader is not in the tree yet is left out).
    for f in tests/fuzz/*_fuzz.cpp; do
        name=$(basename "$f" _fuzz.cpp)
        [ -x "build-fuzz/fuzz_$name" ] && targets+=("$name")
    done
fi
bash scripts/fuzz-seeds.sh "$root/build/fenix-image" "$out/seeds"

run_target() {
    local t=$1
    mkdir -p "$out/corpus/$t" "$out/seeds/$t" "$out/artifacts/$t" "$out/tmp/$t" "$out/logs"
    local extra=() rc
    rm -f "$out/logs/$t.status"
    [ "$runs" -gt 0 ] && extra+=(-runs="$runs")
    # Standard output carries only the board program's messages: discarded. A run that takes more than
    # 10 s is a hang. Scratch files (the installer's slot files) go to memory where it can, since on a
    # disk's file system creating and removing them takes most of a run; each run has a directory of its
    # own, removed afterwards, as a target that crashes cannot remove its own.
    local scratch="$out/tmp/$t"
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=$(mktemp -d /dev/shm/fenix-fuzz-run-XXXXXX); fi
    TMPDIR="$scratch" "$out/fuzz_$t" -max_total_time="$seconds" "${extra[@]}" -timeout=10 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
        "$out/corpus/$t" "$out/seeds/$t" </dev/null >"$out/logs/$t.log" 2>&1 && rc=0 || rc=$?
    echo "$rc" >"$out/logs/$t.status"
    [ "$scratch" = "$out/tmp/$t" ] || rm -rf "$scratch"
}

for t in "${targets[@]}"; do
    if [ ! -x "$out/fuzz_$t" ]; then
        echo "no fuzz target $t (tests/fuzz/${t}_fuzz.cpp)" >&2
        exit 2
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_target "$t" &
done
wait

status=0
printf '%-14s %12s %10s %8s  %s\n' target runs runs/s seconds result
for t in "${targets[@]}"; do
    rc=$(cat "$out/logs/$t.status" 2>/dev/null || echo 1)
    log=$out/logs/$t.log
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    result=ok
    if [ "$rc" -ne 0 ]; then
        result="FAILED (status $rc): see $log"
        status=1
    fi
    printf '%-14s %12s %10s %8s  %s\n' "$t" "${executed:-?}" "${per_second:-?}" "${took:-?}" "$result"
done
exit "$status"
