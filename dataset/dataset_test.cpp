// Query objects over a small fixture table, run on every backend present: native SQLite
// always (on a file in rollback-journal mode, where cursors read whole results, and in WAL
// mode, where they stream), ODBC through the SQLite3 driver when that driver is registered.
#include "dataset/dataset.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "dataset/convert.h"
#include "platform/odbc.h"
#include "rtl/sysutils.h"
#include "test_support/error_of.h"
#include "test_support/temp_database.h"

namespace norvane::data {
namespace {

using Kind = test_support::Backend;
using test_support::ErrorOf;

// The declared list for Prod, one entry per table column in table order. Codigo is declared
// Identity, so a write to it is refused and a posted insert reads it back; the sizes of Descricao
// (10) and Un (2) are what SetAsString cuts text to. It is returned by value, so each Query given
// it keeps its own copy.
std::vector<ColumnDef> ProdColumns() {
  return {
      {"Codigo", FieldType::Identity},   {"Descricao", FieldType::Text, 10},
      {"Un", FieldType::FixedText, 2},   {"Quant", FieldType::Real},
      {"Peso", FieldType::Float},        {"QuantCD", FieldType::Money},
      {"Data", FieldType::DateTime},     {"Obs", FieldType::LongText},
      {"Foto", FieldType::Binary},       {"Estoque", FieldType::Integer},
      {"CPF-CNPJ", FieldType::Text, 20},
  };
}

// Builds a TDateTime from calendar parts through EncodeDateTime; milliseconds default to zero, so
// most cases name only a whole second.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return EncodeDateTime(DateParts{y, mo, d, h, mi, s, ms});
}

// Runs each test once per backend kind listed at the end of the file, on a fixture file that SetUp
// fills afresh with the table Prod and two rows.
class DataSetTest : public test_support::TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    // When the base class skipped the run (a backend kind not present) or failed, nothing may be
    // written to the file.
    if (IsSkipped() || HasFatalFailure()) return;
    // Row 1 (Codigo 1) fills every column; row 2 (Codigo 2) fills only Descricao, Un, Quant, Peso
    // and QuantCD. Its Data, Obs, Foto, Estoque and CPF-CNPJ therefore read as null, which many
    // checks below count on (count(Estoque) is 1, Locate of a null lands on row 2). AUTOINCREMENT
    // makes the next inserted row Codigo 3.
    Exec(R"sql(
      CREATE TABLE Prod (
        Codigo INTEGER PRIMARY KEY AUTOINCREMENT,
        Descricao VARCHAR(10) COLLATE NOCASE,
        Un CHAR(2) COLLATE NOCASE,
        Quant REAL,
        Peso FLOAT,
        QuantCD DECIMAL(19,4),
        Data DATETIME,
        Obs TEXT,
        Foto BLOB,
        Estoque INTEGER,
        "CPF-CNPJ" VARCHAR(20) COLLATE NOCASE);
      INSERT INTO Prod (Descricao, Un, Quant, Peso, QuantCD, Data, Obs, Foto, Estoque, "CPF-CNPJ")
        VALUES ('Cafe', 'UN', 0.1, 0.1, 0.1, '2024-01-15 10:30:00', 'longo', x'0102', 7, '12.345');
      INSERT INTO Prod (Descricao, Un, Quant, Peso, QuantCD) VALUES ('Pao', 'KG', 2, 3.5, 10);
    )sql");
  }

  // A connection of the backend kind this run is for.
  std::unique_ptr<Connection> MakeConnection(UpdateMode mode = UpdateMode::WhereAll) {
    return MakeConnectionOf(GetParam(), mode);
  }
  std::unique_ptr<Connection> MakeConnectionOf(Kind kind, UpdateMode mode = UpdateMode::WhereAll) {
    // The connection is not opened here; it opens on the first Open of one of its query objects or
    // on GetBackend.
    auto c = std::make_unique<Connection>("FDConnection1", mode);
    // The opener captures kind and path by value and is called afresh on every open, so a closed
    // connection reopens on the same file.
    c->SetOpener([kind, path = path_] { return test_support::OpenBackend(kind, path); });
    return c;
  }
  // The other backend kind, to read what this one wrote.
  Kind OtherKind() const {
    // A native run reads back through ODBC only when the SQLite3 driver is registered, and
    // otherwise through a second connection of its own kind; an ODBC run reads back natively.
    // Either way the value comes from the file, not from the rows the writing query object holds.
    if (Native()) return test_support::OdbcSqliteDriverInstalled() ? Kind::Odbc : GetParam();
    return Kind::Native;
  }
};

TEST_P(DataSetTest, OpenCloseKeepsStatementAndClosedOperationsFail) {
  auto conn = MakeConnection();
  // Constructing a query object leaves its connection closed.
  Query q("qryProdutos", *conn, "Select * from Prod order by Codigo");
  EXPECT_FALSE(conn->Connected());
  q.Open();  // automatic connection
  EXPECT_TRUE(conn->Connected());
  EXPECT_TRUE(q.Active());
  // Both fixture rows.
  EXPECT_EQ(q.RecordCount(), 2);
  q.Open();  // no-op on an open query: position kept
  q.Next();
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Pao");
  q.Close();
  EXPECT_EQ(q.SQL(), "Select * from Prod order by Codigo");
  EXPECT_FALSE(q.Active());

  // The closed-dataset text is prefixed with the query object's name.
  const std::string closed = "qryProdutos: Cannot perform this operation on a closed dataset";
  // Every navigation, count, Locate and edit call on the closed query object raises this same text
  // instead of acting on the rows it had.
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.First(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Next(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { (void)q.Eof(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { (void)q.IsEmpty(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { (void)q.RecordCount(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Locate("Descricao", u"Pao"); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Append(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Edit(); }), closed);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Post(); }), closed);

  // Reopened so that SetSQL meets an open query object; the new statement is read only by the next
  // Open.
  q.Open();
  q.SetSQL("select * from Prod where Codigo = 2");
  EXPECT_FALSE(q.Active()) << "placing a statement closes the query";
  q.Open();
  // Only the row whose Codigo is 2.
  EXPECT_EQ(q.RecordCount(), 1);

  // Closing the connection closes its query objects first.
  conn->Close();
  EXPECT_FALSE(q.Active());
  EXPECT_FALSE(conn->Connected());
}

// An ODBC error carries the driver's SQLSTATE and native error with its message, so that
// callers can tell a deadlock victim from other failures; the native backend tells none.
TEST_P(DataSetTest, ODBCErrorsCarryTheirSqlState) {
  // Goes straight to the backend, with no query object in between, so the exception caught is the
  // backend's own.
  std::unique_ptr<data::Backend> backend = OpenBackend();
  try {
    backend->Select("SELECT * FROM NoSuchTable", {});
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    // Every backend's message names the missing table.
    EXPECT_NE(std::string(e.what()).find("NoSuchTable"), std::string::npos) << e.what();
    if (GetParam() == Kind::Odbc) {
      // ODBC fills a five-character SQLSTATE; 00000 is the success state, so a failure has to
      // carry some other value.
      EXPECT_EQ(e.SqlState().size(), 5u) << e.SqlState();
      EXPECT_NE(e.SqlState(), "00000");
    } else {
      // The native backend sets neither field.
      EXPECT_EQ(e.SqlState(), "");
      EXPECT_EQ(e.NativeError(), 0);
    }
  }
}

TEST_P(DataSetTest, DeclaredColumnsAreExposedAsDeclared) {
  auto conn = MakeConnection();
  // Declared in another order and narrower than the table, as a query object may.
  Query q("QryVenda", *conn, "Select * from Prod",
          {{"Estoque", FieldType::Integer},
           {"descricao", FieldType::Text, 4},
           {"QUANTCD", FieldType::Money}});
  q.Open();
  // Fields follow the declared order and names, not the table's: Estoque comes first, and
  // descricao keeps its lower case.
  ASSERT_EQ(q.FieldCount(), 3);
  EXPECT_EQ(q.FieldAt(0).FieldName(), "Estoque");
  EXPECT_EQ(q.FieldAt(1).FieldName(), "descricao");
  // The field reports the declared size, 4, not the table's 10.
  EXPECT_EQ(q.FieldAt(1).Size(), 4);
  EXPECT_EQ(q.FieldAt(2).DataType(), FieldType::Money);
  // Lookup by name ignores case: DESCRICAO, Descricao and descricao all reach the one field, and
  // FieldByName and FindField give the same object.
  EXPECT_EQ(q.FieldByName("DESCRICAO").AsString(), u"Cafe");
  EXPECT_EQ(&q.FieldByName("Descricao"), q.FindField("descricao"));
  EXPECT_EQ(q.FindField("Un"), nullptr) << "undeclared columns stay hidden";
  // Where FindField gives null, FieldByName raises, quoting the name as it was asked for.
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.FieldByName("Un"); }),
            "QryVenda: Field 'Un' not found");
  // Estoque holds 7 on row 1, which is current right after Open.
  EXPECT_EQ(q.FieldByName("estoque").AsInteger(), 7);

  // Two declared fields over one column both read it, on every row.
  Query twice("QryVenda", *conn, "Select * from Prod order by Codigo",
              {{"Descricao", FieldType::Text, 10},
               {"Estoque", FieldType::Integer},
               {"Descricao", FieldType::LongText}});
  // Fields 0 and 2 both read the Descricao column, one as Text(10) and one as LongText, with
  // Estoque between them.
  twice.Open();
  for (const char16_t* name : {u"Cafe", u"Pao"}) {
    EXPECT_EQ(twice.FieldAt(0).AsString(), name);
    EXPECT_EQ(twice.FieldAt(2).AsString(), name);
    // Each row must give both fields the same value, so the match of fields to result columns has
    // to hold past the first row.
    twice.Next();
  }
}

TEST_P(DataSetTest, OpenFailsNamingTheColumn) {
  struct Case {
    const char* row;
    std::vector<ColumnDef> declared;
    std::string message;
  };
  // Each case opens a fresh query object over the same statement, and every failure leaves it
  // closed. A type message names the declared type first and the column's actual type second.
  const Case cases[] = {
      {"missing column",
       {{"Descricao", FieldType::Text, 10}, {"Troco", FieldType::Money}},
       "VendaInserir: Field 'Troco' not found"},
      {"text declared as integer",
       {{"Descricao", FieldType::Integer}},
       "VendaInserir: Type mismatch for field 'Descricao', expecting: integer actual: text"},
      {"date declared as text",
       {{"Data", FieldType::Text, 20}},
       "VendaInserir: Type mismatch for field 'Data', expecting: text actual: date-time"},
      {"number declared as date",
       {{"Peso", FieldType::DateTime}},
       "VendaInserir: Type mismatch for field 'Peso', expecting: date-time actual: float"},
  };
  auto conn = MakeConnection();
  for (const Case& c : cases) {
    Query q("VendaInserir", *conn, "select * from Prod", c.declared);
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Open(); }), c.message) << "row: " << c.row;
    EXPECT_FALSE(q.Active()) << "row: " << c.row;
  }
  // Numbers of one class are compatible among themselves.
  Query ok("VendaInserir", *conn, "select * from Prod",
           {{"Codigo", FieldType::Integer},
            {"Quant", FieldType::FloatingPoint},
            {"Estoque", FieldType::Money},
            {"Obs", FieldType::Text, 3}});
  EXPECT_NO_THROW(ok.Open());
}

TEST_P(DataSetTest, UndeclaredQueryExposesEveryColumnWithBackendTypes) {
  auto conn = MakeConnection();
  Query q("qryClientes", *conn, "Select * from Prod");
  q.Open();
  struct Expect {
    const char* name;
    FieldType type;
    int size;
  };
  const Expect expected[] = {
      {"Descricao", FieldType::Text, 10}, {"Un", FieldType::FixedText, 2},
      {"Quant", FieldType::Real, 0},      {"Peso", FieldType::Float, 0},
      {"QuantCD", FieldType::Money, 0},   {"Data", FieldType::DateTime, 0},
      {"Obs", FieldType::LongText, 0},    {"Foto", FieldType::Binary, 0},
      {"Estoque", FieldType::Integer, 0}, {"CPF-CNPJ", FieldType::Text, 20},
  };
  // Every table column is a field, Codigo included. Codigo is left out of the table above and only
  // checked as numeric; the layout test expects Identity for such a key only on the native
  // backend.
  EXPECT_EQ(q.FieldCount(), 11);
  for (const Expect& e : expected) {
    Field* f = q.FindField(e.name);
    ASSERT_NE(f, nullptr) << "column: " << e.name;
    EXPECT_EQ(f->DataType(), e.type)
        << "column: " << e.name << " got " << FieldTypeName(f->DataType());
    // A size of 0 in the table means the size is not checked.
    if (e.size != 0) {
      EXPECT_EQ(f->Size(), e.size) << "column: " << e.name;
    }
  }
  EXPECT_TRUE(IsNumericType(q.FieldByName("codigo").DataType()));
  EXPECT_EQ(q.FieldByName("Data").AsDateTime(), At(2024, 1, 15, 10, 30, 0));
  // The blob reads as Bytes holding the two stored bytes.
  EXPECT_EQ(q.FieldByName("Foto").Value(), Variant(Bytes{std::string("\x01\x02", 2)}));

  // An expression the backend cannot type still reads by its value.
  Query max("CodCli", *conn, "select MAX(codigo) as MaxCod from Prod");
  max.Open();
  EXPECT_EQ(max.FieldByName("maxcod").AsInteger(), 2);
  EXPECT_EQ(max.FieldByName("MaxCod").AsString(), u"2");
  // Fields of an undeclared query exist only while it is open.
  max.Close();
  // Without a declared list the fields were those of the open result, so after Close the name is
  // no longer found.
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { max.FieldByName("MaxCod"); }),
            "CodCli: Field 'MaxCod' not found");
}

// A date-time column reads the texts that are dates as dates and keeps other text as text,
// declared or not. (Through ODBC the SQLite driver turns any text of a DATETIME column
// into a date of its own, and fills the parts a text leaves out, the time of a date alone
// or the seconds of a time, from memory it does not clear, so only the date-times written
// out to the second are compared there.)
TEST_P(DataSetTest, DateTimeColumnReadsDatesAndKeepsOtherText) {
  // stored is the SQL literal written into Data of row 1; through_odbc false marks the cases that
  // are compared only on the native backend.
  struct Case {
    const char* stored;
    Variant read;
    bool through_odbc;
  } cases[] = {
      {"'2024-01-15 10:30:00.250'", Variant(At(2024, 1, 15, 10, 30, 0, 250)), true},
      {"'2024-01-15T08:05:09Z'", Variant(At(2024, 1, 15, 8, 5, 9)), true},
      {"'2024-02-29'", Variant(At(2024, 2, 29, 0, 0, 0)), false},
      {"'2024-01-15 10:30'", Variant(At(2024, 1, 15, 10, 30, 0)), false},
      {"'amanhã'", Variant(u"amanh\u00E3"), false},
      {"'2023-02-29 00:00:00'", Variant(u"2023-02-29 00:00:00"), false},
      {"'2024-01-15 10:30:00 e mais'", Variant(u"2024-01-15 10:30:00 e mais"), false},
      {"''", Variant(u""), false},
  };
  auto conn = MakeConnection();
  for (const Case& c : cases) {
    if (!c.through_odbc && !Native()) continue;
    SCOPED_TRACE(c.stored);
    // Row 1 is rewritten through the fixture's own connection before each case, and both query
    // objects are built and opened afresh, so each case reads only its own value.
    Exec(std::string("UPDATE Prod SET Data = ") + c.stored + " WHERE Codigo = 1");
    Query declared("qryProdutos", *conn, "Select * from Prod order by Codigo", ProdColumns());
    declared.Open();
    // A full date-time, an ISO text with T and Z, a date alone and a time without seconds all read
    // as dates. Text that is no date, the 29th of February 2023 (not a leap year), a date followed
    // by words, and the empty text all stay text; the empty one stays empty text rather than null.
    EXPECT_EQ(declared.FieldByName("Data").Value(), c.read);
    Query undeclared("qryData", *conn, "Select Codigo, Data from Prod order by Codigo");
    undeclared.Open();
    // The undeclared query object types Data from the column itself and must read the same values.
    EXPECT_EQ(undeclared.FieldByName("Data").Value(), c.read);
  }
}

// A value stored in another kind than its column's is read in the column's type where it
// converts and as it is where it does not, declared or not.
TEST_P(DataSetTest, ValuesOfAnotherKindAreReadInTheColumnsType) {
  if (!Native()) GTEST_SKIP() << "the ODBC driver converts by the declared type itself";
  // column and stored form the UPDATE of row 1; read is what both query objects must give.
  struct Case {
    const char* column;
    const char* stored;
    Variant read;
  } cases[] = {
      {"Estoque", "'abc'", Variant(u"abc")},
      {"Estoque", "2.5", Variant(2.5)},
      {"Estoque", "7", Variant(int64_t{7})},
      {"Quant", "'x'", Variant(u"x")},
      {"Quant", "'0,5'", Variant(u"0,5")},
      {"Quant", "3", Variant(3.0)},
      {"Obs", "5", Variant(u"5")},
      {"Obs", "x'41C3A7'", Variant(u"A\u00E7")},
      {"Foto", "'texto'", Variant(Bytes{"texto"})},
      {"Foto", "7", Variant(int64_t{7})},
      {"Data", "2460325", Variant(At(2024, 1, 15, 12, 0, 0))},
      {"Data", "x'00'", Variant(Bytes{std::string(1, '\0')})},
  };
  auto conn = MakeConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.stored);
    // Estoque keeps 2.5 as a real, which a whole number cannot hold, and keeps 'abc' as text.
    // Quant turns 3 into 3.0 but keeps '0,5' as text, since a decimal comma is not read here. Obs
    // turns the number 5 and the blob into text. Foto turns text into bytes but keeps 7 as a
    // number. Data turns 2460325 into noon of 15 January 2024 but keeps the one-byte blob.
    Exec(std::string("UPDATE Prod SET ") + c.column + " = " + c.stored + " WHERE Codigo = 1");
    Query declared("qryProdutos", *conn, "Select * from Prod order by Codigo", ProdColumns());
    declared.Open();
    EXPECT_EQ(declared.FieldByName(c.column).Value(), c.read);
    Query undeclared("qryProd", *conn, "Select * from Prod order by Codigo");
    undeclared.Open();
    EXPECT_EQ(undeclared.FieldByName(c.column).Value(), c.read);
  }
}

TEST_P(DataSetTest, ReadsInRegionalSettingsAndNullsAsEmpty) {
  auto conn = MakeConnection();
  // The fields of a declared list exist before Open, so FieldByName works on the closed query
  // object.
  Query q("qryProdutos", *conn, "Select * from Prod order by Codigo", ProdColumns());
  // A declared field of a closed query object reads as empty.
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"");
  q.Open();
  EXPECT_EQ(q.FieldByName("Quant").AsString(), u"0,1") << "real shows its 7 digits";
  EXPECT_EQ(q.FieldByName("Peso").AsString(), u"0,1");
  // Money shows no trailing zeros: 0.1 reads as 0,1.
  EXPECT_EQ(q.FieldByName("QuantCD").AsString(), u"0,1");
  EXPECT_DOUBLE_EQ(q.FieldByName("QuantCD").AsFloat(), 0.1);
  // Dates read as day/month/year hours:minutes:seconds in these regional settings.
  EXPECT_EQ(q.FieldByName("Data").AsString(), u"15/01/2024 10:30:00");
  EXPECT_EQ(q.FieldByName("CPF-CNPJ").AsString(), u"12.345");
  // Reading text as a number raises a message that names no field, unlike the setter messages
  // further down.
  EXPECT_EQ(ErrorOf<EConvertError>([&] { q.FieldByName("CPF-CNPJ").AsInteger(); }),
            "'12.345' is not a valid integer value");
  // On row 2 the unfilled columns are null, and they read as empty text, zero and the zero date.
  q.Next();
  const Field& data = q.FieldByName("Data");
  EXPECT_TRUE(data.IsNull());
  EXPECT_EQ(data.AsString(), u"");
  EXPECT_EQ(data.AsDateTime(), TDateTime{});
  EXPECT_EQ(q.FieldByName("Estoque").AsInteger(), 0);
  EXPECT_EQ(q.FieldByName("Estoque").AsFloat(), 0.0);
  EXPECT_EQ(q.FieldByName("Obs").AsString(), u"");
  EXPECT_EQ(q.FieldByName("Peso").AsString(), u"3,5");
  EXPECT_EQ(q.FieldByName("Quant").AsInteger(), 2);
  q.Next();
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Pao") << "Eof stays on the last row";
}

TEST_P(DataSetTest, FieldWritesConvertAndCheckTheMode) {
  auto conn = MakeConnection();
  Query q("CadCliFornec", *conn, "Select * from Prod", ProdColumns());
  q.Open();
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.FieldByName("Descricao").SetAsString(u"x"); }),
            "CadCliFornec: Dataset not in edit or insert mode");
  // Append starts a new row. The identity refuses a value even then, and the message uses the
  // declared name Codigo although codigo was asked for.
  q.Append();
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.FieldByName("codigo").SetAsInteger(5); }),
            "CadCliFornec: Field 'Codigo' cannot be modified");

  struct Case {
    const char* row;
    const char* field;
    UString text;
    Variant stored;     // expected value when no error
    std::string error;  // expected EConvertError text, empty when none
  };
  // Traced: 1,23456 as money rounds to four decimals, 1.2346; 0,1 into the real Quant holds the
  // single nearest 0.1, not the double; 4,5 is no integer and raises rather than being rounded; a
  // 13-character text is cut to Descricao's 10 and UNX to Un's 2; nine digits plus an emoji (two
  // UTF-16 units) would split the pair at 10, so the cut falls at 9; Obs, a long text, keeps all
  // 3000.
  const Case cases[] = {
      {"decimal comma", "Peso", u"1,5", Variant(1.5), ""},
      {"empty sets null", "Peso", u"", Variant(), ""},
      {"bad float", "Peso", u"abc", Variant(),
       "'abc' is not a valid floating point value for field 'Peso'"},
      {"money keeps 4 decimals", "QuantCD", u"1,23456", Variant(1.2346), ""},
      {"real is 32-bit", "Quant", u"0,1", Variant(static_cast<double>(0.1f)), ""},
      {"integer", "Estoque", u"42", Variant(int64_t{42}), ""},
      {"bad integer", "Estoque", u"4,5", Variant(),
       "'4,5' is not a valid integer value for field 'Estoque'"},
      {"date", "Data", u"15/01/2024", Variant(At(2024, 1, 15, 0, 0, 0)), ""},
      {"date and time", "Data", u"15/01/2024 10:30:05", Variant(At(2024, 1, 15, 10, 30, 5)), ""},
      {"bad date", "Data", u"zz", Variant(), "'zz' is not a valid date and time"},
      {"text cut", "Descricao", u"abcdefghijKLM", Variant(u"abcdefghij"), ""},
      {"fixed text cut", "Un", u"UNX", Variant(u"UN"), ""},
      {"surrogate pair not split", "Descricao", u"123456789\U0001F600", Variant(u"123456789"), ""},
      {"long text not cut", "Obs", UString(3000, u'x'), Variant(UString(3000, u'x')), ""},
  };
  for (const Case& c : cases) {
    Field& f = q.FieldByName(c.field);
    // Clear first, so each stored value is compared from a null start.
    f.Clear();
    if (c.error.empty()) {
      f.SetAsString(c.text);
      EXPECT_EQ(f.Value(), c.stored) << "row: " << c.row;
    } else {
      EXPECT_EQ(ErrorOf<EConvertError>([&] { f.SetAsString(c.text); }), c.error)
          << "row: " << c.row;
    }
  }
  // Typed setters into other column types.
  q.FieldByName("Descricao").SetAsFloat(2.5);
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"2,5");
  q.FieldByName("Estoque").SetAsFloat(2.5);
  EXPECT_EQ(q.FieldByName("Estoque").AsInteger(), 2) << "half to even";
  q.FieldByName("Peso").SetAsInteger(3);
  EXPECT_EQ(q.FieldByName("Peso").AsFloat(), 3.0);
  // Cancel drops the appended row with every value set above and returns to browse mode.
  q.Cancel();
  EXPECT_EQ(q.State(), DataSetState::Browse);
}

TEST_P(DataSetTest, AppendPostReadsIdentityBackAndStoresValues) {
  auto conn = MakeConnection();
  // TOP 1 is written with no space before *. The statement is adapted to the backend's dialect
  // before it runs, and its one row is Codigo 2, the highest.
  Query q("VendaInserir", *conn, "Select top 1* from Prod order by Codigo DESC", ProdColumns());
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1);
  q.Append();
  EXPECT_EQ(q.State(), DataSetState::Insert);
  q.FieldByName("Descricao").SetAsString(u"Açúcar mascavo");  // cut to 10
  q.FieldByName("Quant").SetAsFloat(0.1);
  q.FieldByName("QuantCD").SetAsString(u"1,23456");
  // Milliseconds included; they must read back exactly through the other backend below.
  q.FieldByName("Data").SetAsDateTime(At(2024, 2, 3, 4, 5, 6, 789));
  q.FieldByName("CPF-CNPJ").SetAsString(u"11.222.333/0001-44");
  // Longer than one read chunk, with characters outside ASCII and the BMP.
  UString long_text;
  // 2500 repetitions of six UTF-16 units each, 15000 units in all.
  for (int i = 0; i < 2500; ++i) long_text += u"ação😀";
  q.FieldByName("Obs").SetAsString(long_text);
  // 20000 bytes, then a zero byte, then three more bytes, so a blob with a zero inside must come
  // back whole.
  q.FieldByName("Foto").SetValue(Variant(Bytes{std::string(20000, '\x7f') + '\0' + "end"}));
  q.Post();
  EXPECT_EQ(q.State(), DataSetState::Browse);
  // The identity comes back from the insert: 3, after the fixture's 1 and 2.
  EXPECT_EQ(q.FieldByName("Codigo").AsInteger(), 3);
  // The posted row joins the query object's rows: the one it read plus the one it posted.
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Açúcar mas");

  // Read back through a fresh connection of the other backend kind.
  auto other = MakeConnectionOf(OtherKind());
  Query r("qryProdutos", *other, "select * from Prod where Codigo = 3", ProdColumns());
  r.Open();
  ASSERT_EQ(r.RecordCount(), 1);
  EXPECT_EQ(r.FieldByName("Descricao").AsString(), u"Açúcar mas");
  EXPECT_EQ(r.FieldByName("Quant").AsString(), u"0,1");
  // QuantCD was set as the text 1,23456 and stored rounded.
  EXPECT_DOUBLE_EQ(r.FieldByName("QuantCD").AsFloat(), 1.2346);
  EXPECT_EQ(r.FieldByName("Data").AsDateTime(), At(2024, 2, 3, 4, 5, 6, 789));
  EXPECT_EQ(r.FieldByName("CPF-CNPJ").AsString(), u"11.222.333/0001-44");
  EXPECT_TRUE(r.FieldByName("Estoque").IsNull()) << "unassigned columns are not sent";
  EXPECT_TRUE(r.FieldByName("Obs").AsString() == long_text) << "long text differs";
  EXPECT_EQ(r.FieldByName("Foto").Value(),
            Variant(Bytes{std::string(20000, '\x7f') + '\0' + "end"}));
}

TEST_P(DataSetTest, TransactionsCommitAndRollBack) {
  auto conn = MakeConnection();
  // GetBackend opens the connection; from here on the backend is used directly, with no query
  // object.
  Backend& backend = conn->GetBackend();
  EXPECT_FALSE(backend.InTransaction());
  backend.BeginTransaction();
  EXPECT_TRUE(backend.InTransaction());
  // Execute returns the number of rows the statement changed.
  EXPECT_EQ(backend.Execute("UPDATE Prod SET Estoque = ? WHERE Codigo = ?", {Variant(70), 1}), 1);
  backend.Rollback();
  EXPECT_FALSE(backend.InTransaction());
  backend.BeginTransaction();
  // ExecuteInsert returns the identity of the new row, 3.
  EXPECT_EQ(backend.ExecuteInsert("INSERT INTO Prod (Descricao) VALUES (?)", {Variant(u"T")}), 3);
  backend.Commit();

  auto other = MakeConnectionOf(OtherKind());
  Query r("r", *other, "select Codigo, Estoque from Prod order by Codigo");
  r.Open();
  // The rolled-back update left Estoque at its fixture value, 7, and the committed insert is the
  // third row.
  EXPECT_EQ(r.FieldByName("Estoque").AsInteger(), 7) << "rolled back";
  EXPECT_EQ(r.RecordCount(), 3) << "committed";
  // Back in autocommit: a single statement is visible at once.
  EXPECT_EQ(backend.Execute("DELETE FROM Prod WHERE Codigo = 3", {}), 1);
  // r's rows are those of its open, so it is closed and opened again to see the delete.
  r.Close();
  r.Open();
  EXPECT_EQ(r.RecordCount(), 2);
}

// A transaction holds the database's write lock from its start, before any statement: a
// writer on another connection that will not wait is refused until it ends.
TEST_P(DataSetTest, ATransactionTakesTheWriteLockWhenItBegins) {
  auto conn = MakeConnection();
  Backend& backend = conn->GetBackend();
  // A first statement opens the connection and reads the file before the transaction starts.
  backend.Select("select count(*) from Prod", {});
  // A second SQLite handle on the same file, opened apart from the connection.
  auto other = OpenSqlite({path_, false, 0});
  backend.BeginTransaction();
  // The other handle's update raises although the transaction has run nothing yet; after Rollback
  // the same update changes one row.
  EXPECT_THROW(other->Execute("UPDATE Prod SET Estoque = 1 WHERE Codigo = 1", {}), EDatabaseError);
  backend.Rollback();
  EXPECT_EQ(other->Execute("UPDATE Prod SET Estoque = 1 WHERE Codigo = 1", {}), 1);
}

// An interrupted connection ends its call without committing: every statement, transaction
// start and commit is refused while the rollback still runs, and a writer waiting for
// another connection's write lock writes nothing (the native backend stops waiting at once;
// the SQLite3 ODBC driver waits on, then is refused). Interrupt comes from another thread,
// as a server stop sends it; a connection opened after it is interrupted too.
TEST_P(DataSetTest, AnInterruptedConnectionStopsWaitingCommitsNothingAndStillRollsBack) {
  auto conn = MakeConnection();
  Backend& backend = conn->GetBackend();
  backend.BeginTransaction();
  // An uncommitted change of Estoque from 7 to 70.
  backend.Execute("UPDATE Prod SET Estoque = 70 WHERE Codigo = 1", {});
  // Interrupt runs on another thread, and that thread is joined before the checks, so it has taken
  // effect by then.
  std::thread([&] { conn->Interrupt(); }).join();
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { backend.Execute("DELETE FROM Prod", {}); }),
            kInterruptedMessage);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { backend.Commit(); }), kInterruptedMessage);
  // Rollback is still allowed, so the interrupted transaction can end; the check after it shows
  // Estoque back at 7 through the fixture's own connection.
  EXPECT_NO_THROW(backend.Rollback());
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { backend.BeginTransaction(); }), kInterruptedMessage);
  EXPECT_EQ(Scalar("select Estoque from Prod where Codigo = 1"), "7");

  // Waiting for the write lock another connection holds.
  auto holder = OpenSqlite({path_, false, 0});
  // The holder takes the write lock and keeps it while the waiter tries to write.
  holder->BeginTransaction();
  auto waiter = MakeConnection();
  // Opened here, so the waiter's backend exists before the other thread uses it and before
  // Interrupt is called.
  waiter->GetBackend();
  std::atomic<bool> gave_up{false};
  std::string error;
  // The writer thread records the error its attempt ends with, then sets gave_up.
  std::thread wait([&] {
    error = ErrorOf<EDatabaseError>([&] {
      Backend& b = waiter->GetBackend();
      b.BeginTransaction();
      b.Execute("UPDATE Prod SET Estoque = 71 WHERE Codigo = 1", {});
      b.Commit();
    });
    gave_up = true;
  });
  // 300 ms for the writer to reach the wait for the lock; gave_up still being false shows it is
  // waiting rather than failing at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(gave_up) << "the writer did not wait for the lock: " << error;
  waiter->Interrupt();
  // Only the native backend must give up before the holder lets go; gave_up is polled every 10 ms
  // for up to 20 seconds.
  if (Native()) {
    const auto interrupted_at = std::chrono::steady_clock::now();
    while (!gave_up &&
           std::chrono::steady_clock::now() - interrupted_at < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gave_up) << "the wait for the lock went on after the interrupt";
  }
  // Releasing the lock lets an ODBC writer that is still waiting reach the refusal; the join then
  // ends the thread on every backend.
  holder->Rollback();
  wait.join();
  EXPECT_NE(error, "") << "the interrupted writer went on";
  // Neither the interrupted writer's 71 nor the earlier 70 reached the file.
  EXPECT_EQ(Scalar("select Estoque from Prod where Codigo = 1"), "7");

  // Closed and opened again: the new backend is interrupted as well.
  waiter->Close();
  // GetBackend opens the connection afresh, and the earlier interrupt covers the new backend too,
  // so even select 1 is refused.
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { waiter->GetBackend().Select("select 1", {}); }),
            kInterruptedMessage);
}

TEST_P(DataSetTest, EditPostFindsRowByAllColumns) {
  auto conn = MakeConnection();
  Query q("qryProdutos", *conn, "select * from Prod order by Codigo", ProdColumns());
  q.Open();
  // Row 1: 0.1 in real, float and money columns, a date-time stored without fraction.
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Cafe 2");
  q.FieldByName("Estoque").SetAsInteger(6);
  // Under WhereAll every comparable column goes into the lookup, the reals and the date-time as
  // read included; if any of them compared unequal, no row would be found and EUpdateCountError
  // would be raised.
  q.Post();
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Cafe 2");
  // Row 2 with null columns; edit it twice so the second edit matches what the first wrote
  // (a real, a money value and a date-time with milliseconds).
  q.Next();
  q.Edit();
  q.FieldByName("Quant").SetAsFloat(0.3);
  q.FieldByName("QuantCD").SetAsFloat(0.7);
  q.FieldByName("Data").SetAsDateTime(At(2023, 12, 31, 23, 59, 59, 997));
  q.Post();
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Pao 2");
  q.Post();
  q.Close();

  auto other = MakeConnectionOf(OtherKind());
  Query r("r", *other, "select * from Prod order by Codigo", ProdColumns());
  r.Open();
  EXPECT_EQ(r.FieldByName("Descricao").AsString(), u"Cafe 2");
  EXPECT_EQ(r.FieldByName("Estoque").AsInteger(), 6);
  // Row 1's date was not touched, so it reads as the fixture stored it.
  EXPECT_EQ(r.FieldByName("Data").AsDateTime(), At(2024, 1, 15, 10, 30, 0));
  r.Next();
  EXPECT_EQ(r.FieldByName("Descricao").AsString(), u"Pao 2");
  EXPECT_EQ(r.FieldByName("Data").AsDateTime(), At(2023, 12, 31, 23, 59, 59, 997));
  // 0.3 was stored in a real column and reads back through its seven digits as 0,3.
  EXPECT_EQ(r.FieldByName("Quant").AsString(), u"0,3");
}

TEST_P(DataSetTest, EditWithoutChangeSendsNothing) {
  auto conn = MakeConnection();
  Query q("qryProdutos", *conn, "select * from Prod order by Codigo", ProdColumns());
  q.Open();
  // The row is deleted through the fixture's connection while the query object still holds it.
  Exec("DELETE FROM Prod WHERE Codigo = 1");
  // Edit on the held row succeeds; nothing goes to the database before Post.
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Cafe");  // same value
  EXPECT_NO_THROW(q.Post()) << "an unchanged row must not be looked up";
  EXPECT_EQ(q.State(), DataSetState::Browse);
}

TEST_P(DataSetTest, RowChangedByOtherConnectionFailsTheUpdateAndKeepsChanges) {
  auto conn = MakeConnection();
  // Two connections on one file; each query object holds row 1 with QuantCD 0.1.
  auto other = MakeConnection();
  Query q("qryProdutos", *conn, "select * from Prod where Codigo = 1", ProdColumns());
  Query o("qryProdutos", *other, "select * from Prod where Codigo = 1", ProdColumns());
  q.Open();
  o.Open();
  o.Edit();
  o.FieldByName("QuantCD").SetAsFloat(9);
  // o's post commits QuantCD 9 at once.
  o.Post();

  q.Edit();
  q.FieldByName("QuantCD").SetAsFloat(8);
  // q still compares QuantCD with the 0.1 it read, so its update finds no row; the message gives 0
  // rows updated against 1 expected.
  EXPECT_EQ(ErrorOf<EUpdateCountError>([&] { q.Post(); }),
            "Update command updated [0] instead of [1] record.");
  // The failed post leaves the row in edit mode with its own change, 8.
  EXPECT_EQ(q.State(), DataSetState::Edit);
  EXPECT_EQ(q.FieldByName("QuantCD").AsFloat(), 8.0);
  // Navigation tries to post the pending row again and fails the same way.
  EXPECT_EQ(ErrorOf<EUpdateCountError>([&] { q.First(); }),
            "Update command updated [0] instead of [1] record.");
  // Cancel goes back to the value read, 0.1, not to the 9 now stored.
  q.Cancel();
  EXPECT_EQ(q.State(), DataSetState::Browse);
  EXPECT_EQ(q.FieldByName("QuantCD").AsFloat(), 0.1);
}

TEST_P(DataSetTest, WhereKeyFindsRowByIdentityOnly) {
  auto conn = MakeConnection(UpdateMode::WhereKey);
  Query q("VendaInserir", *conn, "select * from Prod order by Codigo", ProdColumns());
  q.Open();
  Exec("UPDATE Prod SET Peso = 99 WHERE Codigo = 1");  // would defeat a WhereAll update
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Remoto");
  // The row is found by Codigo alone, so the change to Peso made elsewhere does not stop it.
  q.Post();
  Exec("DELETE FROM Prod WHERE Codigo = 2");
  q.Next();
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Gone");
  // Under WhereKey a missing row raises a different text from the one WhereAll raises.
  EXPECT_EQ(ErrorOf<EUpdateCountError>([&] { q.Post(); }),
            "Row cannot be located for updating. Some values may have been changed since it was "
            "last read.");
  EXPECT_EQ(q.State(), DataSetState::Edit);
  // Close discards the pending edit of the missing row.
  q.Close();

  // A fresh open on the same connection reads the file as it is now.
  Query r("r", *conn, "select Descricao, Peso from Prod where Codigo = 1");
  r.Open();
  EXPECT_EQ(r.FieldByName("Descricao").AsString(), u"Remoto");
  EXPECT_EQ(r.FieldByName("Peso").AsFloat(), 99.0) << "only changed columns are set";
}

// A query object may compare every column on a connection that finds rows by identity:
// a change made by someone else since the read is then never overwritten.
TEST_P(DataSetTest, QueryThatComparesAllColumnsOnAWhereKeyConnection) {
  auto conn = MakeConnection(UpdateMode::WhereKey);
  Query q("qryProdutos", *conn, "select * from Prod where Codigo = 1", ProdColumns());
  // This query object compares every column, whatever the connection's mode.
  q.SetUpdateMode(UpdateMode::WhereAll);
  q.Open();
  Exec("UPDATE Prod SET Peso = 99 WHERE Codigo = 1");
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"x");
  // The change to Peso since the read defeats the lookup.
  EXPECT_EQ(ErrorOf<EUpdateCountError>([&] { q.Post(); }),
            "Update command updated [0] instead of [1] record.");
  // Cancel, Close and Open read the row again with Peso 99, after which the same edit finds it.
  q.Cancel();
  q.Close();
  q.Open();
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"x");
  q.Post();
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"x") << "read again, the row is updated";
}

TEST_P(DataSetTest, WhereKeyWithoutIdentityFallsBackToAllColumns) {
  auto conn = MakeConnection(UpdateMode::WhereKey);
  // The declared list leaves out the identity, Codigo, so WhereKey has no column to find the row
  // by and the post compares Descricao and Peso instead; the change to Peso made elsewhere then
  // makes it find nothing.
  Query q("q", *conn, "select * from Prod where Codigo = 1",
          {{"Descricao", FieldType::Text, 10}, {"Peso", FieldType::Float}});
  q.Open();
  Exec("UPDATE Prod SET Peso = 99 WHERE Codigo = 1");
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"x");
  EXPECT_EQ(ErrorOf<EUpdateCountError>([&] { q.Post(); }),
            "Update command updated [0] instead of [1] record.");
}

TEST_P(DataSetTest, LocateComparesTextExactlyAndNumbersByValue) {
  auto conn = MakeConnection();
  Query q("QryVendaADO", *conn, "select * from Prod order by Codigo", ProdColumns());
  q.Open();
  struct Case {
    const char* row;
    const char* field;
    Variant value;
    bool found;
    int codigo;  // current row afterwards
  };
  // The cases run in order on one open query object, and a failed Locate leaves the current row
  // where it was, so codigo repeats the previous case's row after each miss. Text compares exactly
  // although the column collates without case. Text sought in a number column is read as a number,
  // decimal comma included, and empty or non-numeric text finds nothing. 12 does not match
  // '12.345', and a null finds row 2, whose Estoque is null.
  const Case cases[] = {
      {"text exact", "Descricao", Variant(u"Pao"), true, 2},
      {"text other case", "descricao", Variant(u"pao"), false, 2},
      {"text prefix", "Descricao", Variant(u"Pa"), false, 2},
      {"number as text", "Estoque", Variant(u"7"), true, 1},
      {"real as text", "Quant", Variant(u"2"), true, 2},
      {"decimal comma text", "Peso", Variant(u"0,1"), true, 1},
      {"not a number", "Estoque", Variant(u"abc"), false, 1},
      {"empty text", "Quant", Variant(u""), false, 1},
      {"integer value", "Peso", Variant(3.5), true, 2},
      {"number into text column", "CPF-CNPJ", Variant(12), false, 2},
      {"null matches null", "Estoque", Variant(), true, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(q.Locate(c.field, c.value), c.found) << "row: " << c.row;
    EXPECT_EQ(q.FieldByName("Codigo").AsInteger(), c.codigo) << "row: " << c.row;
  }
}

TEST_P(DataSetTest, NavigationAndAppendPostPendingRowsAndCloseDiscards) {
  auto conn = MakeConnection();
  Query q("VendaDadosInserir", *conn, "select * from Prod", ProdColumns());
  q.Open();
  q.Append();
  q.FieldByName("Descricao").SetAsString(u"Um");
  q.Append();  // posts "Um"
  // The posted row counts at once: two read plus Um.
  EXPECT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.State(), DataSetState::Insert);
  q.FieldByName("Descricao").SetAsString(u"Dois");
  q.First();  // posts "Dois"
  EXPECT_EQ(q.RecordCount(), 4);
  // Edits the row First moved to.
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Edited");
  q.Next();  // posts the edit
  q.Append();
  q.FieldByName("Descricao").SetAsString(u"Tres");
  q.Close();  // discards "Tres"
  q.Open();
  // Um, Dois and the edit were stored; Tres was not.
  EXPECT_EQ(q.RecordCount(), 4);
  EXPECT_TRUE(q.Locate("Descricao", u"Edited"));
  EXPECT_TRUE(q.Locate("Descricao", u"Um"));
  EXPECT_TRUE(q.Locate("Descricao", u"Dois"));
  EXPECT_FALSE(q.Locate("Descricao", u"Tres"));
  // After the reopen no row is pending, so Post raises.
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Post(); }),
            "VendaDadosInserir: Dataset not in edit or insert mode");
}

TEST_P(DataSetTest, EditOnEmptyDataSetStartsNewRow) {
  auto conn = MakeConnection();
  Query q("TabPagamentos", *conn, "select * from Prod where Codigo > 9999999", ProdColumns());
  q.Open();
  // No row matches, so the query object opens empty and at Eof.
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_TRUE(q.Eof());
  q.Edit();
  EXPECT_EQ(q.State(), DataSetState::Insert);
  q.FieldByName("Descricao").SetAsString(u"Novo");
  q.Post();
  // The posted row becomes the current row: a count of 1, no longer at Eof, and identity 3 read
  // back.
  EXPECT_EQ(q.RecordCount(), 1);
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("Codigo").AsInteger(), 3);
}

TEST_P(DataSetTest, TopAndParameters) {
  auto conn = MakeConnection();
  // TOP 1* with no space runs on every backend; order by codigo DESC puts Pao first, and TOP keeps
  // it alone.
  Query top("QryVenda", *conn,
            "Select TOP 1* from Prod where Descricao like 'cafe' or "
            "Descricao like 'PAO' order by codigo DESC");
  top.Open();
  EXPECT_EQ(top.RecordCount(), 1);
  EXPECT_EQ(top.FieldByName("Descricao").AsString(), u"Pao");

  // Parameter names match ignoring case (:d is set as D, :U as u), and the colon inside the
  // literal 'x:y' is not a marker.
  Query p("QryVendaDados", *conn,
          "select * from Prod where Descricao = :d and Un = :U and "
          "Obs is null and Descricao <> 'x:y'");
  p.SetParam("D", Variant(u"Pao"));
  p.SetParam("u", Variant(u"KG"));
  p.Open();
  EXPECT_EQ(p.RecordCount(), 1);
  // Set, then closed and opened: Cafe has Un UN, so the pair Cafe and KG matches nothing.
  p.SetParam("d", Variant(u"Cafe"));
  p.Close();
  p.Open();
  EXPECT_EQ(p.RecordCount(), 0);

  // Parameters of three kinds: an integer; a double that must equal the stored 0.1; and a text
  // compared with the date-time text stored in Data. Only row 1 matches all three.
  Query typed("q", *conn, "select * from Prod where Estoque = :e and Peso = :p and Data = :dt");
  typed.SetParam("e", Variant(7));
  typed.SetParam("p", Variant(0.1));
  typed.SetParam("dt", Variant(u"2024-01-15 10:30:00"));
  typed.Open();
  EXPECT_EQ(typed.RecordCount(), 1);
}

TEST_P(DataSetTest, BackendErrorsKeepTheirMessage) {
  auto conn = MakeConnection();
  Query q("q", *conn, "select * from NoSuchTable");
  // The backend's own text (SQLite's no such table) is kept in the message.
  const std::string message = ErrorOf<EDatabaseError>([&] { q.Open(); });
  EXPECT_NE(message.find("no such table"), std::string::npos) << message;
  EXPECT_FALSE(q.Active());

  Connection bad("ADOConnection1", UpdateMode::WhereAll);
  // A path inside a directory that does not exist, so the opener fails.
  const std::string path = dir_ + "/missing/none.db";
  const Kind kind = GetParam();
  bad.SetOpener([kind, path] { return test_support::OpenBackend(kind, path); });
  Query b("b", bad, "select 1");
  const std::string open_error = ErrorOf<EDatabaseError>([&] { b.Open(); });
  EXPECT_NE(open_error, "<no error>");
  // A failed open leaves the connection closed, so the next Open calls the opener again.
  EXPECT_FALSE(bad.Connected());
  EXPECT_EQ(open_error.find("Timeout=60000"), std::string::npos)
      << "the connection string must not leak: " << open_error;
}

TEST_P(DataSetTest, PostedRowIsVisibleAtOnceThroughAnotherConnection) {
  auto writer = MakeConnection();
  auto reader = MakeConnectionOf(OtherKind());
  // The count is read through the other backend kind before any write.
  Query r("r", *reader, "select count(*) as n from Prod");
  r.Open();
  EXPECT_EQ(r.FieldByName("n").AsInteger(), 2);
  r.Close();
  Query w("w", *writer, "select * from Prod", ProdColumns());
  w.Open();
  w.Append();
  w.FieldByName("Descricao").SetAsString(u"Visivel");
  // Post commits on its own, so the writer needs neither a transaction nor a close before the
  // reader sees the row.
  w.Post();
  // Reopened, the reader counts the posted row.
  r.Open();
  EXPECT_EQ(r.FieldByName("n").AsInteger(), 3);
}

TEST_P(DataSetTest, TwoThreadsWritingTheSameFileBothSucceed) {
  constexpr int kRows = 40;
  std::atomic<int> failures{0};
  std::string first_error;
  // Each thread builds its own connection and query object, since a connection belongs to one
  // thread at a time.
  auto worker = [&](const char16_t* prefix) {
    try {
      auto conn = MakeConnection();
      // Codigo < 0 selects nothing, so the query object holds only the rows it posts.
      Query q("q", *conn, "select * from Prod where Codigo < 0", ProdColumns());
      q.Open();
      for (int i = 0; i < kRows; ++i) {
        q.Append();
        q.FieldByName("Descricao").SetAsString(UString(prefix) + IntToStr(i));
        q.Post();
        // The edit of the row just posted finds it by every column, including the identity that
        // the insert read back.
        q.Edit();
        q.FieldByName("Estoque").SetAsInteger(i);
        q.Post();
      }
    } catch (const std::exception& e) {
      // Only the first failure's message is kept; failures counts them all.
      if (failures++ == 0) first_error = e.what();
    }
  };
  std::thread a(worker, u"A");
  std::thread b(worker, u"B");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  Exec("SELECT 1");
  auto conn = MakeConnection();
  Query count("c", *conn, "select count(*) as n, count(Estoque) as e from Prod");
  count.Open();
  // Two fixture rows plus 40 appends per thread make 82 rows. Each edit gave its posted row an
  // Estoque, and of the fixture rows only row 2 has none, so 81 rows have one.
  EXPECT_EQ(count.FieldByName("n").AsInteger(), 2 + 2 * kRows);
  EXPECT_EQ(count.FieldByName("e").AsInteger(), 1 + 2 * kRows);
}

// ----- statements run again with the same text -------------------------------------------
// The native backend keeps prepared statements by their text; these hold on every backend.

TEST_P(DataSetTest, SameTextWithOtherParametersReadsItsOwnRows) {
  auto conn = MakeConnection();
  Query q("qryProdutos", *conn, "select Descricao, Estoque from Prod where Codigo = :c");
  struct Case {
    Variant code;
    int rows;
    const char16_t* description;
  };
  // Each case closes, sets c and opens. 1 and 2 find their rows; 3 and null find none, and the
  // field then reads as empty text; the final 1 must again read Cafe.
  const Case cases[] = {
      {Variant(int64_t{1}), 1, u"Cafe"}, {Variant(int64_t{2}), 1, u"Pao"},
      {Variant(int64_t{3}), 0, u""},     {Variant(), 0, u""},
      {Variant(int64_t{1}), 1, u"Cafe"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    q.Close();
    q.SetParam("c", cases[i].code);
    q.Open();
    EXPECT_EQ(q.RecordCount(), cases[i].rows) << "case " << i;
    EXPECT_EQ(q.FieldByName("Descricao").AsString(), cases[i].description) << "case " << i;
  }

  // A null after a value, and a value after a null, in the same marker.
  Query by_stock("qryEstoque", *conn, "select Descricao from Prod where Estoque is :e");
  // `is :e` with a null finds Pao, whose Estoque is null, between two runs with 7.
  const std::pair<Variant, const char16_t*> stock[] = {
      {Variant(int64_t{7}), u"Cafe"}, {Variant(), u"Pao"}, {Variant(int64_t{7}), u"Cafe"}};
  for (const auto& [value, description] : stock) {
    by_stock.Close();
    by_stock.SetParam("e", value);
    by_stock.Open();
    ASSERT_EQ(by_stock.RecordCount(), 1);
    EXPECT_EQ(by_stock.FieldByName("Descricao").AsString(), description);
  }

  // Changes run twice with other values change the rows they name.
  Backend& backend = conn->GetBackend();
  const std::string update = "UPDATE Prod SET Estoque = ? WHERE Codigo = ?";
  EXPECT_EQ(backend.Execute(update, {Variant(int64_t{40}), Variant(int64_t{1})}), 1);
  EXPECT_EQ(backend.Execute(update, {Variant(int64_t{50}), Variant(int64_t{2})}), 1);
  // There is no Codigo 9, so no row is changed.
  EXPECT_EQ(backend.Execute(update, {Variant(int64_t{60}), Variant(int64_t{9})}), 0);
  const ResultSet stored = backend.Select("select Estoque from Prod order by Codigo", {});
  ASSERT_EQ(stored.rows.size(), 2u);
  EXPECT_EQ(stored.rows[0][0], Variant(int64_t{40}));
  EXPECT_EQ(stored.rows[1][0], Variant(int64_t{50}));

  // Rows appended one after another get their own identity and values.
  Query append("VendaInserir", *conn, "select * from Prod where Codigo = -1", ProdColumns());
  append.Open();
  std::vector<int64_t> ids;
  for (const char16_t* name : {u"Leite", u"Suco", u"Agua"}) {
    append.Append();
    append.FieldByName("Descricao").SetAsString(name);
    append.Post();
    ids.push_back(append.FieldByName("Codigo").AsLargeInt());
  }
  // Each posted row reads back its own identity, following the fixture's 1 and 2.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 5}));
  Query check("qryProdutos", *conn, "select Descricao from Prod where Codigo = :c");
  check.SetParam("c", Variant(int64_t{4}));
  check.Open();
  EXPECT_EQ(check.FieldByName("Descricao").AsString(), u"Suco");

  // A statement that failed runs again with good values.
  Exec("CREATE UNIQUE INDEX ProdDescricao ON Prod (Descricao)");
  // With the unique index in place, inserting Pao again fails.
  const std::string insert = "INSERT INTO Prod (Descricao) VALUES (?)";
  EXPECT_NE(ErrorOf<EDatabaseError>([&] { backend.Execute(insert, {Variant(u"Pao")}); }),
            "<no error>");
  // The native backend checks the number of values against the markers and refuses the run rather
  // than running it with none.
  if (Native()) {
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { backend.Execute(insert, {}); }),
              "Statement expects 1 parameters, got 0");
  }
  // The statement that failed twice still runs, since Mel is a new value.
  EXPECT_EQ(backend.Execute(insert, {Variant(u"Mel")}), 1);
}

TEST_P(DataSetTest, SameTextAfterTheTableChangedSeesTheNewLayout) {
  struct Case {
    const char* row;
    bool same_connection;  // the change runs through the connection that ran the statement
  };
  // Each pass rebuilds T from scratch, then changes it either through the fixture's connection or
  // through the backend of the connection whose query object runs the statement.
  for (const Case& c : {Case{"other connection", false}, Case{"same connection", true}}) {
    SCOPED_TRACE(c.row);
    // The SQLite3 ODBC driver describes a statement before its first step, by the schema its
    // handle last read, so a change from another connection shows only in a later statement.
    if (GetParam() == Kind::Odbc && !c.same_connection) continue;
    Exec(
        "DROP TABLE IF EXISTS T; CREATE TABLE T (Id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "V INTEGER); INSERT INTO T (V) VALUES (5);");
    auto conn = MakeConnection();
    auto change = [&](const std::string& sql) {
      if (c.same_connection) {
        conn->GetBackend().Execute(sql, {});
      } else {
        Exec(sql);
      }
    };
    // The same text is opened after every change, and its fields must follow the table as it
    // stands at that open, not as it was first described.
    Query q("qryT", *conn, "select * from T where Id >= :id");
    q.SetParam("id", Variant(int64_t{1}));
    q.Open();
    ASSERT_EQ(q.FieldCount(), 2);
    EXPECT_EQ(q.FieldByName("V").DataType(), FieldType::Integer);
    // The AUTOINCREMENT key is typed Identity on the native backend.
    if (Native()) {
      EXPECT_EQ(q.FieldByName("Id").DataType(), FieldType::Identity);
    }
    q.Close();

    // A new column with a default, so the existing row reads abc in it.
    change("ALTER TABLE T ADD COLUMN Extra VARCHAR(5) DEFAULT 'abc'");
    q.Open();
    ASSERT_EQ(q.FieldCount(), 3);
    EXPECT_EQ(q.FieldAt(2).FieldName(), "Extra");
    EXPECT_EQ(q.FieldByName("Extra").DataType(), FieldType::Text);
    EXPECT_EQ(q.FieldByName("Extra").Size(), 5);
    EXPECT_EQ(q.FieldByName("Extra").AsString(), u"abc");
    EXPECT_EQ(q.FieldByName("V").AsInteger(), 5);
    q.Close();

    // The same names with other types, and no longer an identity.
    change("DROP TABLE T");
    // INTEGER PRIMARY KEY without AUTOINCREMENT; on the native backend Id becomes a plain integer.
    change("CREATE TABLE T (Id INTEGER PRIMARY KEY, V DATETIME, Extra DECIMAL(19,4))");
    change("INSERT INTO T VALUES (1, '2024-01-15 10:30:00', 2.5)");
    q.Open();
    ASSERT_EQ(q.FieldCount(), 3);
    EXPECT_EQ(q.FieldByName("V").DataType(), FieldType::DateTime);
    EXPECT_EQ(q.FieldByName("V").AsDateTime(), At(2024, 1, 15, 10, 30, 0));
    // DECIMAL(19,4) is typed as money.
    EXPECT_EQ(q.FieldByName("Extra").DataType(), FieldType::Money);
    EXPECT_EQ(q.FieldByName("Extra").AsFloat(), 2.5);
    if (Native()) {
      EXPECT_EQ(q.FieldByName("Id").DataType(), FieldType::Integer);
    }
    q.Close();

    // A query object with declared columns matches them against the new layout again.
    Query declared("qryT", *conn, "select * from T", {{"V", FieldType::DateTime}});
    // Opened once, so a match of its declared column is kept.
    declared.Open();
    declared.Close();
    change("DROP TABLE T");
    change("CREATE TABLE T (Id INTEGER PRIMARY KEY, V VARCHAR(10))");
    // V is now text, so the kept match must not be reused.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { declared.Open(); }),
              "qryT: Type mismatch for field 'V', expecting: date-time actual: text");
    change("DROP TABLE T");
    change("CREATE TABLE T (Id INTEGER PRIMARY KEY, W DATETIME)");
    // With V gone, the open fails by name.
    EXPECT_EQ(ErrorOf<EDatabaseError>([&] { declared.Open(); }), "qryT: Field 'V' not found");
  }
}

TEST_P(DataSetTest, TwoQueryObjectsWithTheSameTextKeepTheirOwnRows) {
  auto conn = MakeConnection();
  const std::string sql = "select * from Prod where Codigo >= :c order by Codigo";
  // One declared and one undeclared query object on the same text, each with its own value for c.
  Query all("qryA", *conn, sql, ProdColumns());
  Query last("qryB", *conn, sql);
  all.SetParam("c", Variant(int64_t{1}));
  last.SetParam("c", Variant(int64_t{2}));
  all.Open();
  EXPECT_EQ(all.FieldByName("Descricao").AsString(), u"Cafe");
  last.Open();  // the same text while the first is open
  // Opening the second left the first's rows in place: 2 rows against 1.
  ASSERT_EQ(all.RecordCount(), 2);
  ASSERT_EQ(last.RecordCount(), 1);
  EXPECT_EQ(last.FieldByName("Descricao").AsString(), u"Pao");
  all.Next();
  EXPECT_EQ(all.FieldByName("Descricao").AsString(), u"Pao");
  all.First();
  EXPECT_EQ(all.FieldByName("Descricao").AsString(), u"Cafe");

  // An edit posted through one while the other is open; the other reads it when opened again.
  all.Next();
  all.Edit();
  all.FieldByName("Estoque").SetAsInteger(99);
  // The post commits 99 to Pao's Estoque while last still holds Pao as it read it.
  all.Post();
  EXPECT_TRUE(last.FieldByName("Estoque").IsNull()) << "rows were read at open";
  last.Close();
  last.Open();
  EXPECT_EQ(last.FieldByName("Estoque").AsInteger(), 99);
  // all still holds its two rows, and its first row, Cafe, keeps 7.
  EXPECT_EQ(all.RecordCount(), 2);
  all.First();
  EXPECT_EQ(all.FieldByName("Estoque").AsInteger(), 7);
}

TEST_P(DataSetTest, ManyDistinctTextsThenTheFirstOnesAgain) {
  // More distinct texts than a connection keeps, twice over with other values: the texts
  // dropped from the cache and those still in it give their own results.
  auto conn = MakeConnection();
  Backend& backend = conn->GetBackend();
  // More texts than the backend keeps; the native cache test below expects at most 64 kept.
  constexpr int kTexts = 150;
  auto text = [](int k) {
    return "select ? + " + std::to_string(k) + " as n, Descricao from Prod where Codigo = ?";
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kTexts; ++k) {
      // code alternates between 1 and 2 with k, and the pass shifts it, so on the second pass each
      // text reads the other row.
      const int64_t code = (k + pass) % 2 + 1;
      const ResultSet rs =
          backend.Select(text(k), {Variant(int64_t{1000} * (pass + 1)), Variant(code)});
      ASSERT_EQ(rs.rows.size(), 1u) << "pass " << pass << " text " << k;
      // The sum is compared after coercion to an integer, whatever kind the backend returned it
      // in.
      EXPECT_EQ(CoerceToType(rs.rows[0][0], FieldType::Integer),
                Variant(int64_t{1000} * (pass + 1) + k))
          << "pass " << pass << " text " << k;
      EXPECT_EQ(rs.rows[0][1], Variant(code == 1 ? u"Cafe" : u"Pao"))
          << "pass " << pass << " text " << k;
    }
  }
  // Backward, so that the least recently used are asked first.
  for (int k = kTexts - 1; k >= 0; --k) {
    // The value is 0 plus k, so any value left bound from an earlier run would show in the sum.
    const ResultSet rs = backend.Select(text(k), {Variant(int64_t{0}), Variant(int64_t{2})});
    ASSERT_EQ(rs.rows.size(), 1u) << "text " << k;
    EXPECT_EQ(CoerceToType(rs.rows[0][0], FieldType::Integer), Variant(int64_t{k}));
  }
}

// ----- rows read as they are reached ------------------------------------------------------
// On a WAL file the native backend's cursors stream; elsewhere rows are read whole at open.
// Either way a query object hands out what its statement returned when it was opened.

struct ChangeAfterOpen {
  const char* row;
  // Gives Pao (row 2) a stock of 99 and adds a third product.
  // `elsewhere` runs statements through a connection of its own.
  std::function<void(Connection&, const std::function<void(const std::string&)>& elsewhere)> change;
};

// What may happen between opening a query object and reading its rows.
std::vector<ChangeAfterOpen> ChangesAfterOpen() {
  // Each change goes by a different path: the connection's own backend, another query object of
  // that connection, and the fixture's connection.
  return {
      {"statements of the same connection",
       [](Connection& conn, const auto&) {
         conn.GetBackend().Execute("UPDATE Prod SET Estoque = 99 WHERE Codigo = 2", {});
         conn.GetBackend().Execute("INSERT INTO Prod (Descricao) VALUES ('Novo')", {});
       }},
      {"another query object of the same connection",
       [](Connection& conn, const auto&) {
         // Append posts the pending edit of Estoque before it starts the new row, and Post then
         // stores Novo.
         Query other("qryOutra", conn, "select * from Prod where Codigo = 2", ProdColumns());
         other.Open();
         other.Edit();
         other.FieldByName("Estoque").SetAsInteger(99);
         other.Append();
         other.FieldByName("Descricao").SetAsString(u"Novo");
         other.Post();
       }},
      {"another connection",
       [](Connection&, const auto& elsewhere) {
         // Both statements run as one text through the fixture's connection.
         elsewhere(
             "UPDATE Prod SET Estoque = 99 WHERE Codigo = 2; "
             "INSERT INTO Prod (Descricao) VALUES ('Novo');");
       }},
  };
}

TEST_P(DataSetTest, RowsNotReachedYetAreThoseOfTheOpen) {
  for (const ChangeAfterOpen& c : ChangesAfterOpen()) {
    SCOPED_TRACE(c.row);
    SetUp();  // a fresh fixture file for each case
    auto conn = MakeConnection();
    Query q("qryProdutos", *conn, "select * from Prod order by Codigo", ProdColumns());
    q.Open();
    EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Cafe");  // the second row not read yet
    c.change(*conn, [this](const std::string& sql) { Exec(sql); });
    // The count stays at 2 after the change: it counts the rows of the open, not those stored now.
    EXPECT_EQ(q.RecordCount(), 2);
    q.Next();
    EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Pao");
    // Pao is reached only after the change, and still shows the null Estoque it had at the open.
    EXPECT_TRUE(q.FieldByName("Estoque").IsNull());
    q.Next();
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(q.RecordCount(), 2);

    // What opens next on the connection sees the change.
    Query fresh("qryProdutos2", *conn, "select * from Prod order by Codigo", ProdColumns());
    fresh.Open();
    // A query object opened after the change sees three rows and Pao's 99.
    EXPECT_EQ(fresh.RecordCount(), 3);
    ASSERT_TRUE(fresh.Locate("Codigo", Variant(int64_t{2})));
    EXPECT_EQ(fresh.FieldByName("Estoque").AsInteger(), 99);
    TearDown();
  }
}

TEST_P(DataSetTest, StatementOpenedAgainBeforeAnyRowIsReadHandsOutTheRowsOfTheOpen) {
  // The second opening of a text may leave the statement unread until a row is asked for.
  for (const ChangeAfterOpen& c : ChangesAfterOpen()) {
    SCOPED_TRACE(c.row);
    SetUp();
    auto conn = MakeConnection();
    Query q("qryProdutos", *conn, "select * from Prod order by Codigo", ProdColumns());
    // The first Open and Close leave the text run once, so the second Open may run it without
    // reading any row.
    q.Open();
    q.Close();
    q.Open();
    // The change comes between that Open and the first row asked for.
    c.change(*conn, [this](const std::string& sql) { Exec(sql); });
    // RecordCount, Eof and the field reads must still give the two rows of the open, with Pao's
    // Estoque null.
    EXPECT_EQ(q.RecordCount(), 2);
    EXPECT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Cafe");
    q.Next();
    EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Pao");
    EXPECT_TRUE(q.FieldByName("Estoque").IsNull());
    q.Next();
    EXPECT_TRUE(q.Eof());
    q.Close();
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3) << "the next opening sees the change";
    TearDown();
  }
}

TEST_P(DataSetTest, RecordCountLeavesEveryRowToRead) {
  Exec("INSERT INTO Prod (Descricao) VALUES ('Agua'), ('Suco'), ('Leite');");
  struct Case {
    const char* sql;
    int rows;
  };
  const Case cases[] = {
      {"select * from Prod order by Codigo", 5},
      {"select * from Prod order by Codigo;  ", 5},
      {"select * from Prod -- every product", 5},
      {"select * from Prod order by Codigo limit 2", 2},
      {"select * from Prod where Codigo > 99", 0},
      {"select Descricao from Prod where Descricao = :d", 1},
      {"PRAGMA table_info(Prod)", 11},  // no query SQLite can count as a subquery
  };
  auto conn = MakeConnection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Query q("qryProdutos", *conn, c.sql);
    // Set on every case; only the statement with :d uses it.
    q.SetParam("d", Variant(u"Suco"));
    q.Open();
    EXPECT_EQ(q.RecordCount(), c.rows);
    int seen = 0;
    // Counting again inside the loop must neither move nor use up the rows still to read.
    for (q.First(); !q.Eof(); q.Next()) {
      EXPECT_FALSE(q.FieldAt(0).IsNull()) << "row " << seen;
      ++seen;
      EXPECT_EQ(q.RecordCount(), c.rows) << "counted again at row " << seen;
    }
    EXPECT_EQ(seen, c.rows);
    q.Close();
  }
}

TEST_P(DataSetTest, UnidirectionalReadsForwardAndGoesBackByRunningAgain) {
  Exec("INSERT INTO Prod (Descricao) VALUES ('Agua'), ('Suco'), ('Leite');");
  auto conn = MakeConnection();
  Query q("qryProdutos", *conn, "select * from Prod order by Codigo", ProdColumns());
  // Set before Open, so rows are forgotten as they are passed.
  q.SetUnidirectional(true);
  q.Open();
  EXPECT_EQ(q.RecordCount(), 5);
  std::vector<UString> names;
  for (; !q.Eof(); q.Next()) names.push_back(q.FieldAt(1).AsString());
  EXPECT_EQ(names, (std::vector<UString>{u"Cafe", u"Pao", u"Agua", u"Suco", u"Leite"}));
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Leite") << "the last row stays current";
  EXPECT_EQ(q.RecordCount(), 5);

  const std::string refused = "qryProdutos: Operation not allowed on a unidirectional dataset";
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Locate("Descricao", u"Pao"); }), refused);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Append(); }), refused);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Insert(); }), refused);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Edit(); }), refused);
  q.SetUnidirectional(false);
  EXPECT_EQ(ErrorOf<EDatabaseError>([&] { q.Locate("Descricao", u"Pao"); }), refused)
      << "the rows passed stay forgotten until First";

  // First runs the statement again, so it reads what is stored now.
  Exec("UPDATE Prod SET Descricao = 'Cafe novo' WHERE Codigo = 1");
  q.First();
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Cafe novo");
  // Locate works again once First has run the statement afresh with the mode off.
  EXPECT_TRUE(q.Locate("Descricao", u"Suco"));
  EXPECT_EQ(q.RecordCount(), 5);

  // The mode lasts one opening: the next routine to open the query object can edit.
  q.SetUnidirectional(true);
  // Close ends the unidirectional mode that was set just before it.
  q.Close();
  EXPECT_FALSE(q.Unidirectional());
  q.Open();
  EXPECT_TRUE(q.Locate("Descricao", u"Suco"));
  q.Edit();
  q.FieldByName("Descricao").SetAsString(u"Suco de uva");
  q.Post();
}

TEST_P(DataSetTest, ErrorOfALaterRowComesWithTheRow) {
  // json() fails on the second row only.
  auto conn = MakeConnection();
  Query q("qryProdutos", *conn,
          "select Codigo, json(case when Codigo = 2 then 'x' else '1' end) as J from Prod "
          "order by Codigo");
  // A WAL file streams, so the failure arrives only with Next. The journal-mode and ODBC backends
  // read the whole result at Open, which then fails and leaves the query object closed.
  if (GetParam() == Kind::NativeWal) {
    q.Open();
    EXPECT_EQ(q.FieldByName("Codigo").AsInteger(), 1);
    const std::string error = ErrorOf<EDatabaseError>([&] { q.Next(); });
    EXPECT_NE(error.find("malformed JSON"), std::string::npos) << error;
    EXPECT_EQ(q.FieldByName("Codigo").AsInteger(), 1) << "the rows read before stay";
    q.Close();
  } else {
    const std::string error = ErrorOf<EDatabaseError>([&] { q.Open(); });
    EXPECT_NE(error.find("malformed JSON"), std::string::npos) << error;
    EXPECT_FALSE(q.Active());
  }
}

// ----- the native backend's statement cache, seen from the SQLite handle ------------------

sqlite3* g_last_opened = nullptr;

// Registered as an SQLite auto extension, it is called for each new database handle and keeps the
// last one; returning SQLITE_OK lets the open go on.
int RememberConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  g_last_opened = db;
  return SQLITE_OK;
}

// The SQLite handle of the connection's backend, opened here.
sqlite3* OpenAndCapture(Connection& conn) {
  // Registered only for the length of conn.Open, so handles opened later are not caught. That Open
  // must be the one that opens the handle (a connection not yet open), or the result stays null,
  // which callers assert against.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&RememberConnection));
  g_last_opened = nullptr;
  conn.Open();
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&RememberConnection));
  return g_last_opened;
}

// Walks every statement prepared on the handle, in the order SQLite gives them; callers compare
// whole lists to see whether the same statements were kept.
std::vector<sqlite3_stmt*> PreparedStatements(sqlite3* db) {
  std::vector<sqlite3_stmt*> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db, s)) {
    out.push_back(s);
  }
  return out;
}

// True while any statement on the handle has been stepped and neither finished nor reset.
bool AnyBusy(sqlite3* db) {
  for (sqlite3_stmt* s : PreparedStatements(db)) {
    if (sqlite3_stmt_busy(s) != 0) return true;
  }
  return false;
}

// Counts calls of touch; the test clears it before the step it watches.
int g_touched = 0;

// Returns its argument unchanged, so each call shows SQLite evaluated touch for a row.
void Touch(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ++g_touched;
  sqlite3_result_value(ctx, argv[0]);
}

TEST_P(DataSetTest, StatementOpenedAgainIsReadOnlyWhenARowIsAskedFor) {
  if (GetParam() != Kind::NativeWal)
    GTEST_SKIP() << "rows read as they are reached: WAL files only";
  auto conn = MakeConnection();
  // The raw handle, so that touch is defined on the very connection that runs the statement.
  sqlite3* db = OpenAndCapture(*conn);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(sqlite3_create_function(db, "touch", 1, SQLITE_UTF8, nullptr, &Touch, nullptr, nullptr),
            SQLITE_OK);
  Query q("qryProdutos", *conn, "select touch(Codigo) as C from Prod order by Codigo");
  // Opened and closed once, so the text has run before and the next Open may leave it unread.
  q.Open();
  q.Close();
  g_touched = 0;
  q.Open();
  EXPECT_EQ(g_touched, 0) << "opened without reading a row";
  EXPECT_EQ(q.RecordCount(), 2);
  // The field read reaches row 1, which calls touch.
  EXPECT_EQ(q.FieldByName("C").AsInteger(), 1);
  EXPECT_GE(g_touched, 1);
  q.Close();

  // An error of the first row comes with the first question that reaches it.
  Query j("qryProdutos", *conn,
          "select Codigo, json(case when Codigo = :bad then 'x' else '1' end) as J from Prod "
          "order by Codigo");
  // With bad 0 every row passes. The text is opened and closed once, so the second open, with bad
  // 1, may leave the first row unread.
  j.SetParam("bad", Variant(int64_t{0}));
  j.Open();
  j.Close();
  j.SetParam("bad", Variant(int64_t{1}));
  j.Open();
  const std::string error = ErrorOf<EDatabaseError>([&] { (void)j.Eof(); });
  EXPECT_NE(error.find("malformed JSON"), std::string::npos) << error;
  j.Close();
  j.SetParam("bad", Variant(int64_t{0}));
  j.Open();
  EXPECT_EQ(j.RecordCount(), 2);
  EXPECT_EQ(j.FieldByName("Codigo").AsInteger(), 1);
  j.Close();
  EXPECT_FALSE(AnyBusy(db)) << "closing lets every statement go, the snapshot's too";
}

TEST_P(DataSetTest, NativeStatementsAreKeptByTextResetAndBounded) {
  if (!Native()) GTEST_SKIP() << "statement cache of the native backend";
  auto conn = MakeConnection();
  sqlite3* db = OpenAndCapture(*conn);
  ASSERT_NE(db, nullptr);
  Backend& backend = conn->GetBackend();
  const std::string text = "select Descricao from Prod where Codigo = ?";
  // One run leaves exactly one statement, with the text and its one marker.
  backend.Select(text, {Variant(int64_t{1})});
  const std::vector<sqlite3_stmt*> after_first = PreparedStatements(db);
  ASSERT_EQ(after_first.size(), 1u);
  EXPECT_EQ(std::string(sqlite3_sql(after_first[0])), text);
  EXPECT_EQ(sqlite3_bind_parameter_count(after_first[0]), 1);
  const ResultSet again = backend.Select(text, {Variant(int64_t{2})});
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_EQ(again.rows[0][0], Variant(u"Pao"));
  EXPECT_EQ(PreparedStatements(db), after_first) << "the same text runs the kept statement";
  EXPECT_FALSE(AnyBusy(db)) << "a kept statement is reset once run";
  // expanded_sql shows the marker's current value; NULL means the 2 bound by the last run was
  // cleared.
  char* expanded = sqlite3_expanded_sql(after_first[0]);
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(std::string(expanded), "select Descricao from Prod where Codigo = NULL")
      << "a kept statement holds no value between runs";
  sqlite3_free(expanded);

  // A failing run leaves its statement reset too.
  EXPECT_NE(ErrorOf<EDatabaseError>([&] {
              // Codigo 1 exists, so this insert fails on the primary key.
              backend.Execute("INSERT INTO Prod (Codigo) VALUES (?)", {Variant(int64_t{1})});
            }),
            "<no error>");
  EXPECT_FALSE(AnyBusy(db));

  // 200 distinct texts, more than the cache keeps.
  for (int k = 0; k < 200; ++k) {
    backend.Select("select " + std::to_string(k) + " as n", {});
  }
  const size_t kept = PreparedStatements(db).size();
  EXPECT_LE(kept, 64u);
  EXPECT_GE(kept, 32u) << "recent statements are kept";
  EXPECT_FALSE(AnyBusy(db));

  // The most recently run text is still kept; the first one was dropped and comes back.
  const std::vector<sqlite3_stmt*> before = PreparedStatements(db);
  // The last text run is still kept, so running it again prepares nothing new.
  backend.Select("select 199 as n", {});
  EXPECT_EQ(PreparedStatements(db), before);
  // The first text was dropped long ago; it is prepared again and reads the right row.
  const ResultSet first = backend.Select(text, {Variant(int64_t{1})});
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(first.rows[0][0], Variant(u"Cafe"));
  EXPECT_LE(PreparedStatements(db).size(), 64u);
}

// A function that runs, while its own statement is being stepped, the same statement text
// again on the same backend: the running statement must not be handed out a second time.
struct Nesting {
  // Shared by the test and the nest function through the function's user data: the backend and
  // text to run again, the nesting depth, and the text of any error the inner run raised.
  Backend* backend = nullptr;
  std::string sql;
  int depth = 0;
  std::string error;
};

// At depth 0 it runs the same text on the same backend with x times 10 and returns the first value
// of the inner result plus one; at depth 1 it returns its argument, so nesting stops there. With x
// = 1 the inner run reads 10 on each row and the outer row reads 11. An error becomes the
// function's result, so the outer step fails.
void NestFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* n = static_cast<Nesting*>(sqlite3_user_data(ctx));
  const int64_t x = sqlite3_value_int64(argv[0]);
  if (n->depth > 0) {
    sqlite3_result_int64(ctx, x);
    return;
  }
  ++n->depth;
  try {
    const ResultSet inner = n->backend->Select(n->sql, {Variant(x * 10)});
    // Depth is lowered on both paths before anything else can throw, so the next outer row nests
    // again.
    --n->depth;
    const Variant v = CoerceToType(inner.rows.at(0).at(0), FieldType::Integer);
    sqlite3_result_int64(ctx, v.Int() + 1);
  } catch (const std::exception& e) {
    --n->depth;
    n->error = e.what();
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

TEST_P(DataSetTest, NativeIdleConnectionGivesBackItsWideStatements) {
  if (!Native()) GTEST_SKIP() << "statement cache of the native backend";
  std::string create = "CREATE TABLE Wide (Id INTEGER PRIMARY KEY";
  // 150 text columns make the statement wide.
  for (int c = 0; c < 150; ++c) create += ", Coluna" + std::to_string(c) + " VARCHAR(20)";
  Exec(create + "); INSERT INTO Wide (Id, Coluna149) VALUES (1, 'ultima'), (2, 'outra');");
  auto conn = MakeConnection();
  sqlite3* db = OpenAndCapture(*conn);
  ASSERT_NE(db, nullptr);
  auto kept = [&](const std::string& text) {
    for (sqlite3_stmt* s : PreparedStatements(db)) {
      if (text == sqlite3_sql(s)) return true;
    }
    return false;
  };
  const std::string small = "select Descricao from Prod where Codigo = ?";
  const std::string wide = "select * from Wide order by Id";
  // A narrow statement run first; it must stay kept through the release.
  conn->GetBackend().Select(small, {Variant(int64_t{1})});
  Query q("qryWide", *conn, wide);
  q.Open();
  EXPECT_EQ(q.FieldByName("Coluna149").AsString(), u"ultima");
  q.Close();
  ASSERT_TRUE(kept(wide));

  conn->ReleaseMemory();
  EXPECT_FALSE(kept(wide)) << "a wide statement is prepared again when next used";
  EXPECT_TRUE(kept(small));
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.FieldByName("Coluna149").AsString(), u"ultima");

  // An open query object with few rows left keeps them and lets go of its wide statement
  // as well (on a WAL file its rows are read in first).
  conn->ReleaseMemory();
  EXPECT_FALSE(kept(wide));
  q.Next();
  EXPECT_EQ(q.FieldByName("Coluna149").AsString(), u"outra");
  q.First();
  EXPECT_EQ(q.FieldByName("Coluna149").AsString(), u"ultima");
  q.Close();

  // Many rows left on a WAL file are not read in for it: that statement stays, still reading
  // the rows of the moment the query object was opened.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO Wide (Id, Coluna149) SELECT i, 'linha ' || i FROM n;");
  // Now 1000 rows, Ids 1 to 1000; the open reads row 1 only.
  q.Open();
  EXPECT_EQ(q.FieldByName("Id").AsInteger(), 1);
  conn->ReleaseMemory();
  // On a WAL file the statement stays and reads on; on a journal-mode file the rows were read
  // whole at open and the statement is let go.
  EXPECT_EQ(kept(wide), GetParam() == Kind::NativeWal);
  // Deleting half the rows after the open changes nothing for the query object: the loop still
  // counts 1000 rows, through to linha 1000.
  Exec("DELETE FROM Wide WHERE Id > 500");
  int rows = 1;
  for (q.Next(); !q.Eof(); q.Next()) ++rows;
  EXPECT_EQ(rows, 1000);
  EXPECT_EQ(q.FieldByName("Coluna149").AsString(), u"linha 1000");
  q.Close();
}

// A query object that sits idle keeps what it read packed; every kind of value reads back
// the same, the rows are found, edited and posted as before.
TEST_P(DataSetTest, IdleQueryReadsBackEveryValueItKeptPacked) {
  // Edge values for packing: an empty Descricao; an Obs over 300 characters with a character
  // outside the BMP; an empty blob; an integer one below -2^53, which no double holds exactly; and
  // a stored date text. A second row, Fim, has a null Obs and Data and a blob with zero bytes in
  // it.
  Exec(
      "INSERT INTO Prod (Descricao, Obs, Foto, Estoque, Data) VALUES "
      "('', 'Balcão 🍕 " +
      std::string(300, 'x') +
      "', x'', -9007199254740993, "
      "'1899-12-30 00:00:00'), ('Fim', NULL, x'00ff0041', 0, NULL);");
  auto conn = MakeConnection();
  Query q("qryProd", *conn, "select * from Prod order by Codigo", ProdColumns());
  q.Open();
  // Every value of every row, read before any release.
  std::vector<std::vector<Variant>> before;
  for (q.First(); !q.Eof(); q.Next()) {
    std::vector<Variant> row;
    for (int f = 0; f < q.FieldCount(); ++f) row.push_back(q.FieldAt(f).Value());
    before.push_back(std::move(row));
  }
  ASSERT_EQ(before.size(), 4u);
  // Row index 2 is Codigo 3, and field 7 is Obs.
  EXPECT_EQ(before[2][7], Variant(UString(u"Balcão 🍕 ") + UString(300, u'x')));

  // The rows are packed, and each is made values again as the loop reaches it.
  conn->ReleaseMemory();
  std::vector<std::vector<Variant>> after;
  for (q.First(); !q.Eof(); q.Next()) {
    std::vector<Variant> row;
    for (int f = 0; f < q.FieldCount(); ++f) row.push_back(q.FieldAt(f).Value());
    after.push_back(std::move(row));
  }
  // Every value reads back exactly as before.
  EXPECT_EQ(after, before);

  conn->ReleaseMemory();
  // Locate works on packed rows.
  ASSERT_TRUE(q.Locate("Descricao", Variant(u"Fim")));
  EXPECT_EQ(q.FieldByName("Foto").Value(), Variant(Bytes{std::string("\0\xff\0A", 4)}));
  q.Edit();
  q.FieldByName("Estoque").SetAsInteger(12);
  q.Post();
  // Released after the post, so the edited row is packed with its new value.
  conn->ReleaseMemory();
  q.First();
  EXPECT_EQ(q.FieldByName("Descricao").AsString(), u"Cafe");
  ASSERT_TRUE(q.Locate("Descricao", Variant(u"Fim")));
  EXPECT_EQ(q.FieldByName("Estoque").AsInteger(), 12);
  q.Close();
  // Reopened, the value comes from the file, so the post was stored.
  q.Open();
  ASSERT_TRUE(q.Locate("Descricao", Variant(u"Fim")));
  EXPECT_EQ(q.FieldByName("Estoque").AsInteger(), 12);
}

TEST_P(DataSetTest, NativeStatementInUseIsNotHandedOutAgain) {
  if (!Native()) GTEST_SKIP() << "statement cache of the native backend";
  auto conn = MakeConnection();
  sqlite3* db = OpenAndCapture(*conn);
  ASSERT_NE(db, nullptr);
  Nesting nesting;
  nesting.backend = &conn->GetBackend();
  // The outer text calls nest, which runs the same text while the outer statement is still being
  // stepped.
  nesting.sql = "select nest(?) as v, Descricao from Prod order by Codigo";
  ASSERT_EQ(sqlite3_create_function(db, "nest", 1, SQLITE_UTF8, &nesting, &NestFunction, nullptr,
                                    nullptr),
            SQLITE_OK);
  for (int64_t x : {1, 2}) {
    // Run twice, so that the second run meets the kept statement.
    const ResultSet rs = nesting.backend->Select(nesting.sql, {Variant(x)});
    EXPECT_EQ(nesting.error, "");
    ASSERT_EQ(rs.rows.size(), 2u);
    // Each outer row ran the inner statement whole: x*10 read back, plus one.
    for (const auto& row : rs.rows) {
      // 11 for x = 1 and 21 for x = 2.
      EXPECT_EQ(CoerceToType(row[0], FieldType::Integer), Variant(x * 10 + 1));
    }
    EXPECT_EQ(rs.rows[0][1], Variant(u"Cafe"));
    EXPECT_EQ(rs.rows[1][1], Variant(u"Pao"));
    EXPECT_EQ(PreparedStatements(db).size(), 1u) << "the statement of the nested run is not kept";
    EXPECT_FALSE(AnyBusy(db));
  }
}

// A real column holds singles and money four decimal places on SQL Server; on SQLite a row
// may hold a double with more digits, which a value of the column's own precision finds.
TEST_P(DataSetTest, AValueComparedAsStoredFindsTheDoublesThatRoundToIt) {
  const float one_up = std::nextafter(1.0f, 2.0f);
  const float largest = std::numeric_limits<float>::max();
  // On the SQLite dialect, a real is found by the single it rounds to and money by four decimals,
  // whichever side has the long tail. 1.0 + 2^-24 lies exactly midway between 1.0 and one_up and
  // rounds to the even 1.0, so it matches 1.0 but not one_up. 1e300 has no single and matches only
  // itself. 6.5 * 0.45 is a double near 2.925 that rounds to it at four decimals, but a float
  // column compares exactly, so that pair fails there.
  struct Case {
    const char* row;
    FieldType type;
    double stored;
    Variant sought;
    bool found;
  } cases[] = {
      {"15.9 as the single 15.9", FieldType::Real, 15.9, double{15.9f}, true},
      {"0.1 as the single 0.1", FieldType::Real, 0.1, double{0.1f}, true},
      {"a single as itself", FieldType::Real, double{0.1f}, double{0.1f}, true},
      {"a double sought rounds too", FieldType::Real, double{15.9f}, 15.9, true},
      {"the next single up", FieldType::Real, 15.9, double{std::nextafter(15.9f, 16.0f)}, false},
      {"the next single down", FieldType::Real, 15.9, double{std::nextafter(15.9f, 15.0f)}, false},
      {"negative", FieldType::Real, -0.3, double{-0.3f}, true},
      {"zero", FieldType::Real, 0.0, Variant(0), true},
      {"a whole number", FieldType::Real, 7.0, Variant(7), true},
      {"midway rounds to the even single", FieldType::Real, 1.0 + 0x1p-24, 1.0, true},
      {"midway is not the odd single", FieldType::Real, 1.0 + 0x1p-24, double{one_up}, false},
      {"the largest single", FieldType::Real, double{largest}, double{largest}, true},
      {"beyond the singles", FieldType::Real, 1e300, 1e300, true},
      {"beyond the singles, another", FieldType::Real, 1e300, 2e300, false},
      {"money with a long tail", FieldType::Money, 6.5 * 0.45, 2.925, true},
      {"money sought with a long tail", FieldType::Money, 2.925, 6.5 * 0.45, true},
      {"other money", FieldType::Money, 6.5 * 0.45, 2.9251, false},
      {"whole money", FieldType::Money, 10.0, Variant(10), true},
      {"a float compares exactly", FieldType::Float, 6.5 * 0.45, 2.925, false},
  };
  // One column per type in the cases: real, money and float.
  Exec("CREATE TABLE Kept (Quant REAL, Preco DECIMAL(19,4), Peso FLOAT)");
  auto backend = OpenBackend();
  for (const Case& c : cases) {
    const std::string column = c.type == FieldType::Real    ? "Quant"
                               : c.type == FieldType::Money ? "Preco"
                                                            : "Peso";
    // Emptied before each case, so the count is 1 or 0.
    backend->Execute("DELETE FROM Kept", {});
    backend->Execute("INSERT INTO Kept (" + column + ") VALUES (?)", {Variant(c.stored)});
    std::string where;
    std::vector<Variant> params;
    // Builds the condition and its parameters for the column and type; the condition goes into the
    // failure output.
    SqliteDialect().AppendEqualsAsStored(where, params, column, c.type, c.sought);
    const ResultSet found = backend->Select("SELECT count(*) FROM Kept WHERE " + where, params);
    EXPECT_EQ(CoerceToType(found.rows.at(0).at(0), FieldType::Integer), Variant(c.found ? 1 : 0))
        << "row: " << c.row << " (" << where << ")";
  }
  // SQL Server holds these types at their own precision: a plain comparison finds them.
  for (FieldType type : {FieldType::Real, FieldType::Money}) {
    std::string where;
    std::vector<Variant> params;
    // The SQL Server dialect gives a plain equality, with the value passed unchanged.
    SqlServerDialect().AppendEqualsAsStored(where, params, "Quant", type, Variant(double{15.9f}));
    EXPECT_EQ(where, "Quant = ?");
    EXPECT_EQ(params, std::vector<Variant>{Variant(double{15.9f})});
  }
}

// Three kinds: native SQLite on a journal-mode file, native SQLite on a WAL file, and ODBC, whose
// runs the fixture skips when the driver is not registered.
INSTANTIATE_TEST_SUITE_P(Backends, DataSetTest,
                         ::testing::Values(Kind::Native, Kind::NativeWal, Kind::Odbc),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane::data
