#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs to build, run and test.
# Skips apt-get entirely when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  unixodbc unixodbc-dev libsqliteodbc tdsodbc
  postgresql odbc-postgresql  # the throw-away test cluster (scripts/pg-test-cluster.sh)
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev  # scripts/fuzz.sh: clang++ and libFuzzer's runtime
  clang-format              # scripts/check-format.sh
  locales                   # pt_BR.UTF-8 for the locale tests (generated below)
  libsodium-dev
  qt6-base-dev xvfb xauth fonts-dejavu-core  # norvane-console; its tests under Xvfb
  trayer                                      # a tray host for the Xvfb tray tests
  systemd                   # scripts/test-deb.sh: systemd-analyze verify of the service unit
)

# The locale tests format numbers and dates the way a Brazilian shop's machine does.
generate_locale() {
  locale -a 2>/dev/null | grep -qi '^pt_BR\.utf-\?8$' && return 0
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO sed -i 's/^# *\(pt_BR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^pt_BR.UTF-8 UTF-8' /etc/locale.gen || echo 'pt_BR.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  generate_locale
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
generate_locale
