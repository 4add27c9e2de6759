#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs to build, run and test.
# Skips apt-get entirely when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  unixodbc unixodbc-dev libsqliteodbc tdsodbc
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev  # scripts/fuzz.sh: clang++ and libFuzzer's runtime
  libsodium-dev
  qt6-base-dev xvfb xauth fonts-dejavu-core  # norvane-console; its tests under Xvfb
  trayer                                      # a tray host for the Xvfb tray tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
