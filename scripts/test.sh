#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
NORVANE_SCREENSHOT="$PWD/docs/console.png" xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb build/tests/console_xvfb_test  # tray under Xvfb; writes docs/console.png
# The remote-call decoders under libFuzzer for a bounded time.
scripts/fuzz.sh --ctest
