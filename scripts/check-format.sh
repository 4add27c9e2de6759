#!/usr/bin/env bash
# Checks that C++ files follow the project's .clang-format; changes nothing.
#   scripts/check-format.sh          every tracked .h and .cpp file
#   scripts/check-format.sh REV      only those changed since REV (added or modified)
# Lists the files that are off and exits 1; `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check-format.sh: clang-format not found (install clang-format)" >&2
  exit 1
fi
if [ $# -gt 0 ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=AM "$1" -- '*.h' '*.cpp')
else
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
fi
off=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then off+=("$f"); fi
done
if [ ${#off[@]} -gt 0 ]; then
  echo "not formatted with .clang-format (clang-format -i FILE mends each):"
  printf '  %s\n' "${off[@]}"
  exit 1
fi
echo "format: ${#files[@]} files checked, all formatted"
