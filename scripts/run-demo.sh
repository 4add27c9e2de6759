#!/usr/bin/env bash
# Installs what is needed, builds, prepares the embedded default database in demo/
# (created once, kept afterwards), opens a session on it as the server does, and records
# a real order for table 12 through ReverseString, showing the answer and the rows written.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cli="$PWD/build/bin/norvane-cli"
examples="$PWD/docs/examples"
if [ ! -f demo/norvane.db ]; then
  "$cli" init-db demo/norvane.db --demo
fi
# The demo's order texts are written with Brazilian regional settings.
export NORVANE_DECIMAL_SEPARATOR=, NORVANE_SHORT_DATE_FORMAT=dd/MM/yyyy NORVANE_LONG_TIME_FORMAT=hh:mm:ss
cd demo
echo "--- a session on the embedded default (Configurar.txt and Pelko.udl in demo/) ---"
"$cli" check --home .
echo
echo "--- an order for table 12 with stock deduction (\"Baixar estoque\" ticked) ---"
"$cli" request --home . --option CHEstoque < "$examples/order-table-12.txt" | sed 's/\r$//' | tr '\r' '\n'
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
