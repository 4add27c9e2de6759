#!/usr/bin/env bash
# Installs what is needed, builds, prepares the embedded default database in demo/
# (created once, kept afterwards) and opens a session on it as the server does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cli="$PWD/build/bin/norvane-cli"
if [ ! -f demo/norvane.db ]; then
  "$cli" init-db demo/norvane.db --demo
fi
cd demo
echo "--- a session on the embedded default (Configurar.txt and Pelko.udl in demo/) ---"
"$cli" check --home .
