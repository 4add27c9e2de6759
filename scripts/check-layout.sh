#!/usr/bin/env bash
# Checks that the README's layout table names every folder that builds something (holds a
# CMakeLists.txt) and nothing else, so the description of the tree stays true. Changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t built < <(git ls-files -- '*/CMakeLists.txt' | xargs -n1 dirname | sort -u)
mapfile -t listed < <(sed -n '/^## Layout/,/^## /p' README.md | grep -o '^| `[^`]*/`' | sed 's/^| `//; s/\/`$//' | sort -u)
missing=$(comm -23 <(printf '%s\n' "${built[@]}") <(printf '%s\n' "${listed[@]}"))
stale=$(comm -13 <(printf '%s\n' "${built[@]}") <(printf '%s\n' "${listed[@]}"))
if [ -n "$missing$stale" ]; then
  [ -z "$missing" ] || { echo "folders the README's layout table does not list:"; printf '  %s/\n' $missing; }
  [ -z "$stale" ] || { echo "folders the README's layout table lists that build nothing:"; printf '  %s/\n' $stale; }
  exit 1
fi
echo "layout: ${#built[@]} folders, each listed once in the README"
