#!/usr/bin/env bash
# Installs what is needed, builds, prepares the embedded default database in demo/
# (created once, kept afterwards), starts the server on it with demo credentials, records
# a real order for table 12 through ReverseString as a mobile client would, shows what it
# wrote and that a wrong password is refused, then keeps serving until Ctrl-C.
#   scripts/run-demo.sh             demo, then serve
#   scripts/run-demo.sh --no-wait   demo, then stop the server
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
bin="$PWD/build/bin"
examples="$PWD/docs/examples"
if [ ! -f demo/norvane.db ]; then
  "$bin/norvane-cli" init-db demo/norvane.db --demo
fi
cd demo
# demo/ is the program folder (Configurar.txt, Porta.txt, Servidor.txt, option files) and
# the working directory (Pelko.udl).
echo 8211 > Porta.txt
user=demo password=demo123
printf '%s\n' "$password" > .demo-password
"$bin/norvane-cli" set-credentials --home . --user "$user" --password-file .demo-password
echo "demo credentials: user '$user', password '$password'"
touch CHEstoque.txt   # "Baixar estoque" ticked: orders deduct stock
# The demo's order texts are written with Brazilian regional settings.
export NORVANE_DECIMAL_SEPARATOR=, NORVANE_SHORT_DATE_FORMAT=dd/MM/yyyy NORVANE_LONG_TIME_FORMAT=hh:mm:ss

# On a desktop this opens the console window (the panes show the order); elsewhere headless.
"$bin/norvane-server" --home . &
server=$!
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  "$bin/norvane-cli" call --port 8211 --user "$user" --password-file .demo-password \
    EchoString x 1 >/dev/null 2>&1 && break
  sleep 0.2
done
call() { "$bin/norvane-cli" call --port 8211 --user "$user" --password-file .demo-password "$@"; }

echo
echo "--- EchoString ---"
call EchoString "" ""
echo
echo "--- ReverseString with docs/examples/order-table-12.txt (CR LF shown as line breaks) ---"
call ReverseString "@$examples/order-table-12.txt" | sed 's/\r$//' | tr '\r' '\n'
echo
echo "--- what it wrote ---"
sqlite3 -header -column norvane.db <<'SQL'
select Codigo, Cliente, Mesa, Valor5, Status, Status2, TotalGeral, FormaPGTO, HoraEntrada, PrevisaoSaida
  from Venda order by Codigo desc limit 1;
select CodigoVenda, CodigoProduto, Descricao, Quant, ValorUnit, ValorTotal, Estoque
  from Vendadados where CodigoVenda = (select max(Codigo) from Venda);
select NumVenda, FormaPGTO, Valor, Parcelas, Tipo, ECF
  from pagamentos where NumVenda = (select max(Codigo) from Venda);
select Indice, Descricao, QuantCD, QtdEstoque from Cad_Prod where Indice in (1, 3);
SQL
echo
echo "--- the catalogue through dspProduto, as the mobile application synchronises it ---"
fetch() { "$bin/norvane-cli" fetch --port 8211 --user "$user" --password-file .demo-password "$@"; }
fetch dspProduto | cut -d, -f1-2 | head -6
echo "... $(fetch dspProduto | tail -n +2 | wc -l) products; after EchoString in the same session:" \
  "$(fetch --call EchoString dspProduto | tail -n +2 | wc -l) active ones"
echo
echo "--- a wrong password ---"
printf 'wrong\n' > .wrong-password
"$bin/norvane-cli" call --port 8211 --user "$user" --password-file .wrong-password EchoString x 1 || true
if [ "${1:-}" = "--no-wait" ]; then
  exit 0
fi
echo
echo "norvane-server is serving demo/ on port 8211 (user '$user', password '$password'); Ctrl-C stops it."
wait $server
