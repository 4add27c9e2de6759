#!/usr/bin/env bash
# Builds the libFuzzer target of the remote-call decoders with clang++ in build-fuzz/
# and runs it for a bounded time on the seed corpus of remote/fuzz_corpus.
#   scripts/fuzz.sh              build, then run for 60 s
#   scripts/fuzz.sh 20           build, then run for 20 s
#   scripts/fuzz.sh --ctest      build, then run the CTest smoke test (about 20 s)
# Needs clang++ and libFuzzer's runtime (Debian: clang, libclang-rt-14-dev).
# A crash leaves its input in build-fuzz/ (crash-*) and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (install clang and libclang-rt-14-dev)" >&2
  exit 1
fi

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g"
cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DNORVANE_FUZZ=ON -DNORVANE_WERROR=ON >/dev/null
cmake --build build-fuzz --target norvane_remote_fuzz_reader

if [ "${1:-}" = "--ctest" ]; then
  exec ctest --test-dir build-fuzz -R norvane_remote_fuzz_reader_smoke --output-on-failure
fi

seconds="${1:-60}"
work=build-fuzz/remote/fuzz_work_corpus
mkdir -p "$work"
cd build-fuzz
exec ./bin/norvane_remote_fuzz_reader -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "../$work" ../remote/fuzz_corpus
