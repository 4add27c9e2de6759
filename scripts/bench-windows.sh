#!/usr/bin/env bash
# The order benchmark once with the Windows build under wine and once with the Linux build,
# on the same small sizes, one after the other: prints each figure and the ratio wine/Linux
# of each. A sanity check that the Windows build runs an order as the Linux one does, within
# a factor wine explains; nothing here fails on a figure.
#
# Run after scripts/build.sh and scripts/test-windows.sh (it uses build/ and build-win/ and
# the wine prefix the latter made); builds the benchmark in each if it is missing or old.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
export WINEPREFIX="$PWD/build-win/wine"
export WINEDEBUG="${WINEDEBUG:-fixme-all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# Quiet unless a build fails, which then shows why.
for dir in build build-win; do
  out=$(cmake --build "$dir" --target norvane-order-bench 2>&1) || {
    echo "$out" >&2
    echo "building norvane-order-bench in $dir failed" >&2
    exit 1
  }
done
wineserver -p >/dev/null 2>&1 || true  # one server for the run, as test-windows.sh keeps

# Small sizes: the whole script stays within a couple of minutes under wine.
args=(--sales 200 --clients 1000 --orders 100 --no-fsync)
work=$(mktemp -d)
trap 'rm -rf "$work"; wineserver -k >/dev/null 2>&1 || true' EXIT

echo "order benchmark: ${args[*]}"
build/bin/norvane-order-bench "${args[@]}" >"$work/linux.txt"
wine build-win/bin/norvane-order-bench.exe "${args[@]}" >"$work/wine.txt" 2>"$work/wine.err" || {
  cat "$work/wine.txt" "$work/wine.err" >&2
  exit 1
}

# "flushes off: server=4.6 orders/s floor=14.0 orders/s ratio=... processor per order:
# server 7.700 ms floor 4.100 ms ...": one figure of a summary line.
figure() {  # file, pattern before the number
  sed -n "s/^flushes off:.*$2\([0-9.]*\).*/\1/p" "$1" | head -n 1
}
printf '%-34s %12s %12s %12s\n' "figure" "Linux" "wine" "wine/Linux"
for f in "server orders/s:server=" "floor orders/s:floor=" \
         "server processor ms per order:processor per order: server " \
         "floor processor ms per order:processor per order: server [0-9.]* ms floor "; do
  name=${f%%:*}
  pattern=${f#*:}
  linux=$(figure "$work/linux.txt" "$pattern")
  wine=$(figure "$work/wine.txt" "$pattern")
  if [ -z "$linux" ] || [ -z "$wine" ]; then
    echo "norvane-order-bench printed no '$name'" >&2
    exit 1
  fi
  ratio=$(awk -v w="$wine" -v l="$linux" 'BEGIN { if (l > 0) printf "%.2f", w / l; else print "-" }')
  printf '%-34s %12s %12s %12s\n' "$name" "$linux" "$wine" "$ratio"
done
echo "benchmarks under wine and on Linux: $(($(date +%s) - started)) s"
