#!/usr/bin/env bash
# Cross-builds the Windows x64 programs and tests with MinGW-w64 (scripts/windows-deps.sh
# installs the tool-chain and wine and builds what they link) into build-win/, and runs the
# tests under wine with ctest: ODBC goes through wine's odbc32 to the host's unixODBC and its
# SQLite3 driver, as on Linux. Prints how long each part took. Changes nothing in the
# working tree: what the tests write stays in build-win/ and the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
jobs="${NORVANE_JOBS:-$(nproc)}"
deps="${NORVANE_WIN_DEPS_DIR:-$PWD/build-win-deps}"
NORVANE_WIN_DEPS_DIR="$deps" scripts/windows-deps.sh
deps_done=$(date +%s)

# wine keeps its own prefix in the build tree, made once; one wineserver kept running for
# the whole run makes each test process start in a fraction of a second.
export WINEPREFIX="$PWD/build-win/wine"
export WINEDEBUG="${WINEDEBUG:-fixme-all}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers on a new prefix
mkdir -p build-win
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
fi
# The server wineboot leaves (or one from an earlier run) ends a few seconds after its last
# process, and a test that starts while it is ending loses its connection ("wine client
# error: recvmsg: Connection reset by peer"). It is stopped here and one persistent server
# is started for the whole run.
# The first program under a server starts wine's own services, which live as long as the
# server and keep the standard output they were given: started by a test, they would hold
# the pipe ctest reads a test's output from, and ctest would wait for them. They are
# started here, writing nowhere.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p
wine sc query >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DNORVANE_WIN_DEPS="$deps/prefix" \
  "${launcher[@]}" >/dev/null
# The programs, and the test programs that run under wine: the platform layer (child
# processes, the service against wine's service manager), the text, file, date and JSON routines,
# the remote-call codecs and the data packets, the data set layer and the providers on both
# backends, the tables and the demo database, the order scenarios, the HTTP reader and the
# command-line tool's commands, and what the console window does. Each program's cases run
# in one process (cmake/Targets.cmake).
programs=(norvane-server norvane-cli)
suites=(
  child_process_test service_test
  datetime_test ustring_test sysutils_test json_test
  reader_test wire_json_test row_test messages_test olevariant_test packet_test packet_json_test
  statement_test dataset_test provider_test
  tables_test schema_sql_test demo_database_test
  request_text_test order_service_test resend_guard_test client_lookup_test pgsql_test
  rest_http_test provider_commands_test console_logic_test
)
cmake --build build-win -j"$jobs" --target "${programs[@]}" "${suites[@]}"
built=$(date +%s)

ctest --test-dir build-win --output-on-failure -j"$jobs" -L "^($(IFS='|'; echo "${suites[*]}"))\$"
finished=$(date +%s)

echo "windows: dependencies $((deps_done - started)) s, build $((built - deps_done)) s," \
  "tests under wine $((finished - built)) s, all $((finished - started)) s"
