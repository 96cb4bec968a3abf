#!/usr/bin/env bash
# Builds fenixboot four ways (the presets of CMakePresets.json, warnings as errors) and runs every test, in
# stages:
#
#   usage: scripts/test.sh [STAGE...]     (no STAGE: every stage, as CI runs it)
#
#   setup    the Debian packages of scripts/apt-packages.txt that are missing (scripts/setup.sh)
#   release  native release build (build/): the board program, fenix-image, the simulator
#   layers   #include lines against src/layers.txt, each layer linked alone (build/)
#   ppc      the PowerPC board build (build-ppc/), its unit tests under qemu-user
#   asan     native unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, gcc (build-asan/)
#   clang    the same with clang (build-clang/)
#   fuzz     the libFuzzer targets (build-fuzz/, clang), each run for about 15 s
#   install  the board and tools components installed into a staging directory (build/stage/), checked
#   pytest   the tool tests and the board scenarios on the desk machine (FENIX_BUILD=build/)
#   e500     the e500 machine (build-e500/: PowerPC kernel, busybox, the board's programs), the board
#            scenarios on it (pytest --machine e500)
#
# A named stage runs the stages it needs first (release for layers; release and layers for fuzz, whose own
# build of fenix-image and the layer check's both build in build/; release and ppc for install, pytest and
# e500; setup for all), each only rebuilding what changed. Stages run side by side as soon as what
# they need is done, except that the CPU-bound ones (the builds and their unit tests, then e500) take turns
# in one lane, in the order above, and give way to the rest (nice); pytest and fuzz mostly wait or run for a
# fixed time and go beside them. Each stage writes its output to build/test-logs/STAGE.log, printed whole
# when the stage ends; at the end come the logs of the stages that failed and a table of every stage's
# status, wall time and CPU time. A failed stage does not stop the stages that do not need it; the status is
# non-zero if any stage failed or could not run.
#
# FENIX_JOBS (default: every core this process may run on) caps the parallel jobs of each stage (build jobs,
# unit tests, fuzz targets, pytest workers), for a machine shared with other work. The board tests run more
# workers than cores, since they mostly wait: 6 per core, at most 32 (see README, How long the tests take).
# Where ccache is installed the compilers run under it (CCACHE_DIR: ccache's default), so a second clone on
# the same machine rebuilds from the cache.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${FENIX_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0*) echo "scripts/test.sh: FENIX_JOBS=$jobs: give a whole number of jobs from 1" >&2; exit 2 ;;
esac

# name    needs          lane   nice  title
stage_table="
setup     -              -      0     packages (scripts/setup.sh)
release   setup          build  10    release build (build/)
layers    release        build  10    layer check: #include lines against src/layers.txt, each layer linked alone
ppc       setup          build  10    PowerPC build and its unit tests under qemu-user (build-ppc/)
asan      setup          build  10    sanitizer build and unit tests, gcc (build-asan/)
clang     setup          build  10    sanitizer build and unit tests, clang (build-clang/)
fuzz      release,layers -      15    fuzz targets, about 15 s each side by side (build-fuzz/, clang)
install   release,ppc    -      0     install into a staging directory (build/stage/)
pytest    release,ppc    -      0     tool tests and board scenarios on the desk machine (pytest, FENIX_BUILD=build/)
e500      release,ppc    build  0     e500 machine: kernel, busybox and board programs (build-e500/), the board scenarios on it
"
stages=()
declare -A needs lane nice_of title
while read -r name need ln nv text; do
  [ -n "$name" ] || continue
  stages+=("$name")
  needs[$name]=${need//,/ }; [ "$need" != - ] || needs[$name]=
  lane[$name]=$ln nice_of[$name]=$nv title[$name]=$text
done <<<"$stage_table"

usage() {
  echo "usage: scripts/test.sh [STAGE...]   stages: ${stages[*]} (none named: all)"
}
declare -A wanted
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
  esac
  if [ -z "$arg" ] || [ -z "${lane[$arg]+set}" ]; then
    echo "scripts/test.sh: no stage '$arg'" >&2
    usage >&2
    exit 2
  fi
  wanted[$arg]=1
done
if [ $# -eq 0 ]; then
  for s in "${stages[@]}"; do wanted[$s]=1; done
fi
# What a named stage needs runs too (the table lists every stage after the ones it needs).
for ((i = ${#stages[@]} - 1; i >= 0; i--)); do
  s=${stages[i]}
  if [ -n "${wanted[$s]:-}" ]; then
    for n in ${needs[$s]}; do wanted[$n]=1; done
  fi
done

# pytest workers: 6 a core, at most 32 (the e500 scenarios: 3 a core, 4 to 24); FENIX_JOBS, when set, caps
# both.
cores=$(nproc)
workers=$((cores * 6 < 32 ? cores * 6 : 32))
e500_workers=$((cores * 3 < 24 ? cores * 3 : 24))
[ "$e500_workers" -ge 4 ] || e500_workers=4
if [ -n "${FENIX_JOBS:-}" ]; then
  [ "$workers" -le "$jobs" ] || workers=$jobs
  [ "$e500_workers" -le "$jobs" ] || e500_workers=$jobs
fi

if command -v ccache >/dev/null; then
  # The same object from another clone's tree: paths below the tree are hashed relative to it.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache   # build-fuzz/ (scripts/fuzz.sh)
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  launcher=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi

# ---- the stages: each fails at its first failing command

stage_setup() {
  bash scripts/setup.sh
}

build_preset() {
  cmake --preset "$1" "${launcher[@]}"
  cmake --build --preset "$1" -j"$jobs"
}

stage_release() {
  build_preset native
}

stage_ppc() {
  build_preset ppc
  ctest --preset ppc -j"$jobs"
}

stage_layers() {
  /usr/bin/python3 scripts/check_layers.py
  cmake --build build -j"$jobs" --target layer_link_check
}

stage_asan() {
  build_preset asan
  ctest --preset asan -j"$jobs"
}

stage_clang() {
  build_preset clang
  ctest --preset clang -j"$jobs"
}

stage_fuzz() {
  bash scripts/fuzz.sh -t 15 -j "$((jobs < 6 ? jobs : 6))"
}

check_stage() {
  local board=build/stage/usr/sbin/fenixboot
  # ELF header: e_ident[EI_DATA] 2 is big-endian, e_machine 20 is PowerPC (read big-endian).
  [ -x "$board" ] && [ "$(od -An -tu1 -j5 -N1 "$board" | tr -d ' ')" = 2 ] &&
    [ "$(od -An -tu1 -j18 -N2 "$board" | tr -d ' \n')" = 020 ] ||
    { echo "stage: $board is not a PowerPC executable"; return 1; }
  env -u FENIX_BUILD build/stage/usr/bin/fenix-image --version &&
    env -u FENIX_BUILD build/stage/usr/bin/boardsim --version &&
    [ -x build/stage/usr/libexec/fenixboot/boardsim-devices ] ||
    { echo "stage: the staging directory is incomplete"; return 1; }
  find build/stage -type f -o -type l | sort
}

stage_install() {
  # As a package build does it: the board program from the PowerPC build, the desk tools from the native one.
  rm -rf build/stage
  DESTDIR="$root/build/stage" cmake --install build-ppc --prefix /usr --component board
  DESTDIR="$root/build/stage" cmake --install build --prefix /usr --component tools
  check_stage
}

# pytest's scratch directories: this run's own, not the /tmp/pytest-of-USER that every run on the machine
# shares. A passed test's directory is removed as it ends (tests/conftest.py); a failed one's stays here.
pytest_scratch() {
  mktemp -d "${TMPDIR:-/tmp}/fenix-$1.XXXXXX"
}

stage_pytest() {
  echo "pytest: $workers workers on $cores cores"
  local scratch
  scratch=$(pytest_scratch desk)
  echo "pytest: the board scenarios on the desk machine; scratch directories in $scratch"
  FENIX_BUILD="$root/build" /usr/bin/python3 -m pytest -n "$workers" -p no:cacheprovider \
    --basetemp="$scratch" --machine desk tests/tools tests/board
}

stage_e500() {
  # The board program of build-ppc/ on QEMU's ppce500 with a real kernel; built once, then only what changed.
  bash scripts/build-e500.sh -j"$jobs"
  # Every board scenario that the e500 machine can run, and its own. QEMU emulates the board's core, so these
  # use the CPU more than the desk's do, but they still mostly wait: 3 workers a core, 4 to 24.
  echo "e500: $e500_workers workers on $cores cores"
  local scratch
  scratch=$(pytest_scratch e500)
  echo "e500: the board scenarios on the e500 machine; scratch directories in $scratch"
  FENIX_BUILD="$root/build" /usr/bin/python3 -m pytest -n "$e500_workers" -p no:cacheprovider \
    --basetemp="$scratch" --machine e500 tests/board
}

# ---- running them

logs=$root/build/test-logs
mkdir -p "$logs"
declare -A state why pid_of stage_of
lane_busy=()
for s in "${stages[@]}"; do
  state[$s]=skipped
  if [ -n "${wanted[$s]:-}" ]; then state[$s]=waiting; rm -f "$logs/$s.log" "$logs/$s.result"; fi
done

start_stage() {
  local s=$1
  state[$s]=running
  [ "${lane[$s]}" = - ] || lane_busy+=("${lane[$s]}")
  (
    set +e
    [ "${nice_of[$s]}" -eq 0 ] || renice -n "${nice_of[$s]}" -p "$BASHPID" >/dev/null
    start=$(date +%s.%N)
    (set -e; "stage_$s") >"$logs/$s.log" 2>&1
    rc=$?
    end=$(date +%s.%N)
    times >"$logs/$s.times"
    # times: this shell's user and system time, then its children's (every command the stage waited for).
    cpu=$(tr 'ms\n' '   ' <"$logs/$s.times" | awk '{ for (i = 1; i <= NF; i += 2) t += $i * 60 + $(i + 1); print t }')
    echo "$rc $(echo "$end - $start" | bc) $cpu $(echo "$start - $run_start" | bc)" >"$logs/$s.result"
  ) &
  pid_of[$s]=$!
  stage_of[$!]=$s
}

finish_stage() {
  local s=$1 rc wall cpu began
  read -r rc wall cpu began <"$logs/$s.result" || { rc=1 wall=0 cpu=0 began=0; }
  [ "$rc" -eq 0 ] && state[$s]=ok || state[$s]=failed
  why[$s]="$rc $wall $cpu $began"
  local l busy=()
  for l in "${lane_busy[@]}"; do [ "$l" = "${lane[$s]}" ] || busy+=("$l"); done
  lane_busy=("${busy[@]}")
  printf '\n==== %s: %s ====\n' "$s" "${title[$s]}"
  cat "$logs/$s.log"
  printf -- '---- %s: %s in %.0f s (CPU %.0f s); log: %s\n' "$s" \
    "$([ "$rc" -eq 0 ] && echo ok || echo "FAILED (status $rc)")" "$wall" "$cpu" "$logs/$s.log"
}

lane_is_busy() {
  local l
  for l in "${lane_busy[@]}"; do [ "$l" != "$1" ] || return 0; done
  return 1
}

run_start=$(date +%s.%N)
while :; do
  for s in "${stages[@]}"; do
    [ "${state[$s]}" = waiting ] || continue
    ready=1
    for n in ${needs[$s]}; do
      case ${state[$n]} in
        ok) ;;
        failed | "not run") state[$s]="not run" why[$s]="needs $n"; continue 2 ;;
        *) ready=0 ;;
      esac
    done
    [ "$ready" -eq 1 ] || continue
    [ "${lane[$s]}" = - ] || ! lane_is_busy "${lane[$s]}" || continue
    start_stage "$s"
  done
  [ ${#stage_of[@]} -gt 0 ] || break
  pid=
  wait -n -p pid "${!stage_of[@]}" || true
  [ -n "$pid" ] || continue
  s=${stage_of[$pid]}
  unset "stage_of[$pid]"
  finish_stage "$s"
done
run_end=$(date +%s.%N)

status=0
for s in "${stages[@]}"; do
  case ${state[$s]} in
    failed)
      status=1
      printf '\n==== the log of the failed stage %s (%s) ====\n' "$s" "$logs/$s.log"
      cat "$logs/$s.log" ;;
    "not run") status=1 ;;
  esac
done

# The times in seconds: the stage's wall and CPU time (its commands'), and when it began and ended, counted
# from the start of the run.
printf '\n%-8s %-26s %8s %8s %8s %8s\n' stage status wall-s cpu-s began-s ended-s
for s in "${stages[@]}"; do
  case ${state[$s]} in
    skipped) continue ;;
    "not run") printf '%-8s %-26s %8s %8s %8s %8s\n' "$s" "not run (${why[$s]})" - - - - ;;
    *)
      read -r rc wall cpu began <<<"${why[$s]}"
      printf '%-8s %-26s %8.0f %8.0f %8.0f %8.0f\n' "$s" \
        "$([ "$rc" -eq 0 ] && echo ok || echo "FAILED (status $rc)")" "$wall" "$cpu" "$began" \
        "$(echo "$began + $wall" | bc)" ;;
  esac
done
printf '%-8s %-26s %8.0f\n' all "$([ "$status" -eq 0 ] && echo ok || echo FAILED)" "$(echo "$run_end - $run_start" | bc)"
exit "$status"
