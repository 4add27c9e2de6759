#!/usr/bin/env bash
# Tries the Windows service and the Windows installer under wine, in a wine prefix of its own
# made anew each run (build-win/wine-installer), with the Linux norvane-cli as the phone:
#   1. the service from the bare program: --service refused outside the service manager,
#      --install-service (twice: the second is refused), sc start, the README's demo order,
#      its line in the service's log file, net stop (a clean stop), net start,
#      --uninstall-service of the running service, and again (refused);
#   2. the installer, silent (/S /D=...): files (the console window too when build-win has
#      it), demo database, the Add/Remove Programs entry and the service it installs and
#      starts; the demo order through that service;
#      the silent uninstaller, then nothing of it left (files, folder, service, registry);
#   3. the installer without its service section (/NOSERVICE) into another folder: the
#      installed server run by hand answers; the uninstaller with /KEEPDATA keeps the
#      database and the settings only.
# Needs what scripts/windows-deps.sh installs (MinGW-w64, wine, makensis) and the Linux
# build's tool-chain. BUILD_DIR (default build) and BUILD_WIN_DIR (default build-win) choose
# the build trees; they are configured when they are not yet. Prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
started=$(date +%s)
fail() {
  echo "test-installer: FAILED: $*" >&2
  exit 1
}
say() { echo "test-installer: $*"; }
for tool in wine wineserver makensis x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/windows-deps.sh first"
done

# --- build: the Linux norvane-cli, the Windows programs and the installer ---
build=${BUILD_DIR:-build}
build_win=${BUILD_WIN_DIR:-build-win}
jobs="${NORVANE_JOBS:-2}"
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=ON \
    "${launcher[@]}" >/dev/null
fi
if [ ! -f "$build_win/build.ninja" ]; then
  cmake -S . -B "$build_win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DNORVANE_WIN_DEPS="${NORVANE_WIN_DEPS_DIR:-$PWD/build-win-deps}/prefix" "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j"$jobs" --target norvane-cli >/dev/null
cmake --build "$build_win" -j"$jobs" --target norvane-server norvane-cli windows-installer >/dev/null
cli="$src/$build/bin/norvane-cli"
with_console=no
if grep -q '^NORVANE_WIN_QT:PATH=.' "$build_win/CMakeCache.txt"; then with_console=yes; fi
installer=$(ls "$src/$build_win"/norvane-setup-*.exe)
say "built $installer ($(($(stat -c %s "$installer") / 1024)) KB, console: $with_console)"
built=$(date +%s)

# --- a wine prefix of its own, with the shop's regional settings for services ---
export WINEPREFIX="$src/$build_win/wine-installer"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installers on a new prefix
work=$(mktemp -d /tmp/norvane-installer.XXXXXX)
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 || true
# wine's own complaints (no display, no 32-bit wine) go to a file; the programs' output stays.
w() { wine "$@" 2>>"$work/wine.err" | tr -d '\r'; }
# The same with the program's standard error on standard output, less wine's complaint that
# it has no 32-bit part (which it makes on standard error too).
w2() {
  wine "$@" 2>&1 | tr -d '\r' |
    grep -v -e 'wine32 is missing' -e 'multiarch needs' -e 'dpkg --add-architecture' -e 'apt-get install wine32'
}
# The order's amounts and dates as a shop sets them: machine-wide environment variables,
# which services get; the service manager reads them when it starts, so wine starts anew.
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
w reg add "$env_key" /v NORVANE_DECIMAL_SEPARATOR /d , /f >/dev/null
w reg add "$env_key" /v NORVANE_SHORT_DATE_FORMAT /d dd/MM/yyyy /f >/dev/null
w reg add "$env_key" /v NORVANE_LONG_TIME_FORMAT /d hh:mm:ss /f >/dev/null
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p
w sc query >/dev/null || true # starts the service manager
prefix_ready=$(date +%s)
say "wine prefix $WINEPREFIX made ($((prefix_ready - built)) s)"

drive_c="$WINEPREFIX/drive_c"
port=$((20000 + RANDOM % 20000))
printf 'demo123\n' >"$drive_c/password.txt"
call() { "$cli" call --port "$port" --user demo --password-file "$drive_c/password.txt" "$@"; }
# The service's state word (RUNNING, STOPPED, ...); empty when there is no such service.
state() { w sc query norvane | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
wait_state() {
  for _ in $(seq 150); do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the service is $(state), not $1, after 30 s"
}
wait_answer() {
  for _ in $(seq 150); do
    call EchoString x 1 >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "no answer on port $port after 30 s"
}
order() {
  local answer
  answer=$(call ReverseString "@$src/docs/examples/order-table-12.txt") || fail "the order: $answer"
  grep -q "Enviado com sucesso!" <<<"$answer" || fail "the order's answer: $answer"
}
# How many norvane-server.exe of the given folder run (by its Windows name, so that other
# wine prefixes' servers do not count).
servers() { ps -eo args | P="$1\\norvane-server.exe" awk 'index($0, ENVIRON["P"]) == 1' | wc -l; }
# Sets up a program folder as an operator would: the port and the demo credentials.
configure() { # windows-folder unix-folder
  printf '%s\r\n' "$port" >"$2/Porta.txt"
  w "$1\\norvane-cli.exe" set-credentials --home "$1" --user demo \
    --password-file 'C:\password.txt' >/dev/null || fail "set-credentials in $1"
}
expect_refusal() { # expected-text command...
  local expected=$1 rc=0
  shift
  w2 "$@" >"$work/out" || rc=$?
  [ "$rc" = 1 ] || fail "$* ended with $rc, not 1: $(cat "$work/out")"
  grep -q -- "$expected" "$work/out" || fail "$*: $(cat "$work/out")"
  say "  refused as expected: $(head -1 "$work/out")"
}

# --- 1. the service from the bare program ---
say "1. the service from the bare program"
bare='C:\norvane-service'
bare_dir="$drive_c/norvane-service"
mkdir -p "$bare_dir"
cp "$src/$build_win/bin/norvane-server.exe" "$src/$build_win/bin/norvane-cli.exe" "$bare_dir/"
w "$bare\\norvane-cli.exe" init-db "$bare\\norvane.db" --demo >/dev/null
configure "$bare" "$bare_dir"
expect_refusal "is for the service control manager" "$bare\\norvane-server.exe" --service
w "$bare\\norvane-server.exe" --install-service >"$work/out" || fail "--install-service: $(cat "$work/out")"
grep -q 'installed the service norvane' "$work/out" || fail "--install-service said: $(cat "$work/out")"
say "  $(head -1 "$work/out")"
expect_refusal "already installed" "$bare\\norvane-server.exe" --install-service
services_key='HKLM\System\CurrentControlSet\Services\norvane'
w reg query "$services_key" >"$work/key"
grep -q 'ImagePath.*"C:\\norvane-service\\norvane-server.exe" --service' "$work/key" ||
  fail "the service's command line: $(cat "$work/key")"
grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2' "$work/key" || fail "not started automatically: $(cat "$work/key")"
[ "$(state)" = STOPPED ] || fail "the service is $(state) before sc start"
w sc start norvane >/dev/null
wait_state RUNNING
wait_answer
order
[ "$(servers "$bare")" = 1 ] || fail "$(servers "$bare") norvane-server.exe run, not one"
say "  sc start: RUNNING; the demo order recorded through the service"
log="$bare_dir/norvane-server.log"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} norvane-server listening on port '"$port" "$log" ||
  fail "no listening line in the service's log: $(cat "$log" 2>/dev/null)"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} .*Enviado com sucesso!' "$log" ||
  fail "the order's line is not in the service's log"
w net stop norvane >"$work/out"
grep -q 'stopped successfully' "$work/out" || fail "net stop said: $(cat "$work/out")"
wait_state STOPPED
w sc query norvane | grep -q 'WIN32_EXIT_CODE *: 0 ' || fail "the stopped service's exit code: $(w sc query norvane)"
grep -q 'stopping (service stop)' "$log" || fail "no stop request in the log: $(cat "$log")"
grep -q 'stopped: every session closed' "$log" || fail "no clean stop in the log: $(cat "$log")"
! call EchoString x 1 >/dev/null 2>&1 || fail "the stopped service still answers"
[ "$(servers "$bare")" = 0 ] || fail "norvane-server.exe still runs after net stop"
say "  net stop: STOPPED with exit code 0, a clean stop in the log"
w net start norvane >"$work/out"
grep -q 'started successfully\|service is starting' "$work/out" || fail "net start said: $(cat "$work/out")"
wait_state RUNNING
wait_answer
say "  net start: RUNNING and answering again"
w "$bare\\norvane-server.exe" --uninstall-service >"$work/out" ||
  fail "--uninstall-service: $(cat "$work/out")"
grep -q 'stopped and uninstalled the service norvane' "$work/out" ||
  fail "--uninstall-service said: $(cat "$work/out")"
[ -z "$(state)" ] || fail "the service is still there: $(state)"
! w reg query "$services_key" >/dev/null 2>&1 || fail "the service's registry key is left"
[ "$(servers "$bare")" = 0 ] || fail "norvane-server.exe still runs after --uninstall-service"
say "  $(head -1 "$work/out")"
expect_refusal "not installed" "$bare\\norvane-server.exe" --uninstall-service
rm -rf "$bare_dir"
service_done=$(date +%s)

# --- 2. the installer with its service ---
say "2. the installer, silent, with the service"
folder='C:\Program Files\Norvane'
dir="$drive_c/Program Files/Norvane"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane'
w "$installer" /S "/D=$folder" || fail "the installer ended with $?"
for f in norvane-server.exe norvane-cli.exe README.md uninstall.exe norvane.db Configurar.txt Pelko.udl; do
  [ -s "$dir/$f" ] || fail "$folder\\$f not installed"
done
# The console window goes in when build-win has it (configured with a Qt for MinGW:
# scripts/windows-console.sh); the uninstall checks below then see that it goes as well.
if [ "$with_console" = yes ]; then
  cmp -s "$dir/norvane-console.exe" "$src/$build_win/installer/norvane-console.exe" ||
    fail "$folder\\norvane-console.exe not installed, or not the build's"
else
  [ ! -e "$dir/norvane-console.exe" ] || fail "a console without a console build"
fi
cmp -s "$dir/README.md" "$src/README.md" || fail "the installed README differs"
grep -q 'Database=C:\\Program Files\\Norvane\\norvane.db' "$dir/Configurar.txt" ||
  fail "Configurar.txt does not name the installed database: $(cat "$dir/Configurar.txt")"
w reg query "$uninstall_key" >"$work/key" || fail "no Add/Remove Programs entry"
grep -q 'DisplayName.*Norvane Mobile server' "$work/key" || fail "the entry: $(cat "$work/key")"
grep -q 'UninstallString.*"C:\\Program Files\\Norvane\\uninstall.exe"' "$work/key" ||
  fail "the entry's UninstallString: $(cat "$work/key")"
w reg query "$services_key" /v ImagePath | grep -q '"C:\\Program Files\\Norvane\\norvane-server.exe" --service' ||
  fail "the installed service's command line: $(w reg query "$services_key")"
wait_state RUNNING
say "  installed into $folder; the service RUNNING; Add/Remove Programs entry written"
# The operator's settings take effect at the service's next start.
configure "$folder" "$dir"
w net stop norvane >/dev/null
wait_state STOPPED
w net start norvane >/dev/null
wait_state RUNNING
wait_answer
order
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} .*Enviado com sucesso!' "$dir/norvane-server.log" ||
  fail "the order's line is not in $folder\\norvane-server.log"
say "  the demo order recorded through the installed service, its line in norvane-server.log"
# The uninstaller copies itself away and returns at once: wait for the folder to go.
w "$folder\\uninstall.exe" /S || fail "the uninstaller ended with $?"
for _ in $(seq 300); do
  [ -e "$dir" ] || break
  sleep 0.2
done
[ ! -e "$dir" ] || fail "left after uninstall: $(find "$dir")"
! w reg query "$uninstall_key" >/dev/null 2>&1 || fail "the Add/Remove Programs entry is left"
! w reg query "$services_key" >/dev/null 2>&1 || fail "the service's registry key is left"
[ -z "$(state)" ] || fail "the service is left: $(state)"
[ "$(servers "$folder")" = 0 ] || fail "norvane-server.exe still runs after the uninstall"
! find "$drive_c" -iname 'norvane*' -not -path '*/temp/*' | grep -q . ||
  fail "left on C: $(find "$drive_c" -iname 'norvane*')"
say "  uninstalled: no file, folder, service or registry key left"
installer_done=$(date +%s)

# --- 3. the installer without the service, the server run by hand ---
say "3. the installer, silent, without the service (/NOSERVICE), elsewhere"
folder='C:\Shop\Norvane'
dir="$drive_c/Shop/Norvane"
w "$installer" /S /NOSERVICE "/D=$folder" || fail "the installer ended with $?"
[ -s "$dir/norvane-server.exe" ] && [ -s "$dir/norvane.db" ] || fail "not installed into $folder"
[ "$with_console" = no ] || [ -s "$dir/norvane-console.exe" ] || fail "no console in $folder"
[ -z "$(state)" ] || fail "/NOSERVICE installed the service: $(state)"
configure "$folder" "$dir"
(cd "$dir" && exec wine "$folder\\norvane-server.exe" --headless >"$work/server.out" 2>>"$work/wine.err") &
server=$!
wait_answer
grep -q "norvane-server listening on port $port" "$work/server.out" ||
  fail "the installed server's output: $(cat "$work/server.out")"
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
for _ in $(seq 50); do
  [ "$(servers "$folder")" = 0 ] && break
  sleep 0.2
done
say "  the installed server, run by hand, answered"
w "$folder\\uninstall.exe" /S /KEEPDATA || fail "the uninstaller ended with $?"
for _ in $(seq 300); do
  [ -e "$dir/uninstall.exe" ] || break
  sleep 0.2
done
sleep 1
remaining=$(cd "$dir" && ls | sort | tr '\n' ' ')
[ "$remaining" = "Configurar.txt Pelko.udl Porta.txt Servidor.txt norvane.db " ] ||
  fail "/KEEPDATA left: $remaining"
! w reg query "$uninstall_key" >/dev/null 2>&1 || fail "the Add/Remove Programs entry is left"
say "  uninstalled with /KEEPDATA: left $remaining"
finished=$(date +%s)

say "passed: build $((built - started)) s, wine prefix $((prefix_ready - built)) s," \
  "service $((service_done - prefix_ready)) s, installer $((installer_done - service_done)) s," \
  "installer without service $((finished - installer_done)) s, all $((finished - started)) s"
