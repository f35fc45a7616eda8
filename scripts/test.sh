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

# GUI tests that need a real X server share one Xvfb and run one at a time (one tray, one mouse).
run_xvfb_ctest() {  # run_xvfb_ctest <build-dir> [ctest args...]
  local dir=$1; shift
  xvfb-run -a -s '-screen 0 1280x1024x24' \
    ctest --test-dir "$dir" --output-on-failure -j1 --timeout 600 -L xvfb "$@"
}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build -LE xvfb
run_xvfb_ctest build

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON
# Window tests run here too, without the web engine (Chromium is not built for the sanitizers).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -LE "slow|webengine|xvfb"

# Only the test programs that hold concurrency tests are built here.
BUILD_TARGETS="utils_tests dbtasks_tests dal_http_concurrency_tests peers_tests ariac_engine_tests" bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan -L concurrency

# The reply envelope under libFuzzer for a bounded time, from seeds the test code writes.
CC=clang CXX=clang++ BUILD_TARGETS="envelope_fuzz envelope_fuzz_seeds" \
  bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FUZZ=ON
build-fuzz/tests/fuzz/envelope_fuzz_seeds build-fuzz/corpus
build-fuzz/tests/fuzz/envelope_fuzz -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
  -print_final_stats=1 build-fuzz/corpus
