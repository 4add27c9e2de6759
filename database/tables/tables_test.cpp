/*
 * Tests the table registry and the column lists declared for the query objects. It checks table
 * order and column counts, and spot names, types and sizes at the edges of expanded numbered runs.
 * It checks each table's key and required columns and the well-formedness rules for every column.
 * It checks case-insensitive lookup by name and its failures. Full query lists must be the very
 * same vectors as their tables. Shorter lists must be prefixes with equal attributes, except for
 * the four Venda text columns QryVenda narrows.
 */
#include "database/tables/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/exception.h"

namespace norvane::tables {
namespace {

// Position of a column in a list, or -1.
int IndexOf(const std::vector<ColumnDef>& columns, std::string_view name) {
  // Matches names exactly, with case, unlike TableByName. The first match wins.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Each char is passed to tolower as unsigned char, since a negative value other than EOF is
// undefined behaviour for it.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Counts are those the definitions expand to; for example, Parametro's name lists and single
// entries expand to 101 columns.
TEST(TablesTest, AllTablesInOrderWithTheirColumnCounts) {
  struct Case {
    const char* table;
    std::size_t columns;
  };
  const Case cases[] = {
      {"Venda", 162},   {"Vendadados", 65},    {"pagamentos", 9},  {"Cad_Prod", 182},
      {"Grupos", 17},   {"Cli_fornec", 140},   {"cad_func", 61},   {"cad_usu", 5},
      {"TabFormas", 8}, {"Indiceparcelas", 5}, {"Parametro", 101}, {"CadCFOP", 2},
  };
  const std::vector<TableDef>& tables = AllTables();
  // Asserting the count first keeps cases[i] in range in the loop.
  ASSERT_EQ(tables.size(), std::size(cases));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(cases[i].table);
    EXPECT_EQ(tables[i].name, cases[i].table);
    EXPECT_EQ(tables[i].columns.size(), cases[i].columns);
  }
}

// Positions sit on both sides of each run. For example, Numero1 at 16 and Numero12 at 27 cover 12
// columns, and Vencimento1 follows at 28. DataNF at 158 is the first Venda column beyond
// QryVenda's 158.
TEST(TablesTest, SpotPositionsAroundExpandedRuns) {
  struct Case {
    const char* table;
    int position;  // 0-based
    const char* name;
    FieldType type;
    int size;
  };
  const Case cases[] = {
      {"Venda", 0, "Cliente", FieldType::Text, 255},
      {"Venda", 15, "InscSubstEst", FieldType::Text, 50},
      {"Venda", 16, "Numero1", FieldType::Text, 20},
      {"Venda", 27, "Numero12", FieldType::Text, 20},
      {"Venda", 28, "Vencimento1", FieldType::Text, 10},
      {"Venda", 39, "Vencimento12", FieldType::Text, 10},
      {"Venda", 40, "Valor1", FieldType::Real, 0},
      {"Venda", 43, "Valor4", FieldType::Real, 0},
      {"Venda", 44, "Valor5", FieldType::Real, 0},
      {"Venda", 45, "Valor6", FieldType::Real, 0},
      {"Venda", 51, "Valor12", FieldType::Real, 0},
      {"Venda", 52, "Comissao", FieldType::Real, 0},
      {"Venda", 82, "Codigo", FieldType::Identity, 0},
      {"Venda", 157, "Campo", FieldType::Text, 150},
      {"Venda", 158, "DataNF", FieldType::DateTime, 0},
      {"Venda", 161, "Troco", FieldType::LongText, 0},
      {"Vendadados", 0, "CodigoVenda", FieldType::Integer, 0},
      {"Vendadados", 9, "Estoque", FieldType::FixedText, 1},
      {"Vendadados", 11, "CodigoItem", FieldType::Identity, 0},
      {"Vendadados", 54, "UN", FieldType::Text, 5},
      {"Vendadados", 64, "ValorCOFINS", FieldType::Money, 0},
      {"pagamentos", 0, "ID", FieldType::Identity, 0},
      {"pagamentos", 8, "QtdImpresso", FieldType::Integer, 0},
      {"Cad_Prod", 0, "Codigo", FieldType::Integer, 0},
      {"Cad_Prod", 10, "Aplicativo1", FieldType::Text, 150},
      {"Cad_Prod", 14, "Aplicativo5", FieldType::Text, 150},
      {"Cad_Prod", 15, "PrecoVendaAtacU", FieldType::Real, 0},
      {"Cad_Prod", 21, "CodAp1", FieldType::Text, 15},
      {"Cad_Prod", 25, "CodAp5", FieldType::Text, 15},
      {"Cad_Prod", 26, "DataPVenda", FieldType::DateTime, 0},
      {"Cad_Prod", 181, "vPMC", FieldType::Text, 150},
      {"Grupos", 4, "Foto", FieldType::Binary, 0},
      {"Grupos", 16, "CSOSNST", FieldType::Text, 10},
      {"Cli_fornec", 0, "Codigo", FieldType::Integer, 0},
      {"Cli_fornec", 5, "CPF-CNPJ", FieldType::Text, 20},
      {"Cli_fornec", 28, "Credito", FieldType::FloatingPoint, 0},
      {"Cli_fornec", 34, "ID", FieldType::Identity, 0},
      {"Cli_fornec", 139, "ValorRestagar", FieldType::Money, 0},
      {"cad_func", 0, "Codigo", FieldType::Integer, 0},
      {"cad_func", 41, "TemDepUnimed", FieldType::FixedText, 1},
      {"cad_func", 60, "Email", FieldType::Text, 200},
      {"TabFormas", 0, "FormaPGTO", FieldType::Text, 150},
      {"TabFormas", 7, "Caixa", FieldType::Text, 30},
      {"Indiceparcelas", 4, "DiasInicio", FieldType::Integer, 0},
      {"Parametro", 0, "ID", FieldType::Identity, 0},
      {"Parametro", 1, "Cliente", FieldType::Text, 3},
      {"Parametro", 14, "OrdensServiço", FieldType::Text, 3},
      {"Parametro", 34, "AlteraCFOPVenda", FieldType::Text, 3},
      {"Parametro", 35, "CFOPPadrao", FieldType::Text, 10},
      {"Parametro", 36, "LocalXML", FieldType::Text, 800},
      {"Parametro", 37, "MensagemNFE", FieldType::Text, 800},
      {"Parametro", 100, "TecCli", FieldType::Text, 7},
      {"CadCFOP", 1, "Descricao", FieldType::Text, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "[" + std::to_string(c.position) + "] " + c.name);
    const std::vector<ColumnDef>& columns = TableByName(c.table).columns;
    // Stops this case before indexing past the end of a shorter table.
    ASSERT_LT(static_cast<std::size_t>(c.position), columns.size());
    const ColumnDef& column = columns[static_cast<std::size_t>(c.position)];
    EXPECT_EQ(column.name, c.name);
    EXPECT_EQ(column.type, c.type);
    EXPECT_EQ(column.size, c.size);
  }
}

// Each numbered run stands in the table as one unbroken sequence, followed by the column
// that the table lists after it.
TEST(TablesTest, NumberedRunsAreContiguousAndFollowedByTheNextColumn) {
  struct Case {
    const char* table;
    const char* first;
    int length;
    const char* next;
    FieldType type;
  };
  const Case cases[] = {
      {"Venda", "Numero1", 12, "Vencimento1", FieldType::Text},
      {"Venda", "Vencimento1", 12, "Valor1", FieldType::Text},
      {"Venda", "Valor1", 12, "Comissao", FieldType::Real},
      {"Cad_Prod", "Aplicativo1", 5, "PrecoVendaAtacU", FieldType::Text},
      {"Cad_Prod", "CodAp1", 5, "DataPVenda", FieldType::Text},
      {"Cad_Prod", "Fornec2", 5, "IPI", FieldType::Real},
      {"Cad_Prod", "QuantFilial01", 9, "QuantFilial10", FieldType::Money},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.first);
    const std::vector<ColumnDef>& columns = TableByName(c.table).columns;
    const int start = IndexOf(columns, c.first);
    ASSERT_GE(start, 0);
    // The prefix is everything before the first digit, so QuantFilial01 gives QuantFilial.
    const std::string prefix(c.first, std::string_view(c.first).find_first_of("0123456789"));
    // A first name ending in 01 marks a run written with two-digit zero padding.
    const bool padded = std::string_view(c.first).ends_with("01");
    // The number is read from the digits after the prefix, so 01 reads as 1 and Fornec2 reads as
    // 2.
    const int first_number = std::stoi(std::string(c.first + prefix.size()));
    for (int k = 0; k < c.length; ++k) {
      const int n = first_number + k;
      // Builds the expected names. For example, QuantFilial01 with length 9 gives QuantFilial01
      // through QuantFilial09, and Fornec2 with length 5 gives Fornec2 through Fornec6.
      std::string expected = prefix + (padded && n < 10 ? "0" : "") + std::to_string(n);
      const ColumnDef& column = columns[static_cast<std::size_t>(start + k)];
      EXPECT_EQ(column.name, expected);
      EXPECT_EQ(column.type, c.type) << expected;
    }
    // The column right after the run must be the one the table lists next. For QuantFilial01, that
    // is QuantFilial10.
    EXPECT_EQ(columns[static_cast<std::size_t>(start + c.length)].name, c.next);
  }
  // QuantFilial10 is the one branch column held as real.
  EXPECT_EQ(
      CadProdColumns()[static_cast<std::size_t>(IndexOf(CadProdColumns(), "QuantFilial10"))].type,
      FieldType::Real);
}

TEST(TablesTest, KeysAndRequiredColumns) {
  struct Case {
    const char* table;
    std::set<std::string> keys;
    std::set<std::string> required;  // keys included
  };
  const Case cases[] = {
      {"Venda", {"Codigo"}, {"Codigo"}},
      {"Vendadados", {"CodigoItem"}, {"CodigoItem"}},
      {"pagamentos", {"ID"}, {"ID"}},
      {"Cad_Prod", {"Indice"}, {"Indice", "Descricao"}},
      {"Grupos", {"ID"}, {"ID"}},
      {"Cli_fornec", {"ID"}, {"ID"}},
      {"cad_func", {"Codigo"}, {"Codigo", "Nome"}},
      {"cad_usu", {"ID"}, {"ID"}},
      {"TabFormas", {"FormaPGTO"}, {"FormaPGTO"}},
      {"Indiceparcelas", {}, {}},
      {"Parametro", {"ID"}, {"ID"}},
      {"CadCFOP", {"Codigo"}, {"Codigo"}},
  };
  // Every table has a row, so a table added without one fails here.
  ASSERT_EQ(std::size(cases), AllTables().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::set<std::string> keys;
    std::set<std::string> required;
    for (const ColumnDef& column : TableByName(c.table).columns) {
      if (column.key) keys.insert(column.name);
      if (column.required) required.insert(column.name);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(required, c.required);
  }
}

// Checks per table: non-empty names, no comma or space, no duplicates ignoring case, sizes only on
// text types, and at most one identity column.
TEST(TablesTest, EveryColumnIsWellFormed) {
  for (const TableDef& table : AllTables()) {
    std::set<std::string> seen;
    int identities = 0;
    for (const ColumnDef& column : table.columns) {
      SCOPED_TRACE(table.name + "." + column.name);
      EXPECT_FALSE(column.name.empty());
      // Expand splits only on comma followed by space. A list written with any other separator
      // stays one name and fails here or on the space check below.
      EXPECT_EQ(column.name.find(','), std::string::npos);
      EXPECT_EQ(column.name.find(' '), std::string::npos);
      // Duplicates are compared in lower case, since lookups by name ignore case.
      EXPECT_TRUE(seen.insert(Lower(column.name)).second) << "duplicate column";
      // Text and FixedText must carry a positive size; every other type must have size 0.
      const bool sized = column.type == FieldType::Text || column.type == FieldType::FixedText;
      if (sized) {
        EXPECT_GT(column.size, 0);
      } else {
        EXPECT_EQ(column.size, 0);
      }
      if (column.type == FieldType::Identity) ++identities;
    }
    EXPECT_LE(identities, 1) << table.name;
  }
}

TEST(TablesTest, TableByNameIgnoresLetterCase) {
  // Both spellings must reach the same object, not merely an equal one.
  EXPECT_EQ(&TableByName("tabformas"), &TableByName("TabFormas"));
  EXPECT_EQ(TableByName("VENDA").name, "Venda");
  EXPECT_EQ(TableByName("cad_prod").name, "Cad_Prod");
  EXPECT_EQ(TableByName("Pagamentos").name, "pagamentos");
}

TEST(TablesTest, TableByNameRejectsUnknownTables) {
  // Each name differs from a real table. Vendas is a different word, the empty string matches
  // nothing, and a trailing space changes the length, which EqualsIgnoreCase rejects.
  for (const char* name : {"Vendas", "", "Venda "}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(TableByName(name), norvane::Exception);
  }
}

// Comparing addresses shows each full list is the registry's own vector rather than a copy.
// cad_usu has no row because CadUsuColumns holds only three of its columns.
TEST(QueryColumnsTest, FullListsAreTheTables) {
  struct Case {
    const char* table;
    const std::vector<ColumnDef>& columns;
  };
  const Case cases[] = {
      {"Venda", VendaADOColumns()},
      {"Vendadados", VendadadosADOColumns()},
      {"pagamentos", PagamentosADOColumns()},
      {"Cad_Prod", CadProdColumns()},
      {"Grupos", GruposColumns()},
      {"Cli_fornec", CliFornecColumns()},
      {"cad_func", CadFuncColumns()},
      {"TabFormas", TabFormasColumns()},
      {"Indiceparcelas", IndiceparcelasColumns()},
      {"Parametro", ParametroColumns()},
      {"CadCFOP", CadCFOPColumns()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(&c.columns, &TableByName(c.table).columns);
  }
}

// The driver objects declare a leading part of their table, with the same names and
// types; QryVenda declares four text columns narrower.
TEST(QueryColumnsTest, ShorterListsArePrefixesOfTheirTables) {
  struct Case {
    const char* name;
    const std::vector<ColumnDef>& columns;
    const char* table;
    std::size_t count;
    const char* last;
  };
  const Case cases[] = {
      {"QryVenda", QryVendaColumns(), "Venda", 158, "Campo"},
      {"QryVendaDados", QryVendaDadosColumns(), "Vendadados", 55, "UN"},
      {"TabPagamentos", TabPagamentosColumns(), "pagamentos", 8, "Parcelas"},
  };
  const std::set<std::string> narrower = {"NFE", "ObservacaoComercial", "ObservacaoFinanceira",
                                          "VendaPresencial"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ColumnDef>& table = TableByName(c.table).columns;
    // Asserting the size keeps c.columns[i] in range in the loop below.
    ASSERT_EQ(c.columns.size(), c.count);
    EXPECT_EQ(c.columns.back().name, c.last);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(c.columns[i].name, table[i].name);
      EXPECT_EQ(c.columns[i].type, table[i].type) << table[i].name;
      EXPECT_EQ(c.columns[i].key, table[i].key) << table[i].name;
      EXPECT_EQ(c.columns[i].required, table[i].required) << table[i].name;
      // The four narrowed columns keep their name, type, key and required; only their size is
      // allowed to differ.
      if (!narrower.contains(table[i].name)) {
        EXPECT_EQ(c.columns[i].size, table[i].size) << table[i].name;
      }
    }
  }
}

TEST(QueryColumnsTest, QryVendaDeclaresFourTextColumnsNarrower) {
  struct Case {
    const char* column;
    int table_size;
    int declared_size;
  };
  const Case cases[] = {
      {"NFE", 1000, 250},
      {"ObservacaoComercial", 200, 100},
      {"ObservacaoFinanceira", 200, 100},
      {"VendaPresencial", 50, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const int at = IndexOf(QryVendaColumns(), c.column);
    ASSERT_GE(at, 0);
    EXPECT_EQ(QryVendaColumns()[static_cast<std::size_t>(at)].size, c.declared_size);
    // The same index is valid in VendaADOColumns because QryVenda is a prefix of the table.
    EXPECT_EQ(VendaADOColumns()[static_cast<std::size_t>(at)].size, c.table_size);
  }
}

// The three columns come in the order CadUsuColumns names them: LiberarComercial,
// LiberarFinanceiro, Filial.
TEST(QueryColumnsTest, UsuarioDeclaresTheThreeColumnsItNames) {
  const std::vector<ColumnDef>& columns = CadUsuColumns();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "LiberarComercial");
  EXPECT_EQ(columns[0].size, 3);
  EXPECT_EQ(columns[1].name, "LiberarFinanceiro");
  EXPECT_EQ(columns[1].size, 3);
  EXPECT_EQ(columns[2].name, "Filial");
  EXPECT_EQ(columns[2].size, 60);
  for (const ColumnDef& column : columns) EXPECT_EQ(column.type, FieldType::Text) << column.name;
}

}  // namespace
}  // namespace norvane::tables
