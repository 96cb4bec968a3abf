#!/usr/bin/env bash
# Installs what is missing, builds fenixboot four ways (the presets of CMakePresets.json, warnings as
# errors) and runs every test:
#   build/        native release build: the board program, fenix-image, the simulator (for the board tests)
#   build-asan/   native unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
#   build-clang/  the same with clang
#   build-ppc/    the PowerPC board build; its unit tests run under qemu-user
#   build-fuzz/   the libFuzzer targets (clang), each run for about 15 s
#   build-e500/   the e500 machine (PowerPC kernel, busybox, the board's programs), its board scenarios
# then runs the layer check, installs the board and tools components into a staging directory
# (build/stage/) and checks it, and runs the tool and board tests (pytest, in parallel). Needs no input;
# exits non-zero if anything fails. FENIX_JOBS (default: every core) caps the parallel jobs of each stage, for
# a machine shared with other work.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${FENIX_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0*) echo "scripts/test.sh: FENIX_JOBS=$jobs: give a whole number of jobs from 1" >&2; exit 2 ;;
esac
status=0

stage() { printf '\n==== %s ====\n' "$*"; }

stage "setup: packages"
bash scripts/setup.sh

stage "release build (build/)"
cmake --preset native
cmake --build --preset native -j"$jobs"

stage "sanitizer build (build-asan/)"
cmake --preset asan
cmake --build --preset asan -j"$jobs"

stage "clang sanitizer build (build-clang/)"
cmake --preset clang
cmake --build --preset clang -j"$jobs"

stage "PowerPC build (build-ppc/)"
cmake --preset ppc
cmake --build --preset ppc -j"$jobs"

stage "layer check: #include lines against src/layers.txt, each layer linked alone (build/)"
/usr/bin/python3 scripts/check_layers.py || status=1
cmake --build build -j"$jobs" --target layer_link_check || status=1

stage "unit tests, native with sanitizers (build-asan/)"
ctest --preset asan -j"$jobs" || status=1

stage "unit tests, clang with sanitizers (build-clang/)"
ctest --preset clang -j"$jobs" || status=1

stage "unit tests, PowerPC under qemu-user (build-ppc/)"
ctest --preset ppc -j"$jobs" || status=1

stage "fuzz targets, about 15 s each side by side (build-fuzz/, clang)"
bash scripts/fuzz.sh -t 15 -j "$((jobs < 6 ? jobs : 6))" || status=1

stage "install into a staging directory (build/stage/)"
# As a package build does it: the board program from the PowerPC build, the desk tools from the native one.
rm -rf build/stage
DESTDIR="$root/build/stage" cmake --install build-ppc --prefix /usr --component board
DESTDIR="$root/build/stage" cmake --install build --prefix /usr --component tools
check_stage() {
  local board=build/stage/usr/sbin/fenixboot
  # ELF header: e_ident[EI_DATA] 2 is big-endian, e_machine 20 is PowerPC (read big-endian).
  [ -x "$board" ] && [ "$(od -An -tu1 -j5 -N1 "$board" | tr -d ' ')" = 2 ] &&
    [ "$(od -An -tu1 -j18 -N2 "$board" | tr -d ' \n')" = 020 ] ||
    { echo "stage: $board is not a PowerPC executable"; return 1; }
  env -u FENIX_BUILD build/stage/usr/bin/fenix-image --version &&
    env -u FENIX_BUILD build/stage/usr/bin/boardsim --version &&
    [ -x build/stage/usr/libexec/fenixboot/boardsim-devices ] || return 1
  find build/stage -type f -o -type l | sort
}
check_stage || { echo "stage: the staging directory is incomplete"; status=1; }

stage "tool and board tests (pytest, FENIX_BUILD=build/)"
test_dirs=()
for d in tests/tools tests/board; do [ -d "$d" ] && test_dirs+=("$d"); done
have_tests=0
if [ ${#test_dirs[@]} -gt 0 ] &&
   [ -n "$(find "${test_dirs[@]}" -name 'test_*.py' -o -name '*_test.py' | head -n 1)" ]; then
  have_tests=1
fi
if [ "$have_tests" -eq 1 ]; then
  rc=0
  FENIX_BUILD="$root/build" /usr/bin/python3 -m pytest -n "$jobs" -p no:cacheprovider \
    --ignore-glob='tests/board/test_e500_*' "${test_dirs[@]}" || rc=$?
  [ "$rc" -eq 0 ] || status=1
else
  echo "no test files under tests/tools or tests/board"
fi

stage "e500 machine: kernel, busybox and board programs (build-e500/), its board scenarios"
# The board program of build-ppc/ on QEMU's ppce500 with a real kernel; built once, then only what changed.
e500_rc=0
bash scripts/build-e500.sh -j"$jobs" || e500_rc=1
if [ "$e500_rc" -eq 0 ]; then
  # The scenarios mostly wait (the bring-up's dots, the transfers, the reboot grace): at least four side by
  # side, also on two cores.
  FENIX_BUILD="$root/build" /usr/bin/python3 -m pytest -n "$(( jobs > 4 ? jobs : 4 ))" -p no:cacheprovider \
    tests/board/test_e500_*.py || e500_rc=1
fi
[ "$e500_rc" -eq 0 ] || status=1

exit "$status"
