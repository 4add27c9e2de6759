#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz/ and runs them for a bounded
# time on their seed corpora:
#   remote  the remote-call decoders (remote/fuzz_corpus)
#   packet  the data-packet reader (packet/fuzz_corpus)
#   scripts/fuzz.sh              build, then run each target for 60 s
#   scripts/fuzz.sh 20           build, then run each target for 20 s
#   scripts/fuzz.sh 20 packet     build, then run only the named target for 20 s
#   scripts/fuzz.sh --ctest      build, then run the CTest smoke tests (about 20 s each)
# Needs clang++ and libFuzzer's runtime (Debian: clang, libclang-rt-14-dev).
# A crash leaves its input in build-fuzz/ (crash-*) and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (install clang and libclang-rt-14-dev)" >&2
  exit 1
fi

# name, executable, source folder (seed corpus in <folder>/fuzz_corpus)
targets=(
  "remote norvane_remote_fuzz_reader remote"
  "packet norvane_packet_fuzz_reader packet"
)

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -g"
cmake -S . -B build-fuzz -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DNORVANE_FUZZ=ON -DNORVANE_WERROR=ON >/dev/null
executables=()
for t in "${targets[@]}"; do
  read -r _ exe _ <<<"$t"
  executables+=("$exe")
done
cmake --build build-fuzz --target "${executables[@]}"

if [ "${1:-}" = "--ctest" ]; then
  exec ctest --test-dir build-fuzz -R '^norvane_.*_fuzz_.*_smoke$' --output-on-failure
fi

seconds="${1:-60}"
only="${2:-}"
cd build-fuzz
ran=0
for t in "${targets[@]}"; do
  read -r name exe dir <<<"$t"
  if [ -n "$only" ] && [ "$only" != "$name" ]; then continue; fi
  work="$dir/fuzz_work_corpus"
  mkdir -p "$work"
  echo "fuzz.sh: $exe for $seconds s" >&2
  ./bin/"$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" "../$dir/fuzz_corpus"
  ran=1
done
if [ "$ran" = 0 ]; then
  echo "fuzz.sh: no target named '$only' (remote, packet)" >&2
  exit 2
fi
