#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Changes nothing in the working tree:
# what the tests write stays in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/check-layout.sh
scripts/build.sh
# A throw-away PostgreSQL cluster for the PostgreSQL cases, stopped however the script ends.
pg_start=$SECONDS
trap 'scripts/pg-test-cluster.sh stop' EXIT
if ! NORVANE_TEST_PG="$(scripts/pg-test-cluster.sh start)"; then
  echo "PostgreSQL could not start here: its cases skip, each saying so" >&2
  NORVANE_TEST_PG=
fi
export NORVANE_TEST_PG
pg_up=$((SECONDS - pg_start))
ctest --test-dir build --output-on-failure -j"$(nproc)" -E Pgsql
pg_tests=$SECONDS
ctest --test-dir build --output-on-failure -j"$(nproc)" -R Pgsql
echo "PostgreSQL part: cluster up in ${pg_up} s, its tests in $((SECONDS - pg_tests)) s"
# The tray under Xvfb; the picture of the window goes into the build tree
# (scripts/refresh-screenshot.sh copies a new one over docs/console.png).
NORVANE_SCREENSHOT="$PWD/build/console.png" xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb build/tests/xvfb_qt_test
# The Debian package: built, installed on this machine, served through as its unit runs it,
# then purged again (it stops where norvane is installed already).
scripts/test-deb.sh
# The remote-call decoders under libFuzzer for a bounded time.
scripts/fuzz.sh --ctest
# The Windows x64 build, cross-built with MinGW-w64 and its tests run under wine. What it
# builds once per pinned version (scripts/windows-deps.sh) is kept outside the working tree,
# so that a new clone on the same machine does not build it again.
windows_start=$SECONDS
export NORVANE_WIN_DEPS_DIR="${NORVANE_WIN_DEPS_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/norvane-win-deps}"
scripts/test-windows.sh
# The order benchmark under wine beside the Linux build's: figures and their ratios.
scripts/bench-windows.sh
# The Windows service and the installer under wine's service manager, the Linux
# norvane-cli as the phone.
scripts/test-installer.sh
echo "Windows part: $((SECONDS - windows_start)) s"
