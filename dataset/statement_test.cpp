/*
 * Table-driven tests of the statement text helpers, the three dialects' Adapt and the value
 * conversions, with a label in each row streamed into every failure message so a failing row can
 * be found. The SQLite and PostgreSQL dialects must rewrite a leading TOP as LIMIT and leave every
 * other statement as it is, while the SQL Server dialect returns its input unchanged.
 */
#include "dataset/statement.h"

#include <gtest/gtest.h>

#include "dataset/backend.h"
#include "dataset/convert.h"

namespace norvane::data {
namespace {

TEST(AdaptStatementTest, SqliteAndPostgreSqlRewriteLeadingTopOnly) {
  struct Case {
    const char* row;
    const char* in;
    const char* out;
  };
  // "top glued to star" takes the count "1" and stops at "*", so rest starts there. "column named
  // topo" and "no top" show that TOP is only taken as a whole word directly after SELECT, never
  // inside a literal or later in the statement.
  const Case cases[] = {
      {"top glued to star",
       "Select top 1* from Venda where status like 'Aberta' or status like 'Enviada' order by "
       "codigo DESC",
       "Select * from Venda where status like 'Aberta' or status like 'Enviada' order by codigo "
       "DESC LIMIT 1"},
      {"upper case with spaces", "Select TOP 50 * from Cli_fornec where status like 'Ativo'",
       "Select * from Cli_fornec where status like 'Ativo' LIMIT 50"},
      {"column list", "select top 3 codigo, nome from t", "select codigo, nome from t LIMIT 3"},
      {"parenthesised count", "SELECT TOP (2) * FROM t;", "SELECT * FROM t LIMIT 2;"},
      {"leading spaces", "  select top 1* from t", "  select * from t LIMIT 1"},
      {"no top", "select * from t where a = 'top 1'", "select * from t where a = 'top 1'"},
      {"column named topo", "select topo from t", "select topo from t"},
      {"not a select", "update t set top = 1", "update t set top = 1"},
      {"max expression", "select MAX(codigo) as MaxCod from cli_fornec",
       "select MAX(codigo) as MaxCod from cli_fornec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SqliteDialect().Adapt(c.in), c.out) << "row: " << c.row;
    EXPECT_EQ(PostgreSqlDialect().Adapt(c.in), c.out) << "row: " << c.row;
    // SQL Server understands TOP itself, so its Adapt must leave even the rows that the other
    // dialects rewrite untouched.
    EXPECT_EQ(SqlServerDialect().Adapt(c.in), c.in) << "row: " << c.row;
  }
}

TEST(ParseParametersTest, MarkersOutsideQuotesBecomeQuestionMarks) {
  struct Case {
    const char* row;
    const char* in;
    const char* sql;
    std::vector<std::string> names;
  };
  // The rows cover a marker glued to "=", repeated names kept in order, colons inside '...', "..."
  // and [...], doubled quotes inside a literal, a "::" cast, a line comment, and a colon before a
  // digit, which is no marker because a digit cannot start an identifier.
  const Case cases[] = {
      {"glued to equals",
       "Select top 1* from Vendadados where codigovenda =:PAR1",
       "Select top 1* from Vendadados where codigovenda =?",
       {"PAR1"}},
      {"two and a repeat",
       "select * from t where a = :x and b = :y or c = :x",
       "select * from t where a = ? and b = ? or c = ?",
       {"x", "y", "x"}},
      {"colon in string literal",
       "select * from t where h = '10:30:00' and a = :a",
       "select * from t where h = '10:30:00' and a = ?",
       {"a"}},
      {"doubled quote inside literal",
       "select 'it''s :no' from t where a=:yes",
       "select 'it''s :no' from t where a=?",
       {"yes"}},
      {"double colon cast", "select a::int from t", "select a::int from t", {}},
      {"quoted identifiers", "select \"x:y\", [a:b] from t", "select \"x:y\", [a:b] from t", {}},
      {"comment",
       "select 1 -- :no\nfrom t where a = :p",
       "select 1 -- :no\nfrom t where a = ?",
       {"p"}},
      {"colon before digit", "select '1' || :2", "select '1' || :2", {}},
  };
  // The rewritten text and the name list are compared separately, so a row fails on either a wrong
  // "?" position or a wrong name order.
  for (const Case& c : cases) {
    const ParsedStatement p = ParseParameters(c.in);
    EXPECT_EQ(p.sql, c.sql) << "row: " << c.row;
    EXPECT_EQ(p.names, c.names) << "row: " << c.row;
  }
}

TEST(TableNameOfTest, FirstIdentifierAfterFrom) {
  struct Case {
    const char* row;
    const char* in;
    const char* table;
  };
  // "from inside literal" proves that quoted text is skipped, and "column named fromage" that FROM
  // must be a whole word; "no from" expects an empty name.
  const Case cases[] = {
      {"top star", "Select top 1* from Venda where status like 'Aberta'", "Venda"},
      {"lower case", "select * from cad_prod where indice = '12'", "cad_prod"},
      {"brackets", "SELECT * FROM [Cli_fornec] WHERE 1=1", "Cli_fornec"},
      {"double quotes", "select * from \"Cad Prod\"", "Cad Prod"},
      {"schema", "select * from dbo.[Venda]", "dbo.Venda"},
      {"from inside literal", "select 'from x' as a from Real_t", "Real_t"},
      {"column named fromage", "select fromage from t2", "t2"},
      {"no from", "select 1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TableNameOf(c.in), c.table) << "row: " << c.row;
}

TEST(QuoteTest, IdentifiersAndTables) {
  EXPECT_EQ(QuoteIdentifier("CPF-CNPJ"), "\"CPF-CNPJ\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  // A dotted table name is quoted part by part, not as one identifier.
  EXPECT_EQ(QuoteTableName("dbo.Venda"), "\"dbo\".\"Venda\"");
}

TEST(ConvertTest, SqliteDateTimeTextRoundTrips) {
  struct Case {
    const char* row;
    const char* in;
    const char* normalised;  // nullptr: not a date
  };
  // Every accepted form comes back with seconds and three fraction digits, so ".5" becomes ".500";
  // a bad month, a regional form and trailing text must all fail to parse.
  const Case cases[] = {
      {"full", "2024-01-15 10:30:00.250", "2024-01-15 10:30:00.250"},
      {"no fraction", "2024-01-15 10:30:00", "2024-01-15 10:30:00.000"},
      {"no seconds", "2024-01-15 10:30", "2024-01-15 10:30:00.000"},
      {"date only", "2024-01-15", "2024-01-15 00:00:00.000"},
      {"T separator", "2024-01-15T08:05:09.5", "2024-01-15 08:05:09.500"},
      {"bad month", "2024-13-01", nullptr},
      {"regional form", "15/01/2024", nullptr},
      {"trailing junk", "2024-01-15 10:30:00x", nullptr},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseSqliteDateTime(c.in);
    if (c.normalised == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << "row: " << c.row;
    } else {
      // ASSERT stops this row before the optional is dereferenced when parsing unexpectedly
      // failed.
      ASSERT_TRUE(parsed.has_value()) << "row: " << c.row;
      EXPECT_EQ(SqliteDateTimeText(*parsed), c.normalised) << "row: " << c.row;
    }
  }
}

TEST(ConvertTest, CoerceToTypeKeepsWhatDoesNotConvert) {
  EXPECT_EQ(CoerceToType(Variant(u"12"), FieldType::Integer), Variant(int64_t{12}));
  EXPECT_EQ(CoerceToType(Variant(u"0.5"), FieldType::Real), Variant(0.5));
  // Text that does not convert keeps its text value instead of becoming null.
  EXPECT_EQ(CoerceToType(Variant(u"abc"), FieldType::Money), Variant(u"abc"));
  EXPECT_EQ(CoerceToType(Variant(7.0), FieldType::Integer), Variant(int64_t{7}));
  // Only an integral double becomes an integer; 7.5 stays a double, while 7.0 above becomes
  // int64_t 7.
  EXPECT_EQ(CoerceToType(Variant(7.5), FieldType::Integer), Variant(7.5));
  EXPECT_EQ(CoerceToType(Variant(int64_t{7}), FieldType::Text), Variant(u"7"));
  EXPECT_EQ(CoerceToType(Variant(int64_t{3}), FieldType::Float), Variant(3.0));
  EXPECT_EQ(CoerceToType(Variant(), FieldType::Integer), Variant());
  // A double given the DateTime type comes back as a TDateTime value instead of staying a double.
  EXPECT_EQ(CoerceToType(Variant(2415019.0), FieldType::DateTime), Variant(TDateTime{0.5}));
}

}  // namespace
}  // namespace norvane::data
