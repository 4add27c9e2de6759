// The table registry and the declared column lists of the query objects.
#include "database/tables/tables.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "database/tables/column_entry.h"
#include "rtl/exception.h"

namespace norvane::tables {

namespace detail {

namespace {

// Left-pads the number with zeros up to width and appends it to the prefix. For example, prefix
// QuantFilial, number 1 and width 2 give QuantFilial01. Numbers already as wide or wider, or a
// width of 0, are left unpadded, so 10 stays 10.
std::string Numbered(std::string_view prefix, int number, int width) {
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return std::string(prefix) + digits;
}

// Every column produced from one entry gets the entry's type, size, required and key; only the
// name differs.
ColumnDef Column(std::string name, const ColumnEntry& entry) {
  return ColumnDef{std::move(name), entry.type, entry.size, entry.required, entry.key};
}

}  // namespace

// Each entry yields columns in one of two ways. When last is positive, it yields a numbered run
// from first through last inclusive. Otherwise it yields its name split on ", ". Output order
// follows entry order, which fixes the column positions the tables depend on.
std::vector<ColumnDef> Expand(std::span<const ColumnEntry> entries) {
  std::vector<ColumnDef> columns;
  for (const ColumnEntry& entry : entries) {
    if (entry.last > 0) {
      for (int n = entry.first; n <= entry.last; ++n) {
        columns.push_back(Column(Numbered(entry.name, n, entry.width), entry));
      }
      continue;
    }
    constexpr std::string_view kSeparator = ", ";
    std::string_view rest = entry.name;
    // A name with no separator yields one column. For example, "LocalXML, MensagemNFE" yields
    // LocalXML, then MensagemNFE. A name that separates its parts with a bare comma stays one
    // column.
    for (;;) {
      const std::size_t at = rest.find(kSeparator);
      // When at is npos, substr takes the remainder, which is the last name of the list.
      columns.push_back(Column(std::string(rest.substr(0, at)), entry));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + kSeparator.size());
    }
  }
  return columns;
}

}  // namespace detail

namespace {

// Only ASCII A–Z are folded; every other byte, including those of accented letters, must match
// exactly. Strings of different length never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The reference points into the static registry and stays valid for the program's life. An unknown
// name throws through TableByName.
const std::vector<ColumnDef>& Columns(std::string_view table) { return TableByName(table).columns; }

// The first `count` columns of a table.
std::vector<ColumnDef> FirstColumns(std::string_view table, std::size_t count) {
  const std::vector<ColumnDef>& all = Columns(table);
  // min clamps count so a count above the table's size returns the whole table instead of reading
  // past its end. The result is a copy that callers may change.
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size()))};
}

// Matches without regard to ASCII case and returns the first match by reference, so the caller can
// change the column in its own copy. It throws, naming the column, when there is none.
ColumnDef& Named(std::vector<ColumnDef>& columns, std::string_view name) {
  for (ColumnDef& c : columns) {
    if (EqualsIgnoreCase(c.name, name)) return c;
  }
  throw Exception("Column \"" + std::string(name) + "\" not defined");
}

}  // namespace

// A function-local static is built once on first call, under the language's thread-safe
// initialization. The order written here is the order of the schema script and of the table tests.
const std::vector<TableDef>& AllTables() {
  static const std::vector<TableDef> tables = {
      {"Venda", detail::VendaTable()},           {"Vendadados", detail::VendadadosTable()},
      {"pagamentos", detail::PagamentosTable()}, {"Cad_Prod", detail::CadProdTable()},
      {"Grupos", detail::GruposTable()},         {"Cli_fornec", detail::CliFornecTable()},
      {"cad_func", detail::CadFuncTable()},      {"cad_usu", detail::CadUsuTable()},
      {"TabFormas", detail::TabFormasTable()},   {"Indiceparcelas", detail::IndiceparcelasTable()},
      {"Parametro", detail::ParametroTable()},   {"CadCFOP", detail::CadCFOPTable()},
  };
  return tables;
}

// A linear search over the registry that returns the first table whose name matches without regard
// to case.
const TableDef& TableByName(std::string_view name) {
  for (const TableDef& table : AllTables()) {
    if (EqualsIgnoreCase(table.name, name)) return table;
  }
  throw Exception("Table \"" + std::string(name) + "\" not defined");
}

// Returns the table's own vector rather than a copy; the full-list tests compare addresses.
const std::vector<ColumnDef>& VendaADOColumns() { return Columns("Venda"); }

const std::vector<ColumnDef>& QryVendaColumns() {
  // The driver object leaves out DataNF, IDPedidoExterno, VTroco and Troco, and declares
  // four text columns narrower than the table holds them.
  static const std::vector<ColumnDef> columns = [] {
    // Takes a copy of the first 158 Venda columns and narrows four of them. If a named column were
    // not among them, Named would throw while the static is being built.
    std::vector<ColumnDef> c = FirstColumns("Venda", 158);
    Named(c, "NFE").size = 250;
    Named(c, "ObservacaoComercial").size = 100;
    Named(c, "ObservacaoFinanceira").size = 100;
    Named(c, "VendaPresencial").size = 30;
    return c;
  }();
  return columns;
}

const std::vector<ColumnDef>& VendadadosADOColumns() { return Columns("Vendadados"); }

const std::vector<ColumnDef>& QryVendaDadosColumns() {
  // The copy is made once, on first call.
  static const std::vector<ColumnDef> columns = FirstColumns("Vendadados", 55);
  return columns;
}

const std::vector<ColumnDef>& PagamentosADOColumns() { return Columns("pagamentos"); }

const std::vector<ColumnDef>& TabPagamentosColumns() {
  // The copy is made once, on first call.
  static const std::vector<ColumnDef> columns = FirstColumns("pagamentos", 8);
  return columns;
}

const std::vector<ColumnDef>& CadProdColumns() { return Columns("Cad_Prod"); }
const std::vector<ColumnDef>& GruposColumns() { return Columns("Grupos"); }
const std::vector<ColumnDef>& CliFornecColumns() { return Columns("Cli_fornec"); }
const std::vector<ColumnDef>& CadFuncColumns() { return Columns("cad_func"); }
const std::vector<ColumnDef>& TabFormasColumns() { return Columns("TabFormas"); }
const std::vector<ColumnDef>& IndiceparcelasColumns() { return Columns("Indiceparcelas"); }
const std::vector<ColumnDef>& ParametroColumns() { return Columns("Parametro"); }

const std::vector<ColumnDef>& CadUsuColumns() {
  static const std::vector<ColumnDef> columns = [] {
    // Takes a copy of the whole table so Named can search it. The result holds the three columns
    // in the order named, not in table order.
    std::vector<ColumnDef> all = Columns("cad_usu");
    return std::vector<ColumnDef>{Named(all, "LiberarComercial"), Named(all, "LiberarFinanceiro"),
                                  Named(all, "Filial")};
  }();
  return columns;
}

const std::vector<ColumnDef>& CadCFOPColumns() { return Columns("CadCFOP"); }

}  // namespace norvane::tables
