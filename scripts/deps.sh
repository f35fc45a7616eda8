#!/usr/bin/env bash
# The one list of Debian packages that building, testing and running need.
# Installs only what is missing, so a prepared machine never touches the network.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # core libraries
  libcurl4-openssl-dev libsqlite3-dev libjsoncpp-dev zlib1g-dev libminizip-dev
  libssl-dev libspdlog-dev libfmt-dev
  # tests: GoogleTest, the openssl command for the throw-away CA, clang for the fuzzer,
  # nginx and Apache as real file hosts, sqlite3 to read plain reference files, the FUSE drivers
  # and mkfs tools of USB sticks and external disks (exFAT, FAT32, NTFS)
  libgtest-dev libgmock-dev openssl clang libclang-rt-14-dev nginx apache2 sqlite3
  fuse3 exfat-fuse exfatprogs fusefat dosfstools ntfs-3g
  # the power-loss test disk: a FUSE file system of our own
  libfuse3-dev
  # HTTPS needs the system's CA store; a minimal system has none
  ca-certificates
  # the user interface: Qt 6 Widgets, SVG skins, the web engine and the CJK font
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-svg-dev libqt6svg6
  qt6-webengine-dev qt6-webengine-dev-tools qt6-qpa-plugins qt6-image-formats-plugins libgl-dev
  fonts-wqy-microhei
  # Qt's own dialogs and buttons in Chinese (qtbase_zh_CN.qm)
  qt6-translations-l10n
  # real windows and the tray in tests
  xvfb xauth trayer xdotool dbus-x11
  # a private session bus for the file manager stand-in
  dbus-daemon
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
