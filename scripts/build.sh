#!/usr/bin/env bash
# Configures and builds into build/ (binaries in build/bin). In CI warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=$werror "$@" >/dev/null
cmake --build build -- -j"$(nproc)"
