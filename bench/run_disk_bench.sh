#!/usr/bin/env bash
# Builds and runs the disk benchmark (bench/DiskBench.cpp) as root:
#   bash bench/run_disk_bench.sh slow [runs=3] [MiB=768] [ext4|exFAT]
#       pause, resume and exit on ext4 and exFAT (exfat-fuse) on a disk image whose writes are held to 8 MB/s
#       (both unless one is named)
#   bash bench/run_disk_bench.sh fusefat [rounds=3] [MiB=200] [--big-writes] [--no-sync-probe]
#       the engine against cp + sync on FAT32 through fusefat, then the sync probe
#   bash bench/run_disk_bench.sh fusefat-big [MiB=1536] [part MiB=20] [limit s=900] [--big-writes]
#       1.5 GiB into a 4.7 GB FAT32 image against dd (long: the engine run alone may take the limit)
#   bash bench/run_disk_bench.sh fusefat-resume [MiB=1900] [at MiB=1024] [part MiB=1] [resumes=3]
#       a download paused far into its file on FAT32 through fusefat, started again
#   bash bench/run_disk_bench.sh fusefat-sync [MiB=50] [--big-writes]
#       only the sync probe
# Everything it makes lives in one folder under /tmp; on any exit the clean-up ends what is left of
# the children (by their id), unmounts, removes the write throttle and the loop device, and the folder.
set -euo pipefail
mode=${1:-}
case "$mode" in
  slow | fusefat | fusefat-big | fusefat-resume | fusefat-sync) shift ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "run it as root: it mounts disk images and throttles a block device" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
# mtools reads the images back without the driver that wrote them.
if ! command -v mcopy >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mtools
fi
BUILD_TARGETS=disk_bench bash scripts/build.sh build-diskbench -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON

throttle=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
work=$(mktemp -d /tmp/varnel-diskbench.XXXXXX)
loop=""
majmin=""

alive() { # pid comm: the process is still the one we started
  [ -r "/proc/$1/comm" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  # The throttle first: whatever still has to reach the slow disk then goes at full speed.
  if [ -n "$majmin" ] && grep -q "^$majmin " "$throttle" 2>/dev/null; then
    echo "$majmin 0" >"$throttle"
  fi
  # Children the benchmark noted, and its nginx, if it did not end them itself.
  if [ -f "$work/pids" ]; then
    while read -r pid comm; do
      case "$comm" in fusefat | mount.exfat-fus) continue ;; esac # ends with its unmount below
      if alive "$pid" "$comm"; then kill -KILL "$pid" 2>/dev/null; fi
    done <"$work/pids"
  fi
  for pidfile in "$work"/varnel-nginx-*/nginx.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    if alive "$pid" nginx; then kill -TERM "$pid" 2>/dev/null; fi
  done
  # Every mount under the work folder, deepest first; a FUSE driver ends with its unmount.
  for _ in 1 2 3; do
    mounts=$(awk -v w="$work" 'index($2, w "/") == 1 {print $2}' /proc/self/mounts | sort -r)
    [ -z "$mounts" ] && break
    for m in $mounts; do umount "$m" 2>/dev/null || sleep 1; done
  done
  mounts=$(awk -v w="$work" 'index($2, w "/") == 1 {print $2}' /proc/self/mounts | sort -r)
  for m in $mounts; do umount -l "$m" 2>/dev/null; done
  if [ -f "$work/pids" ]; then
    while read -r pid comm; do
      case "$comm" in fusefat | mount.exfat-fus) ;; *) continue ;; esac
      for _ in $(seq 100); do alive "$pid" "$comm" || break; sleep 0.1; done
      if alive "$pid" "$comm"; then kill -KILL "$pid" 2>/dev/null; fi
    done <"$work/pids"
  fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench=build-diskbench/bench/disk_bench
export TMPDIR="$work" # nginx's folder and source file too, on the machine's own disk
status=0
if [ "$mode" = slow ]; then
  # A 2 GiB disk on a loop device (direct I/O to its image, so that the image's own page cache does
  # not stand between). The benchmark formats it as each file system in turn, and holds its writes
  # to 8 MB/s by the root cgroup's rule (every writer of the device, the kernel's write-back threads
  # too) once nothing of mkfs is left.
  truncate -s 2G "$work/slow.img"
  loop=$(losetup --find --show --direct-io=on "$work/slow.img")
  majmin=$(cat "/sys/block/$(basename "$loop")/dev")
  "$bench" slow "$work" "$loop" "$majmin" "$@" || status=$?
else
  "$bench" "$mode" "$work" "$@" || status=$?
fi
exit "$status"
