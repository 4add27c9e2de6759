// The back-office tables that the server reads and writes, defined once as data.
//
// Every table lists its columns in the order in which the query objects declare them,
// which is also the order in which a data provider sends them to a client. The column
// lists of the query objects are derived from these definitions, never written twice.
// All returned references point to objects built on first use and never changed after;
// they may be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dataset/column.h"

namespace norvane::tables {

using data::ColumnDef;
using data::FieldType;

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
};

// Every table, in this order: Venda, Vendadados, pagamentos, Cad_Prod, Grupos, Cli_fornec,
// cad_func, cad_usu, TabFormas, Indiceparcelas, Parametro, CadCFOP.
const std::vector<TableDef>& AllTables();

// The table of that name, matched without regard to letter case ("tabformas" finds
// TabFormas). Throws norvane::Exception naming the table when there is none.
const TableDef& TableByName(std::string_view name);

// Declared columns of the query objects.

// Venda, all 162 columns: VendaInserir, QryVendaADO.
const std::vector<ColumnDef>& VendaADOColumns();
// The first 158 columns of Venda, with NFE text(250), ObservacaoComercial text(100),
// ObservacaoFinanceira text(100) and VendaPresencial text(30): QryVenda.
const std::vector<ColumnDef>& QryVendaColumns();
// Vendadados, all 65 columns: VendaDadosInserir, QryVendaDadosADO.
const std::vector<ColumnDef>& VendadadosADOColumns();
// The first 55 columns of Vendadados: QryVendaDados.
const std::vector<ColumnDef>& QryVendaDadosColumns();
// pagamentos, all 9 columns: TabPagamentosADO.
const std::vector<ColumnDef>& PagamentosADOColumns();
// The first 8 columns of pagamentos: TabPagamentos.
const std::vector<ColumnDef>& TabPagamentosColumns();
// Cad_Prod: qryProdutos.
const std::vector<ColumnDef>& CadProdColumns();
// Grupos: qryGrupos.
const std::vector<ColumnDef>& GruposColumns();
// Cli_fornec: CadCliFornec (qryClientes and CodCli declare none).
const std::vector<ColumnDef>& CliFornecColumns();
// cad_func: CadFunc.
const std::vector<ColumnDef>& CadFuncColumns();
// TabFormas: TabFormas and qryFormaPGTO.
const std::vector<ColumnDef>& TabFormasColumns();
// Indiceparcelas: qryParcelas.
const std::vector<ColumnDef>& IndiceparcelasColumns();
// Parametro: TabParametros.
const std::vector<ColumnDef>& ParametroColumns();
// LiberarComercial, LiberarFinanceiro and Filial of cad_usu: Usuario and UsuarioFD.
const std::vector<ColumnDef>& CadUsuColumns();
// CadCFOP: CFOP.
const std::vector<ColumnDef>& CadCFOPColumns();

}  // namespace norvane::tables
