#!/usr/bin/env bash
# Takes a new picture of the console window under Xvfb (an order in its request and log
# panes) and puts it in docs/console.png, the picture the README shows. Builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
NORVANE_SCREENSHOT="$PWD/docs/console.png" xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb build/tests/xvfb_qt_test
echo "docs/console.png refreshed"
