// Providers over a small fixture table, on every backend present: native SQLite always (in
// WAL mode too, where a fetch reads its rows as it sends them), ODBC through the SQLite3
// driver when that driver is registered.
#include <gtest/gtest.h>

#include <functional>

#include "dataset/backend.h"
#include "provider/dataset_provider.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "test_support/error_of.h"
#include "test_support/temp_database.h"

namespace norvane::provider {
namespace {

using data::ColumnDef;
using data::FieldType;
using packet::Cell;
using packet::Null;
using packet::Unchanged;

using test_support::Backend;
using test_support::ErrorOf;

// The field definitions follow the table's column order, since the query selects *. Sizes are
// given for the text columns, and Codigo alone takes the fourth argument.
std::vector<ColumnDef> ItemColumns() {
  return {
      {"Codigo", FieldType::Identity, 0, true},
      {"Nome", FieldType::Text, 20},
      {"Preco", FieldType::Money},
      {"Peso", FieldType::Real},
      {"Data", FieldType::DateTime},
      {"Obs", FieldType::LongText},
      {"Foto", FieldType::Binary},
      {"CPF-CNPJ", FieldType::Text, 18},
      {"Nota", FieldType::Xml},
  };
}

// Every test runs once for each backend given as the parameter. SetUp stops early when the base
// class skipped the test, such as ODBC without its driver, or failed fatally, so nothing is built
// over a missing database.
class ProviderTest : public test_support::TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The Twin table holds the row (1,'x') twice. An update found by its values then matches two
    // rows, which the multi-record test relies on.
    std::string sql = R"sql(
      CREATE TABLE Item (
        Codigo INTEGER PRIMARY KEY AUTOINCREMENT,
        Nome VARCHAR(20), Preco DECIMAL(19,4), Peso REAL, Data DATETIME, Obs TEXT, Foto BLOB,
        "CPF-CNPJ" VARCHAR(18), Nota XML);
      CREATE TABLE Twin (A INTEGER, B VARCHAR(10));
      INSERT INTO Twin VALUES (1, 'x'), (1, 'x'), (2, 'y');
    )sql";
    // This builds 120 rows, where row i is named "Item i" and priced i.2575, four decimals to suit
    // DECIMAL(19,4). Row 4 has Preco 4.2575, which a later test reads. "CPF-CNPJ" holds a hyphen,
    // so it is quoted here, and the providers set poUseQuoteChar for the statements they write.
    for (int i = 1; i <= 120; ++i) {
      sql += "INSERT INTO Item (Nome, Preco, Peso, Data, Obs, Foto, \"CPF-CNPJ\") VALUES ('Item " +
             std::to_string(i) + "', " + std::to_string(i) + ".2575, 0.5, '2024-01-15 10:30:00', " +
             "'obs', x'00FF', '12.345.678/0001-9" + std::to_string(i % 10) + "');\n";
    }
    Exec(sql);
    // With WhereAll, finding a row for update compares the fetched values. That is why a Peso
    // changed after the fetch makes the update miss its row in
    // ChangedByAnotherUserAndMaximumErrors.
    connection_ = std::make_unique<data::Connection>("FDConnection1", data::UpdateMode::WhereAll);
    // The opener captures the backend kind and the path by value, so every open, including one the
    // provider makes, reaches the same file through the backend under test.
    connection_->SetOpener(
        [kind = GetParam(), path = path_] { return test_support::OpenBackend(kind, path); });
    // Ordering by Codigo makes fetched row i hold Codigo i + 1, which the index arithmetic of the
    // tests assumes.
    query_ = std::make_unique<data::Query>("qryItens", *connection_,
                                           "select * from Item order by Codigo", ItemColumns());
  }

  // The query was built over *connection_, so it is released before the connection and both before
  // the database goes away.
  void TearDown() override {
    query_.reset();
    connection_.reset();
    TempDatabaseTest::TearDown();
  }

  // Both options are switched on by default. The Twin test builds its own providers to compare
  // poAllowMultiRecordUpdates off and on.
  TDataSetProvider MakeProvider(bool allow_multi = true) {
    ProviderOptions o;
    o.poAllowMultiRecordUpdates = allow_multi;
    o.poUseQuoteChar = true;
    return TDataSetProvider("dspItens", *query_, AccessLayer::Driver, o);
  }

  // Fetches all rows with metadata.
  packet::Packet FetchAll(TDataSetProvider& p) {
    // A count of -1 asks for every row, and grMetaData includes the column descriptions, so the
    // packet can be read with no columns passed in.
    FetchResult r = p.GetRecords(-1, grMetaData, u"");
    return packet::ReadPacket(*r.packet);
  }

  std::unique_ptr<data::Connection> connection_;
  std::unique_ptr<data::Query> query_;
};

// Builds a delta over the columns of a fetched packet.
class Delta {
 public:
  // Writes the DATASET_DELTA attribute with the given columns, the same marker DeltaFromJson
  // produces. The provider only sees binary deltas, and this lets tests build them row by row.
  explicit Delta(const std::vector<packet::Column>& columns)
      : writer_(columns, {packet::Attribute{"DATASET_DELTA", 0x00020004, std::int64_t{1}}}, true) {}
  // Cells are added in column order and are not counted, so a caller must pass one per column.
  Delta& Row(std::uint8_t status, const std::vector<Cell>& cells) {
    writer_.BeginRow(status);
    for (const Cell& c : cells) writer_.AddCell(c);
    return *this;
  }
  // Finish gives the packet's bytes. A Delta is used for one packet only.
  std::string Bytes() { return writer_.Finish(); }

 private:
  packet::PacketWriter writer_;
};

// The cells of a fetched row with some replaced, the rest unchanged (an after-image).
std::vector<Cell> AfterImage(size_t columns, const std::vector<std::pair<size_t, Cell>>& changed) {
  // Unchanged marks every column the after-image does not set. The indexes are not checked, so
  // each must be below the column count.
  std::vector<Cell> cells(columns, Unchanged{});
  for (const auto& [i, v] : changed) cells[i] = v;
  return cells;
}

// 120 rows in packets of 50 come as 50, 50 and 20. Only the first request asks for metadata, so
// the later packets are read with its columns passed in. The query stays open after the first two
// requests and closes once a packet comes back short.
TEST_P(ProviderTest, PacketsOfFiftyWalkTheRowsAndCloseAtTheEnd) {
  TDataSetProvider p = MakeProvider();
  std::vector<packet::Column> columns;
  std::vector<std::int32_t> sizes;
  std::vector<std::string> first_names;
  for (int request = 0; request < 3; ++request) {
    FetchResult r = p.GetRecords(50, request == 0 ? grMetaData : 0, u"");
    ASSERT_TRUE(r.packet.has_value());
    // Passing the first packet's columns is what lets a packet without metadata be read.
    const packet::Packet packet = packet::ReadPacket(*r.packet, request == 0 ? nullptr : &columns);
    if (request == 0) columns = packet.columns;
    EXPECT_EQ(packet.has_metadata, request == 0);
    sizes.push_back(r.recs_out);
    EXPECT_EQ(packet.rows.size(), static_cast<size_t>(r.recs_out));
    // Cell 1 is Nome, and each packet must start where the previous one ended.
    first_names.push_back(std::get<std::string>(packet.rows.front().cells[1]));
    EXPECT_EQ(query_->Active(), request < 2) << "after request " << request;
  }
  EXPECT_EQ(sizes, (std::vector<std::int32_t>{50, 50, 20}));
  EXPECT_EQ(first_names, (std::vector<std::string>{"Item 1", "Item 51", "Item 101"}));
  // A new fetch starts again from the first row.
  FetchResult again = p.GetRecords(10, grMetaData, u"");
  EXPECT_EQ(std::get<std::string>(packet::ReadPacket(*again.packet).rows.front().cells[1]),
            "Item 1");
}

// The type words depend on the table's declared types, as the Driver layer maps them. Row index 3
// is Codigo 4, so Preco comes back as the double 4.2575 here, while DataLink sends it as BCD. The
// Data value is the packet's number for the stored '2024-01-15 10:30:00', and
// InsertModifyDeleteInOneTransaction reuses it for its new row.
TEST_P(ProviderTest, ColumnsAndValuesTravelAsTheTableTypesThem) {
  TDataSetProvider p = MakeProvider();
  const packet::Packet packet = FetchAll(p);
  ASSERT_EQ(packet.columns.size(), 9u);
  const std::vector<std::uint32_t> words = {0x00010004, 0x00490001, 0x00040008,
                                            0x001B0004, 0x00080008, 0x004B0004,
                                            0x004B0004, 0x00490001, 0x004B0004};
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(packet.columns[i].type_word, words[i]) << packet.columns[i].name;
  }
  EXPECT_EQ(packet.major, 2) << "a single column needs version 2";
  const packet::Row& row = packet.rows[3];
  EXPECT_EQ(std::get<std::int64_t>(row.cells[0]), 4);
  EXPECT_EQ(std::get<double>(row.cells[2]), 4.2575);
  EXPECT_EQ(std::get<double>(row.cells[3]), 0.5);
  EXPECT_EQ(std::get<double>(row.cells[4]), 63840997800000.0);
  EXPECT_EQ(std::get<std::string>(row.cells[6]), std::string("\x00\xFF", 2));
  EXPECT_EQ(packet.rows.size(), 120u);
  EXPECT_FALSE(query_->Active()) << "all rows sent: the provider closes what it opened";
}

// Text columns travel in the back office's code page, cut to the column's size in
// UTF-16 units.
TEST_P(ProviderTest, TextTravelsInTheCodePageCutToTheColumnsSize) {
  // Each character of the code page becomes its one byte, and each one outside it becomes a single
  // '?'. Nome is VARCHAR(20), so 23 Ç are cut to 20. With 19 Ç and an emoji (two UTF-16 units, 21
  // units in all), the cut at 20 keeps half the pair, which becomes one '?'.
  struct Case {
    const char* name;
    const char* stored;  // SQL value of Nome (VARCHAR(20))
    std::string sent;
  } cases[] = {
      {"Latin-1", "'Açaí Pão'",
       "A\xE7"
       "a\xED P\xE3o"},
      {"characters of the code page", "'€ “x” …'", "\x80 \x93x\x94 \x85"},
      {"characters it cannot hold", "'日本 😀'", "?? ??"},
      {"cut at 20 characters", "'ÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇ'", std::string(20, '\xC7')},
      {"cut inside a pair of units", "'ÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇ😀'", std::string(19, '\xC7') + "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only Codigo 2, fetched row index 1, is changed. The check on row index 2 shows the
    // neighbouring row is unaffected.
    Exec(std::string("UPDATE Item SET Nome = ") + c.stored + " WHERE Codigo = 2");
    // A new provider for each case, so every fetch starts from the first row with metadata.
    TDataSetProvider p = MakeProvider();
    const packet::Packet packet = FetchAll(p);
    EXPECT_EQ(std::get<std::string>(packet.rows.at(1).cells[1]), c.sent);
    EXPECT_EQ(std::get<std::string>(packet.rows.at(2).cells[1]), "Item 3");
  }
}

// Every packet of a fetch, `count` rows at a time, until the rows run out.
std::vector<std::string> FetchPackets(TDataSetProvider& p, std::int32_t count) {
  // Stops when count is negative, since one packet holds all rows, or when a packet comes back
  // shorter than count. With 7 that makes 17 packets of 7 and one of 1. With 120 the first packet
  // is full, so a second request returns no rows and ends the list, and value_or records a missing
  // packet as an empty string.
  std::vector<std::string> packets;
  for (bool first = true;; first = false) {
    FetchResult r = p.GetRecords(count, first ? grMetaData : 0, u"");
    packets.push_back(r.packet.value_or(""));
    if (count < 0 || r.recs_out < count) return packets;
  }
}

// A read the provider opens sends each value from where the cursor holds it; a query object
// opened beforehand is read through its fields' values. Both give the same bytes, whatever
// kind of value a column holds, on both connections' layers and for every packet size.
TEST_P(ProviderTest, RowsSentInPlaceAreTheBytesOfRowsReadAsValues) {
  // Stores values the declared types don't expect: text in DECIMAL, an integer in REAL, a number
  // in DATETIME, an integer in VARCHAR, a blob in TEXT and text in a BLOB. It also stores NULLs
  // and text beyond the code page or the column's size. Both ways of reading have to convert all
  // of these alike.
  Exec(R"sql(
    UPDATE Item SET Preco = '12.5' WHERE Codigo = 2;
    UPDATE Item SET Peso = 3 WHERE Codigo = 3;
    UPDATE Item SET Data = 2460325.25 WHERE Codigo = 4;
    UPDATE Item SET Nome = 42, Preco = 7 WHERE Codigo = 5;
    UPDATE Item SET Obs = x'41C3A7' WHERE Codigo = 6;
    UPDATE Item SET Foto = 'texto' WHERE Codigo = 7;
    UPDATE Item SET Nome = NULL, Preco = NULL, Peso = NULL, Data = NULL, Obs = NULL,
                    Foto = NULL WHERE Codigo = 8;
    UPDATE Item SET Nome = 'Açaí 😀 ÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇÇ', Nota = '<a>ç</a>' WHERE Codigo = 9;
    UPDATE Item SET Nome = '€ “x” 日本', Obs = 'çã' WHERE Codigo = 10;
  )sql");
  // Both layers, crossed with a small packet size, one that ends exactly on the last row, and all
  // rows at once.
  for (const AccessLayer layer : {AccessLayer::Driver, AccessLayer::DataLink}) {
    for (const std::int32_t count : {7, 120, -1}) {
      SCOPED_TRACE(std::to_string(count) + " rows a packet, layer " +
                   std::to_string(static_cast<int>(layer)));
      // The query was closed before this point, so this provider opens it itself and sends values
      // in place.
      TDataSetProvider in_place("dspItens", *query_, layer, {});
      const std::vector<std::string> sent_in_place = FetchPackets(in_place, count);
      query_->Close();
      // Opened again before the second provider exists, so that provider finds it open and reads
      // through the fields' values.
      query_->Open();
      TDataSetProvider as_values("dspItens", *query_, layer, {});
      const std::vector<std::string> sent_as_values = FetchPackets(as_values, count);
      // Closed so the next round's first provider again opens the query itself.
      query_->Close();
      ASSERT_EQ(sent_in_place.size(), sent_as_values.size());
      for (size_t i = 0; i < sent_in_place.size(); ++i) {
        EXPECT_EQ(sent_in_place[i], sent_as_values[i]) << "packet " << i;
      }
      const packet::Packet first = packet::ReadPacket(sent_in_place.front());
      // Row index 4 is Codigo 5, whose Nome holds the integer 42. It is sent as the text "42".
      EXPECT_EQ(std::get<std::string>(first.rows.at(4).cells[1]), "42");
      // Codigo 7's Foto was stored as text and is still sent as a byte string.
      EXPECT_TRUE(std::holds_alternative<std::string>(first.rows.at(6).cells[6]));
    }
  }
}

// A packet that ends on the last row leaves the query object open on that row, as it was
// read; the next fetch finds nothing left and closes it.
TEST_P(ProviderTest, AFetchEndingOnTheLastRowLeavesThatRowReadable) {
  // 60 + 60 is exactly 120, so the second packet ends on the last row. The query stays open at Eof
  // with row 120's values readable until a third request returns none and closes it.
  TDataSetProvider p = MakeProvider();
  EXPECT_EQ(p.GetRecords(60, grMetaData, u"").recs_out, 60);
  EXPECT_EQ(p.GetRecords(60, 0, u"").recs_out, 60);
  ASSERT_TRUE(query_->Active());
  EXPECT_TRUE(query_->Eof());
  EXPECT_EQ(query_->FieldByName("Nome").AsString(), u"Item 120");
  EXPECT_EQ(query_->FieldByName("Preco").AsFloat(), 120.2575);
  EXPECT_EQ(p.GetRecords(60, 0, u"").recs_out, 0);
  EXPECT_FALSE(query_->Active());
}

// Default options on the DataLink layer. Preco arrives as BCD with its stored scale, "1.2575" for
// Codigo 1, and Peso keeps the same type word as on the Driver layer.
TEST_P(ProviderTest, DataLinkLayerSendsMoneyAsBcdAndRealAsDouble) {
  ProviderOptions o;
  TDataSetProvider p("dspItens", *query_, AccessLayer::DataLink, o);
  const packet::Packet packet = packet::ReadPacket(*p.GetRecords(1, grMetaData, u"").packet);
  EXPECT_EQ(packet.columns[2].type_word, 0x0005000Cu);
  EXPECT_EQ(packet.columns[3].type_word, 0x00040008u);
  EXPECT_EQ(packet::BcdToDecimal(std::get<packet::Bcd>(packet.rows[0].cells[2])), "1.2575");
}

// Command texts from a client are refused, both for fetching and for Execute. The query is not
// opened and its SQL is unchanged, and the row count shows that no delete ran.
TEST_P(ProviderTest, ResetAndCommandText) {
  TDataSetProvider p = MakeProvider();
  // A statement of the client's own is refused; nothing is opened or moved.
  EXPECT_EQ(ErrorOf([&] { p.GetRecords(10, grMetaData, u"Select * from cad_usu"); }),
            kCommandTextNotAllowed);
  EXPECT_FALSE(query_->Active());
  EXPECT_EQ(query_->SQL(), "select * from Item order by Codigo");
  EXPECT_EQ(ErrorOf([&] { p.Execute(u"delete from Item"); }), kCommandTextNotAllowed);
  EXPECT_EQ(Scalar("select count(*) from Item"), "120");

  p.GetRecords(10, grMetaData, u"");
  ASSERT_TRUE(query_->Active());
  // A pure reset answers nothing and closes what the provider opened.
  FetchResult r = p.GetRecords(0, grReset, u"ignored by a pure reset");
  EXPECT_FALSE(r.packet.has_value());
  EXPECT_FALSE(r.recs_out_set);
  EXPECT_FALSE(query_->Active());

  // A query object opened elsewhere is served from where it stands; reset rewinds it.
  query_->Open();
  for (int i = 0; i < 5; ++i) query_->Next();
  packet::Packet from_sixth = packet::ReadPacket(*p.GetRecords(2, grMetaData, u"").packet);
  EXPECT_EQ(std::get<std::string>(from_sixth.rows[0].cells[1]), "Item 6");
  packet::Packet rewound = packet::ReadPacket(*p.GetRecords(2, grMetaData | grReset, u"").packet);
  EXPECT_EQ(std::get<std::string>(rewound.rows[0].cells[1]), "Item 1");
  // The provider did not open this query, so it leaves it open.
  EXPECT_TRUE(query_->Active());
  // A count of zero sends the column descriptions alone.
  packet::Packet meta = packet::ReadPacket(*p.GetRecords(0, 0, u"").packet);
  EXPECT_TRUE(meta.has_metadata);
  EXPECT_TRUE(meta.rows.empty());
}

// One packet changes row 1 and sets CPF-CNPJ (index 7) to NULL, deletes row 2 and inserts a row.
// The inserted Codigo of -1 is not used, and the database gives a new identity above 120. A clean
// apply commits and returns no error packet.
TEST_P(ProviderTest, InsertModifyDeleteInOneTransaction) {
  TDataSetProvider p = MakeProvider();
  const packet::Packet fetched = FetchAll(p);
  const size_t n = fetched.columns.size();
  Delta d(fetched.columns);
  // Row 1: Nome and CPF-CNPJ changed; row 2 deleted; a new row whose identity is ignored.
  d.Row(packet::kRowOriginal, fetched.rows[0].cells)
      .Row(packet::kRowModified, AfterImage(n, {{1, std::string("Novo")}, {7, Null{}}}));
  d.Row(packet::kRowDeleted, fetched.rows[1].cells);
  d.Row(packet::kRowInserted,
        {std::int64_t{-1}, std::string("Inserido"), 9.5, 1.25, 63840997800000.0,
         std::string("texto"), std::string("\x01"), std::string("99"), Null{}});
  const ApplyResult r = p.ApplyUpdates(d.Bytes(), 0);
  EXPECT_EQ(r.error_count, 0);
  EXPECT_TRUE(r.committed);
  EXPECT_FALSE(r.error_packet.has_value());
  // ifnull shows 'null' only when CPF-CNPJ really became NULL, not an empty string.
  EXPECT_EQ(Scalar("select Nome || '/' || ifnull(\"CPF-CNPJ\", 'null') from Item where Codigo = 1"),
            "Novo/null");
  EXPECT_EQ(Scalar("select count(*) from Item where Codigo = 2"), "0");
  EXPECT_EQ(Scalar("select Codigo > 120 and Preco = 9.5 from Item where Nome = 'Inserido'"), "1");
}

// Both updates are in one packet. Row 1's Peso changes after the fetch, so its original values no
// longer find it. Row 2 changes only Obs and Foto, and its update still succeeds.
TEST_P(ProviderTest, ChangedByAnotherUserAndMaximumErrors) {
  TDataSetProvider p = MakeProvider();
  const packet::Packet fetched = FetchAll(p);
  const size_t n = fetched.columns.size();
  auto delta = [&] {
    Delta d(fetched.columns);
    d.Row(packet::kRowOriginal, fetched.rows[0].cells)
        .Row(packet::kRowModified, AfterImage(n, {{1, std::string("Primeiro")}}));
    d.Row(packet::kRowOriginal, fetched.rows[1].cells)
        .Row(packet::kRowModified, AfterImage(n, {{1, std::string("Segundo")}}));
    return d.Bytes();
  };
  // Someone changes the first row after the fetch; a long text or a picture changed
  // meanwhile would not matter, since they take no part in finding the row.
  Exec(
      "update Item set Peso = 7 where Codigo = 1; update Item set Obs = 'x', Foto = x'01' where "
      "Codigo = 2");

  // With no errors allowed, the single failure rolls back the whole packet, including row 2's
  // update.
  ApplyResult none_allowed = p.ApplyUpdates(delta(), 0);
  EXPECT_EQ(none_allowed.error_count, 1);
  EXPECT_FALSE(none_allowed.committed);
  EXPECT_EQ(Scalar("select Nome from Item where Codigo = 2"), "Item 2") << "rolled back";
  ASSERT_TRUE(none_allowed.error_packet.has_value());
  const packet::Packet errors = packet::ReadPacket(*none_allowed.error_packet);
  ASSERT_EQ(errors.rows.size(), 1u);
  EXPECT_EQ(errors.columns[0].name, "ERROR_RECORDNO");
  // The failing after-image is the delta's second row, and the error names that position, not
  // Codigo.
  EXPECT_EQ(std::get<std::int64_t>(errors.rows[0].cells[0]), 2) << "the after-image's position";
  EXPECT_EQ(std::get<std::string>(errors.rows[0].cells[2]), kRecordChanged);

  // With -1 there is no limit, so the failure is counted while the rest is committed.
  ApplyResult unlimited = p.ApplyUpdates(delta(), -1);
  EXPECT_EQ(unlimited.error_count, 1);
  EXPECT_TRUE(unlimited.committed);
  EXPECT_EQ(Scalar("select Nome from Item where Codigo = 2"), "Segundo");
  EXPECT_EQ(Scalar("select Nome from Item where Codigo = 1"), "Item 1");
}

// With a maximum of -1 errors allowed, the failure is still counted. Row index 2, (2,'y'), matches
// one row. Row index 0, (1,'x'), matches both identical rows, so without multi-record updates the
// packet is aborted and rolled back, including the 'z' written before it. With them, both 'x' rows
// become 'w', which gives "wwz" in rowid order.
TEST_P(ProviderTest, UpdateMatchingTwoRowsWithoutMultiRecordUpdatesRollsBackThePacket) {
  data::Query twin("qryTwin", *connection_, "select * from Twin",
                   std::vector<ColumnDef>{{"A", FieldType::Integer}, {"B", FieldType::Text, 10}});
  for (bool allow : {false, true}) {
    ProviderOptions o;
    o.poAllowMultiRecordUpdates = allow;
    TDataSetProvider p("dspTwin", twin, AccessLayer::Driver, o);
    const packet::Packet fetched = packet::ReadPacket(*p.GetRecords(-1, grMetaData, u"").packet);
    Delta d(fetched.columns);
    d.Row(packet::kRowOriginal, fetched.rows[2].cells)
        .Row(packet::kRowModified, AfterImage(2, {{1, std::string("z")}}));
    d.Row(packet::kRowOriginal, fetched.rows[0].cells)
        .Row(packet::kRowModified, AfterImage(2, {{1, std::string("w")}}));
    const ApplyResult r = p.ApplyUpdates(d.Bytes(), -1);
    if (!allow) {
      EXPECT_EQ(r.error_count, 1);
      ASSERT_EQ(r.failed.size(), 1u);
      EXPECT_EQ(r.failed[0].message, kTooManyRecords);
      EXPECT_TRUE(r.failed[0].aborted);
      EXPECT_EQ(Scalar("select group_concat(B, '') from (select B from Twin order by rowid)"),
                "xxy")
          << "the whole packet is rolled back, the first row included";
    } else {
      EXPECT_EQ(r.error_count, 0);
      EXPECT_EQ(Scalar("select group_concat(B, '') from (select B from Twin order by rowid)"),
                "wwz");
    }
  }
}

// Nota (index 8, XML) travels as UTF-16LE bytes: the loop writes each unit's low byte first, and
// every character here is a single unit. The update must store readable text, and a second fetch
// must give back the same bytes.
TEST_P(ProviderTest, WideTextTravelsAsUtf16BothWays) {
  TDataSetProvider p = MakeProvider();
  const packet::Packet fetched = FetchAll(p);
  const std::u16string nota = u"<nota>Pão €5</nota>";
  std::string utf16le;
  for (char16_t c : nota) {
    utf16le.push_back(static_cast<char>(c & 0xFF));
    utf16le.push_back(static_cast<char>(c >> 8));
  }
  Delta d(fetched.columns);
  d.Row(packet::kRowOriginal, fetched.rows[0].cells)
      .Row(packet::kRowModified, AfterImage(fetched.columns.size(), {{8, utf16le}}));
  const ApplyResult r = p.ApplyUpdates(d.Bytes(), 0);
  ASSERT_EQ(r.error_count, 0) << (r.failed.empty() ? "" : r.failed[0].message);
  EXPECT_EQ(Scalar("select Nota from Item where Codigo = 1"), "<nota>Pão €5</nota>");
  const packet::Packet again = FetchAll(p);
  EXPECT_EQ(std::get<std::string>(again.rows[0].cells[8]), utf16le);
}

// Codigo 3 is fetched with Peso NULL. Finding it by its original values needs a test for NULL,
// because an equality with NULL matches no row and the update would be counted as an error.
TEST_P(ProviderTest, NullsAreComparedAsNull) {
  Exec("update Item set Peso = null, Data = null where Codigo = 3");
  TDataSetProvider p = MakeProvider();
  const packet::Packet fetched = FetchAll(p);
  ASSERT_TRUE(std::holds_alternative<Null>(fetched.rows[2].cells[3]));
  Delta d(fetched.columns);
  d.Row(packet::kRowOriginal, fetched.rows[2].cells)
      .Row(packet::kRowModified, AfterImage(fetched.columns.size(), {{3, 2.5}}));
  const ApplyResult r = p.ApplyUpdates(d.Bytes(), 0);
  EXPECT_EQ(r.error_count, 0) << (r.failed.empty() ? "" : r.failed[0].message);
  EXPECT_EQ(Scalar("select Peso from Item where Codigo = 3"), "2.5");
}

// Packets that cannot be applied are refused whole: nothing of them is written.
TEST_P(ProviderTest, BadDeltasAreRefusedBeforeAnythingIsWritten) {
  // Each case starts with a valid delete of row 1. If a bad packet were half applied, the count
  // would drop below 120.
  TDataSetProvider p = MakeProvider();
  const packet::Packet fetched = FetchAll(p);
  const size_t n = fetched.columns.size();
  // A good first change, so that a half-applied packet would show.
  auto good_start = [&](Delta& d) { d.Row(packet::kRowDeleted, fetched.rows[0].cells); };
  auto renamed = fetched.columns;
  renamed[1].name = "Apelido";
  // Only the copy changes. The provider still has its own Nome column, and the packet now
  // disagrees with it.
  auto retyped = fetched.columns;
  retyped[1].type_word = 0x00010004;  // Nome as an integer
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* error_part;
  };
  // Each case builds its packet lazily, and the text after it must appear in the refusal message.
  const std::vector<Case> cases = {
      {"unknown column",
       [&] {
         Delta d(renamed);
         good_start(d);
         return d.Bytes();
       },
       "Field 'Apelido' not found"},
      {"value of the wrong type",
       [&] {
         Delta d(retyped);
         // Every cell is Null, so the refusal comes from Nome's column type and not from the
         // values.
         d.Row(packet::kRowInserted, std::vector<Cell>(n, Null{}));
         return d.Bytes();
       },
       "Field 'Nome' cannot take values"},
      {"after-image without its original",
       [&] {
         Delta d(fetched.columns);
         good_start(d);
         // A modified row must follow its original row. Here it follows a delete instead.
         d.Row(packet::kRowModified, AfterImage(n, {{1, std::string("x")}}));
         return d.Bytes();
       },
       "without the row's original values"},
      {"another table",
       [&] {
         // The TABLE_NAME attribute names a table other than Item, which the provider refuses.
         packet::PacketWriter w(fetched.columns,
                                {packet::StringAttribute("TABLE_NAME", "cad_usu", true)}, true);
         w.BeginRow(packet::kRowDeleted);
         for (const Cell& c : fetched.rows[0].cells) w.AddCell(c);
         return w.Finish();
       },
       "writes to the table Item"},
      {"truncated",
       [&] {
         Delta d(fetched.columns);
         good_start(d);
         // Cutting off the last three bytes leaves a packet that cannot be parsed to its end.
         std::string b = d.Bytes();
         return b.substr(0, b.size() - 3);
       },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    // With no error limit, any refusal here comes from checking the packet and not from a count of
    // failed rows.
    const std::string error = ErrorOf([&] { p.ApplyUpdates(c.bytes(), -1); });
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(Scalar("select count(*) from Item"), "120") << c.name;
  }
}

// The client sends Codigo, flagged as key and where column, plus Nome with its old value "Item 5".
// The answer still holds the current "Mudado", so the row is found by Codigo alone and the current
// values are read.
TEST_P(ProviderTest, RowRequestReadsTheCurrentValues) {
  TDataSetProvider p = MakeProvider();
  const packet::Packet fetched = FetchAll(p);
  Exec("update Item set Nome = 'Mudado' where Codigo = 5");
  // The client sends the row's key alone.
  std::vector<packet::Column> key = {fetched.columns[0], fetched.columns[1]};
  key[0].attributes.push_back(
      packet::ProviderFlagsAttribute(packet::kInUpdate | packet::kInWhere | packet::kInKey));
  packet::PacketWriter w(key, {}, true);
  w.BeginRow();
  w.AddInt(5);
  w.AddBytes("Item 5");
  const packet::Packet answer = packet::ReadPacket(p.RowRequest(w.Finish(), 1));
  ASSERT_EQ(answer.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(answer.rows[0].cells[1]), "Mudado");
}

// The three backends, with names from BackendName. The ODBC instances skip through the fixture's
// SetUp when the driver is not registered.
INSTANTIATE_TEST_SUITE_P(Backends, ProviderTest,
                         ::testing::Values(Backend::Native, Backend::NativeWal, Backend::Odbc),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane::provider
