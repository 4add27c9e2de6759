#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine: checks its contents and control
# data, verifies the service unit, installs it, runs the server as the unit runs it (as the
# user norvane, with the unit's ExecStart and working directory, without systemd), records an
# order through it, stops it with SIGTERM, then removes and purges the package and checks
# that nothing of it is left. Needs root (or sudo); refuses to run where norvane is already
# installed. BUILD_DIR chooses the build tree (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${BUILD_DIR:-build}
started=$(date +%s)
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
fail() { echo "test-deb: FAILED: $*" >&2; exit 1; }

if dpkg -s norvane >/dev/null 2>&1 || getent passwd norvane >/dev/null; then
  fail "norvane (the package or the user) is already on this machine; test-deb.sh leaves it alone"
fi

cmake --build "$build" --target norvane-server norvane-cli
if grep -q '^norvane-console:' <(ninja -C "$build" -t targets all 2>/dev/null); then
  cmake --build "$build" --target norvane-console
fi
rm -f "$build"/norvane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/norvane_*_"$(dpkg --print-architecture)".deb)
echo "test-deb: built $deb"

work=$(mktemp -d /tmp/norvane-deb.XXXXXX)
chmod 0755 "$work"
server=""
cleanup() {
  [ -z "$server" ] || kill -KILL "$server" 2>/dev/null || true
  if dpkg -s norvane >/dev/null 2>&1; then $sudo dpkg -P norvane >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package's control data and contents ---
dpkg-deb -I "$deb" >"$work/info"
grep -q '^ Package: norvane$' "$work/info" || fail "no Package: norvane"
grep -q '^ Depends:.*libsqlite3' "$work/info" || fail "the computed Depends lacks libsqlite3"
for script in postinst prerm postrm; do
  grep -Eq "[*] +$script( |$)" "$work/info" || fail "no $script in the package"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
expected=(./usr/bin/norvane-server ./usr/bin/norvane-cli ./usr/share/doc/norvane/README.md
  ./usr/lib/systemd/system/norvane.service)
[ ! -x "$build/bin/norvane-console" ] || expected+=(./usr/bin/norvane-console)
for f in "${expected[@]}"; do grep -qx "$f" "$work/contents" || fail "$f is not in the package"; done
echo "test-deb: contents and control data as expected (${#expected[@]} files checked)"

# --- install; this machine runs no systemd, which the maintainer scripts must cope with ---
$sudo dpkg -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
getent passwd norvane >/dev/null || fail "no user norvane after the install"
for d in /etc/norvane /var/lib/norvane /var/lib/norvane/log; do
  [ "$(stat -c '%U %a' "$d")" = "norvane 750" ] || fail "$d is $(stat -c '%U %a' "$d"), not norvane 750"
done
for f in /etc/norvane/Configurar.txt /etc/norvane/Servidor.txt; do
  [ "$(stat -c '%U %a' "$f")" = "norvane 600" ] || fail "$f is $(stat -c '%U %a' "$f"), not norvane 600"
done
[ -s /var/lib/norvane/norvane.db ] || fail "no demo database"
unit=/usr/lib/systemd/system/norvane.service

if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  echo "test-deb: systemd-analyze verify passed"
else
  echo "test-deb: systemd-analyze not installed: the unit is not verified"
fi

# --- the server as the unit runs it ---
port=$((20000 + RANDOM % 20000))
printf '%s\n' "$port" | $sudo setpriv --reuid norvane --regid norvane --init-groups -- \
  sh -c 'umask 077; cat > /etc/norvane/Porta.txt'
printf 'demo123\n' >"$work/password"
chmod 0644 "$work/password"
$sudo setpriv --reuid norvane --regid norvane --init-groups -- \
  /usr/bin/norvane-cli set-credentials --home /etc/norvane --user demo --password-file "$work/password" >/dev/null
# The regional settings of the example order, as a shop sets them.
printf 'NORVANE_DECIMAL_SEPARATOR=,\nNORVANE_SHORT_DATE_FORMAT=dd/MM/yyyy\nNORVANE_LONG_TIME_FORMAT=hh:mm:ss\n' |
  $sudo tee -a /etc/norvane/environment >/dev/null
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
environment=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[ -n "$exec_start" ] && [ -n "$workdir" ] && [ -n "$environment" ] ||
  fail "no ExecStart=, WorkingDirectory= or EnvironmentFile= in the unit"
# shellcheck disable=SC2086  # ExecStart= is split into words as systemd splits it here
# shellcheck disable=SC2046  # one NAME=VALUE a line, without spaces
(cd "$workdir" && exec $sudo env -u DISPLAY -u WAYLAND_DISPLAY $($sudo grep -v '^#' "$environment") setpriv --reuid norvane \
  --regid norvane --init-groups -- $exec_start) >"$work/server.out" 2>"$work/server.err" &
server=$!
call() { /usr/bin/norvane-cli call --port "$port" --user demo --password-file "$work/password" "$@"; }
for _ in $(seq 100); do
  call EchoString x 1 >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.err"; fail "the server ended at start"; }
  sleep 0.1
done
answer=$(call ReverseString "@$src/docs/examples/order-table-12.txt") ||
  { cat "$work/server.err"; fail "the order through the installed server"; }
grep -q "Enviado com sucesso!" <<<"$answer" || fail "the order's answer: $answer"
log=/var/lib/norvane/log/norvane-server.log
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} .*Enviado com sucesso!' "$log" ||
  fail "the order's line is not in $log"
echo "test-deb: an order recorded through the installed server; its line is in $log"
kill -TERM "$server"
rc=0
wait "$server" || rc=$?
server=""
[ "$rc" = 0 ] || { cat "$work/server.err"; fail "the server ended with $rc after SIGTERM"; }
grep -q "stopped: every session closed" "$work/server.out" || fail "no clean stop in the server's output"
echo "test-deb: SIGTERM stopped the server cleanly"

# --- remove keeps the settings, the data and the user; purge removes everything ---
$sudo dpkg -r norvane >/dev/null
[ ! -e /usr/bin/norvane-server ] || fail "/usr/bin/norvane-server left after remove"
[ -e /etc/norvane/Servidor.txt ] && [ -e /var/lib/norvane/norvane.db ] ||
  fail "remove lost the settings or the database"
$sudo dpkg -P norvane >/dev/null
for p in /etc/norvane /var/lib/norvane /usr/share/doc/norvane "$unit" /usr/bin/norvane-cli \
  /usr/bin/norvane-console /etc/systemd/system/multi-user.target.wants/norvane.service; do
  [ ! -e "$p" ] || fail "$p left after purge"
done
! getent passwd norvane >/dev/null || fail "the user norvane left after purge"
! getent group norvane >/dev/null || fail "the group norvane left after purge"
! dpkg -s norvane >/dev/null 2>&1 || fail "dpkg still knows norvane after purge"
echo "test-deb: removed and purged, nothing left"
echo "test-deb: passed in $(($(date +%s) - started)) s"
