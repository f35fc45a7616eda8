#!/usr/bin/env bash
# Sets up everything and runs every test: the normal build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

jobs=$(nproc)
run_ctest() {  # run_ctest <build-dir> [ctest args...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@"
}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -LE slow

# Only the test programs that hold concurrency tests are built here.
BUILD_TARGETS="utils_tests dbtasks_tests" bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan -L concurrency
