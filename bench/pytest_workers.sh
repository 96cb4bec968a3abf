#!/usr/bin/env bash
# The desk board and tool tests (as scripts/test.sh's pytest stage runs them) once per worker count, to pick
# the count: prints each run's wall time, its tests passed and failed (with the failed tests' names), and the
# peak of the machine's used memory during the run. Run it on the cores to measure, alone, after a release
# and a PowerPC build, e.g.
#
#   taskset -c 0,1 bash bench/pytest_workers.sh 2 4 6 8 12
#
# usage: bench/pytest_workers.sh WORKERS...   (logs in build/bench-workers/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -gt 0 ] || { sed -n 9p "$0" >&2; exit 2; }
out=$root/build/bench-workers
mkdir -p "$out"
used_mb() { free -m | awk '/^Mem:/ { print $3 }'; }

printf '%8s %8s %7s %7s %9s  %s\n' workers seconds passed failed peak-MB failed-tests
for n in "$@"; do
    log=$out/n$n-on$(nproc)cpus.log
    peak_file=$out/n$n-on$(nproc)cpus.peak
    base=$(used_mb)
    ( peak=0; while :; do u=$(used_mb); [ "$u" -le "$peak" ] || { peak=$u; echo "$peak" >"$peak_file"; }; sleep 1; done ) &
    sampler=$!
    start=$(date +%s.%N)
    FENIX_BUILD="$root/build" /usr/bin/python3 -m pytest -n "$n" -p no:cacheprovider -q -rf \
        --ignore-glob='tests/board/test_e500_*' tests/tools tests/board </dev/null >"$log" 2>&1 || true
    end=$(date +%s.%N)
    kill "$sampler"; wait "$sampler" 2>/dev/null || true
    summary=$(tail -n 1 "$log")   # e.g. "2 failed, 975 passed, 1 error in 130.21s"
    passed=$(grep -Eo '[0-9]+ passed' <<<"$summary" | cut -d' ' -f1 || true)
    failed=$(grep -Eo '[0-9]+ (failed|errors?)' <<<"$summary" | cut -d' ' -f1 | paste -sd+ | bc || true)
    names=$(sed -n 's/^\(FAILED\|ERROR\) \([^ ]*\).*/\2/p' "$log" | sed 's/.*:://' | paste -sd' ' || true)
    peak=$(cat "$peak_file" 2>/dev/null || echo "$base")
    printf '%8s %8.0f %7s %7s %9s  %s\n' "$n" "$(echo "$end - $start" | bc)" "${passed:-0}" "${failed:-0}" \
        "$((peak - base))" "$names"
done
