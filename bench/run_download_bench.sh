#!/usr/bin/env bash
# Builds and runs the download benchmark (1 GiB from nginx on 127.0.0.1 against aria2c and curl).
# aria2c is needed only here, so it is installed here, not with the project's packages.
#   bash bench/run_download_bench.sh [size MiB] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
if ! command -v aria2c >/dev/null || ! command -v curl >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends aria2 curl
fi
BUILD_TARGETS=download_bench bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
exec build-bench/bench/download_bench "$@"
