#!/usr/bin/env bash
# Shows every page working without the real services: starts the stand-in services on 127.0.0.1
# and the program, in a program folder of its own (build/try/), pointed at them. The link, code,
# captcha answer, search word and cloud login to try are printed first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
BUILD_TARGETS="varnel standin_world" bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

prog="$root/build/try"
mkdir -p "$prog/data"
ln -f build/src/app/varnel "$prog/varnel"
rm -f "$prog/data/settings.ini" "$prog/standins.txt"
build/tests/peers/standin_world "$prog" >"$prog/standins.txt" 2>"$prog/standins.log" &
world=$!
trap 'kill "$world" 2>/dev/null; wait "$world" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  grep -qx ready "$prog/standins.txt" && break
  kill -0 "$world" 2>/dev/null || { cat "$prog/standins.log" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$prog/standins.txt" || { echo "try: the stand-ins did not start" >&2; exit 1; }
grep -vx ready "$prog/standins.txt"

# The web engine refuses to run as root inside its sandbox.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "try: no display; showing the window on a virtual X server (xvfb-run)" >&2
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
  xvfb-run -a -s '-screen 0 1280x1024x24' "$prog/varnel"
else
  "$prog/varnel"
fi
