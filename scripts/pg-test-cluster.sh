#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests, run as a plain process on 127.0.0.1.
#
#   scripts/pg-test-cluster.sh start [DIR]   make and start a cluster in DIR and print its
#                                            connection string
#   scripts/pg-test-cluster.sh stop [DIR]    stop it and remove DIR
#
# The cluster trusts every local connection and runs with fsync off: it holds test data
# only. The connection string (to the maintenance database "postgres", user "norvane") is
# also written to DIR/connection, for NORVANE_TEST_PG. Run as root, the server runs as the
# user "postgres" (created by the postgresql package), which must reach DIR: the default is
# a folder under /tmp named after this working tree, so that several trees keep apart.
set -euo pipefail
cd "$(dirname "$0")/.."

action="${1:-}"
default_dir="${TMPDIR:-/tmp}/norvane-pg-$(printf '%s' "$PWD" | cksum | cut -d' ' -f1)"
dir="$(realpath -m "${2:-$default_dir}")"

bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [ -z "$bindir" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "pg-test-cluster: no PostgreSQL server installed (package postgresql)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "pg-test-cluster: found no free port" >&2
  return 1
}

case "$action" in
  start)
    if [ -f "$dir/connection" ] && as_owner "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      cat "$dir/connection"
      exit 0
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U norvane -A trust -E UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    port="$(free_port)"
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start -o \
      "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off \
       -c full_page_writes=off -c max_connections=200" >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    echo "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=postgres;Uid=norvane;Pwd=;" \
      | as_owner tee "$dir/connection"
    ;;
  stop)
    if [ -d "$dir/data" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop [DIR]" >&2
    exit 2
    ;;
esac
