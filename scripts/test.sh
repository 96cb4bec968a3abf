#!/usr/bin/env bash
# Installs what is missing, builds fenixboot three ways and runs every test:
#   build/       release build: the board program, fenix-image, the simulator (used by the board tests)
#   build-asan/  native unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-ppc/   the PowerPC board build; its unit tests run under qemu-user
#   build-fuzz/  the libFuzzer targets (clang), each run briefly
# then the tool and board tests (pytest, in parallel). Needs no input; exits non-zero if anything fails.
set -euo pipefail
exec </dev/null
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
status=0

stage() { printf '\n==== %s ====\n' "$*"; }

stage "setup: packages"
bash scripts/setup.sh

stage "release build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"

stage "sanitizer build (build-asan/)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENIX_SANITIZE=ON -DFENIX_BENCH=OFF
cmake --build build-asan -j"$jobs"

stage "PowerPC build (build-ppc/)"
cmake -S . -B build-ppc -DCMAKE_TOOLCHAIN_FILE="$root/cmake/powerpc-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build build-ppc -j"$jobs"

stage "unit tests, native with sanitizers (build-asan/)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 || status=1

stage "unit tests, PowerPC under qemu-user (build-ppc/)"
ctest --test-dir build-ppc --output-on-failure -j"$jobs" --timeout 900 || status=1

stage "fuzz targets, about 15 s each side by side (build-fuzz/, clang)"
bash scripts/fuzz.sh -t 15 || status=1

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
  FENIX_BUILD="$root/build" /usr/bin/python3 -m pytest -n auto -p no:cacheprovider "${test_dirs[@]}" || rc=$?
  [ "$rc" -eq 0 ] || status=1
else
  echo "no test files under tests/tools or tests/board"
fi
exit "$status"
