#!/usr/bin/env bash
# Builds and runs the download benchmark (1 GiB from nginx on 127.0.0.1 against aria2c and curl);
# each engine's output is compared with the source file, and its part-map commits are timed.
# aria2c is needed only here, so it is installed here, not with the project's packages.
#   bash bench/run_download_bench.sh [size MiB] [rounds] [--anchor COMMIT] [--cold]
# --anchor COMMIT: the engine of that commit runs alongside, built from a git worktree of this
# repository in build-bench-anchor/ (nothing is fetched).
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
args=()
while (($#)); do
  if [ "$1" = --anchor ]; then
    commit=$(git rev-parse --verify "${2:?--anchor needs a commit}^{commit}")
    tree=build-bench-anchor/src
    if [ -d "$tree" ]; then
      git -C "$tree" checkout -q --detach "$commit"
    else
      git worktree add -q --detach "$tree" "$commit"
    fi
    BUILD_TARGETS=download_bench bash "$tree/scripts/build.sh" "$root/build-bench-anchor/build" \
      -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON -DVARNEL_UI=OFF
    args+=(--anchor "$root/build-bench-anchor/build/bench/download_bench" --anchor-name "${commit:0:7}")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
BUILD_TARGETS=download_bench bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
exec build-bench/bench/download_bench "${args[@]}"
