// The client lookup against the lookup as written: on a database made from the schema,
// seeded with awkward names, every search name must find exactly the rows, in the same
// order, that "Select * from cli_fornec where nome like ? or razaosocial like ?" finds
// when the database runs it over the whole table (run here directly: with sqlite3, or on
// a PostgreSQL connection of the test's own). Runs on the native SQLite backend, on ODBC
// through the SQLite3 driver, and on PostgreSQL, where the lookup is that statement itself
// (the trigram index is the embedded database's alone).
#include "order_service/client_lookup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/demo/demo_database.h"
#include "database/tables/schema_sql.h"
#include "database/tables/tables.h"
#include "dataset/backend.h"
#include "test_support/temp_database.h"

namespace norvane {
namespace {

std::vector<UString> Us(std::initializer_list<const char*> texts) {
  std::vector<UString> out;
  for (const char* t : texts) out.push_back(U(t));
  return out;
}

// ----- the narrowing on its own --------------------------------------------------------

TEST(ClientNameTrigramsTest, RunsBetweenWildcards) {
  struct Case {
    const char* name;
    std::vector<UString> trigrams;
  } cases[] = {
      {"ANA", Us({"ANA"})},
      {"CLIENTE 01", Us({"CLI", "LIE", "IEN", "ENT", "NTE", "TE ", "E 0", " 01"})},
      {"ANA%AVILA", Us({"ANA", "AVI", "VIL", "ILA"})},
      {"_NA D", Us({"NA ", "A D"})},
      {"D'AVILA", Us({"D'A", "'AV", "AVI", "VIL", "ILA"})},
      {"SAY \"HI\"", Us({"SAY", "AY ", "Y \"", " \"H", "\"HI", "HI\""})},
      {"JOSÉ", Us({"JOS", "OSÉ"})},
      {"É%ÇÃO", Us({"ÇÃO"})},
      {"AAAA", Us({"AAA"})},  // each once
      {"aaA", Us({"aaA"})},
      {"100%", Us({"100"})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ClientNameTrigrams(U(k.name)), k.trigrams);
  }
}

TEST(ClientNameTrigramsTest, NamesThatCannotNarrow) {
  const UString nothing;
  const UString cases[] = {
      u"",
      u"AB",
      u"A_B_C",
      u"%%",
      u"AB%CD_EF",
      UString(u"ANA\0MARIA", 9),              // NUL
      u"ANA \U0001F600 MARIA",                // a pair of surrogates
      UString(1, char16_t{0xD800}) + u"ANA",  // an unpaired one
      u"ANA\uFFFDMARIA",
      u"ANA\uFFFEMARIA",
      UString(kLongestNarrowedName + 1, u'A'),
  };
  for (const UString& name : cases) {
    SCOPED_TRACE(Utf8(name));
    EXPECT_TRUE(ClientNameTrigrams(name).empty());
  }
  EXPECT_FALSE(ClientNameTrigrams(UString(kLongestNarrowedName, u'A')).empty());
}

TEST(ClientNameTrigramsTest, IndexQueryQuotesEachTrigram) {
  EXPECT_EQ(ClientTrigramQuery(Us({"ANA", "\"HI", "A'B"})), u"\"ANA\" AND \"\"\"HI\" AND \"A'B\"");
  EXPECT_EQ(ClientTrigramQuery(Us({"ANA"})), u"\"ANA\"");
}

TEST(ClientNameTrigramsTest, RarestAreKeptInTheirOrder) {
  const std::vector<UString> t = Us({"AAA", "BBB", "CCC", "DDD", "EEE"});
  struct Case {
    std::vector<int64_t> counts;
    std::vector<UString> want;
  } cases[] = {
      {{9, 1, 5, 3, 7}, Us({"BBB", "CCC", "DDD"})},
      {{0, 0, 0, 0, 0}, Us({"AAA", "BBB", "CCC"})},  // ties: the earlier ones
      {{5, 5, 1, 5, 5}, Us({"AAA", "BBB", "CCC"})},
      {{100000, 100000, 100000, 300, 2}, Us({"AAA", "DDD", "EEE"})},
  };
  for (const Case& k : cases) EXPECT_EQ(RarestTrigrams(t, k.counts), k.want);
  EXPECT_EQ(RarestTrigrams(Us({"AAA", "BBB"}), {4, 2}), Us({"AAA", "BBB"}));
}

TEST(ClientNameTrigramsTest, StatementsNameTheSchemasObjects) {
  const std::string narrowed = kClientLookupSqliteSql;
  EXPECT_NE(narrowed.find(tables::kClientNameIndex), std::string::npos);
  const std::string predicate =
      std::string(kClientLookupSql).substr(std::string("Select * from cli_fornec where ").size());
  std::string without_plus = narrowed;
  for (size_t at; (at = without_plus.find("+:")) != std::string::npos;) without_plus.erase(at, 1);
  EXPECT_NE(without_plus.find("(" + predicate + ")"), std::string::npos)
      << "the predicate as written, but for the unary + before each pattern";
  const std::string counts = kClientTrigramCountsSql;
  EXPECT_NE(counts.find(tables::kClientTrigramCounts), std::string::npos);
  EXPECT_NE(counts.find(tables::kClientTrigramPositions), std::string::npos);
}

// ----- the lookup against a full scan --------------------------------------------------

// Stored names and search names that stress the pattern: wildcards and quotes as data,
// ASCII case (folded by LIKE) and accented case (not folded by SQLite's LIKE, though
// folded by the index), short names, names found only through RazaoSocial, nulls.
const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> kStored = {
    {"ANA D'AVILA", "ANA D'AVILA LTDA"},
    {"ana d'avila", std::nullopt},
    {"100% NATURAL", "CEM POR CENTO"},
    {"JOSÉ DA SILVA", "josé da silva me"},
    {"JOSÉ DA SILVA", "JOSÉ DA SILVA"},
    {"josÉ", "ÁGUA"},
    {"ÇÃO", "AÇÃO SOCIAL"},
    {"O\"HARA", "O'HARA"},
    {"AB", "ABC"},
    {"X_Y", "X%Y"},
    {std::nullopt, "SÓ RAZÃO SOCIAL"},
    {"", "EMPRESA VAZIA"},
    {"MARIA", std::nullopt},
    {"maria joana", "MARIA JOANA DOS SANTOS"},
    {"CONSUMIDOR", "CONSUMIDOR FINAL"},
    {"ÁÉÍÓÚ áéíóú", "ÀÈÌÒÙ"},
};

using Kind = test_support::Backend;

class ClientLookupTest : public test_support::TempDatabaseTest {
 protected:
  test_support::PgDatabase::Contents PgContents() const override {
    return test_support::PgDatabase::Contents::kSchema;
  }
  void SetUp() override {
    TempDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    connection_.SetOpener([this] { return OpenBackend(); });
    if (OnPostgreSql()) {
      own_ = pg_->Open();
      return;
    }
    demo::ApplySchema(path_);
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 60000);
  }
  void TearDown() override {
    clients_.Close();
    connection_.Close();
    own_.reset();
    if (db_ != nullptr) sqlite3_close(db_);
    TempDatabaseTest::TearDown();
  }

  void AddClient(const std::optional<std::string>& nome, const std::optional<std::string>& razao) {
    if (own_) {
      auto value = [](const std::optional<std::string>& text) {
        return text ? data::Variant(U(*text)) : data::Variant();
      };
      EXPECT_NO_THROW(
          own_->Execute("INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (1, ?, ?)",
                        {value(nome), value(razao)}));
      return;
    }
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db_, "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial) VALUES (1, ?, ?)", -1,
                  &s, nullptr),
              SQLITE_OK);
    if (nome) sqlite3_bind_text(s, 1, nome->c_str(), -1, SQLITE_TRANSIENT);
    if (razao) sqlite3_bind_text(s, 2, razao->c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }

  // The IDs the lookup as written finds, in the order SQLite's full scan returns them.
  std::vector<int64_t> FullScan(const UString& name) {
    std::vector<int64_t> ids;
    if (own_) {
      const data::Variant pattern(u"%" + name + u"%");
      const data::ResultSet rs = own_->Select(
          "Select * from cli_fornec where nome like ? or razaosocial like ?", {pattern, pattern});
      size_t id = 0;
      while (id < rs.columns.size() && rs.columns[id].name != "id") ++id;
      if (id == rs.columns.size()) {
        ADD_FAILURE() << "no column id";
        return ids;
      }
      for (const auto& row : rs.rows) ids.push_back(row[id].Int());
      return ids;
    }
    const std::string sql = "Select * from cli_fornec where nome like ?1 or razaosocial like ?2";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
      return ids;
    }
    const std::string pattern = "%" + Utf8(name) + "%";
    sqlite3_bind_text(s, 1, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    int id = 0;
    while (id < sqlite3_column_count(s) && std::string(sqlite3_column_name(s, id)) != "ID") ++id;
    while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, id));
    sqlite3_finalize(s);
    return ids;
  }

  // The IDs the code under test finds, and the statement it left in the query object.
  std::vector<int64_t> Lookup(const UString& name, std::string* sql = nullptr) {
    std::vector<int64_t> ids;
    clients_.Close();
    OpenClientLookup(clients_, name);
    for (clients_.First(); !clients_.Eof(); clients_.Next()) {
      ids.push_back(clients_.FieldByName("ID").AsLargeInt());
    }
    if (sql != nullptr) *sql = clients_.SQL();
    return ids;
  }

  // Every name finds what the full scan finds; names that can narrow do narrow.
  void ExpectSameRows(const std::vector<UString>& names) {
    for (const UString& name : names) {
      SCOPED_TRACE("name '" + Utf8(name) + "'");
      std::string sql;
      EXPECT_EQ(Lookup(name, &sql), FullScan(name));
      EXPECT_EQ(sql, ClientNameTrigrams(name).empty() || OnPostgreSql() ? kClientLookupSql
                                                                        : kClientLookupSqliteSql);
    }
  }

  void Seed() {
    for (const auto& [nome, razao] : kStored) AddClient(nome, razao);
  }

  sqlite3* db_ = nullptr;               // SQLite: the file, read and written directly
  std::unique_ptr<data::Backend> own_;  // PostgreSQL: a connection of the test's own
  data::Connection connection_{"ADOConnection1", data::UpdateMode::WhereAll};
  data::Query clients_{"CadCliFornec", connection_, "", &tables::CliFornecColumns()};
};

const std::vector<const char*> kSearched = {
    "ANA",
    "ana",
    "AnA D'A",
    "D'AVILA",
    "d'avila ltda",
    "LTDA",
    "ANA%AVILA",
    "_NA D",
    "A_A",
    "100%",
    "100",
    "% NAT",
    "CEM",
    "josé",
    "JOSÉ",
    "JOSÉ DA SILVA",
    "SILVA ME",
    "silva me",
    "José",
    "OSÉ",
    "osÉ",
    "ÁGUA",
    "água",
    "ÇÃO",
    "ção",
    "AÇÃO",
    "O\"HARA",
    "O'HARA",
    "\"HA",
    "'HA",
    "AB",
    "ABC",
    "abc",
    "X_Y",
    "X%Y",
    "_Y",
    "RAZÃO",
    "SÓ RAZ",
    "EMPRESA",
    "VAZIA",
    "MARIA",
    "MARIA JOANA",
    "joana dos",
    "DOS SANTOS",
    "CONSUMIDOR",
    "FINAL",
    "ÁÉÍ",
    "áéí",
    "ÀÈÌ",
    "àèì",
    "NOBODY",
    "ZZZ",
    "",
    "%",
    "_",
    "__",
    "___",
    "%%%",
    "A",
    "AA",
};

std::vector<UString> SearchNames() {
  std::vector<UString> names;
  for (const char* n : kSearched) names.push_back(U(n));
  return names;
}

TEST_P(ClientLookupTest, SameRowsAsTheFullScan) {
  Seed();
  ExpectSameRows(SearchNames());
}

TEST_P(ClientLookupTest, SameRowsAfterNamesChange) {
  Seed();
  Exec("UPDATE Cli_fornec SET Nome = 'BEATRIZ' WHERE Nome = 'MARIA'");
  Exec("UPDATE Cli_fornec SET RazaoSocial = NULL WHERE RazaoSocial LIKE '%LTDA%'");
  Exec("UPDATE Cli_fornec SET Nome = RazaoSocial, RazaoSocial = Nome WHERE Nome LIKE 'JOSÉ%'");
  Exec("DELETE FROM Cli_fornec WHERE Nome = 'CONSUMIDOR'");
  Exec("UPDATE Cli_fornec SET ID = ID + 1000 WHERE Nome = 'ÇÃO'");
  Exec("UPDATE Cli_fornec SET Fone1 = '1433'");  // no name changes
  AddClient("CONSUMIDOR", "NOVO CONSUMIDOR");
  AddClient("MARIA", "MARIA");
  std::vector<UString> names = SearchNames();
  for (const char* n : {"BEATRIZ", "TRIZ", "NOVO", "SILVA"}) names.push_back(U(n));
  ExpectSameRows(names);
}

// Names made at random from a small alphabet of awkward characters, so that they share
// many runs with each other, with parts of stored names searched in other cases and with
// wildcards put in.
TEST_P(ClientLookupTest, SameRowsForRandomNames) {
  const std::vector<UString> alphabet = {u"a", u"A", u"b",  u"B", u"é", u"É", u"ç",
                                         u" ", u"'", u"\"", u"1", u"%", u"_"};
  std::mt19937 random(20240115);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  auto word = [&](size_t length, bool wildcards) {
    UString w;
    while (w.size() < length) {
      const UString& c = alphabet[pick(alphabet.size() - (wildcards ? 0 : 2))];
      w += c;
    }
    return w;
  };
  std::vector<UString> stored;
  for (int i = 0; i < 150; ++i) {
    stored.push_back(word(3 + pick(10), i % 5 == 0));
    AddClient(Utf8(stored.back()),
              i % 3 == 0 ? std::optional<std::string>()
                         : std::optional<std::string>(Utf8(word(3 + pick(8), false))));
  }
  std::vector<UString> names;
  for (int i = 0; i < 150; ++i) names.push_back(word(1 + pick(7), true));
  for (int i = 0; i < 150; ++i) {
    const UString& s = stored[pick(stored.size())];
    const size_t from = pick(s.size());
    UString part = s.substr(from, 1 + pick(s.size() - from));
    for (char16_t& c : part) {
      const size_t roll = pick(10);
      const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
      if (letter && roll < 3) c ^= 0x20;  // the other ASCII case
      if (roll == 9) c = u'_';
    }
    if (pick(4) == 0) part.insert(pick(part.size() + 1), 1, u'%');
    names.push_back(part);
  }
  ExpectSameRows(names);
}

// The index's tables dropped one after the other: without the trigram counts the index
// still narrows (asking for every trigram); without the index as well the lookup runs as
// written. Either way every name finds what the full scan finds.
TEST_P(ClientLookupTest, MissingIndexTablesStillFindTheRows) {
  if (OnPostgreSql()) GTEST_SKIP() << "the trigram index is made on the embedded database only";
  struct Case {
    const char* dropped;
    const char* statement;  // the statement the lookup leaves in the query object
  } cases[] = {
      {tables::kClientTrigramCounts, kClientLookupSqliteSql},
      {tables::kClientNameIndex, kClientLookupSql},
  };
  Seed();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("without ") + c.dropped);
    Exec(std::string("DROP TABLE ") + c.dropped);
    for (const char* name : {"ANA", "SILVA", "ANA D'AVILA", "JOSÉ DA SILVA", "ZZZ"}) {
      SCOPED_TRACE(name);
      std::string sql;
      EXPECT_EQ(Lookup(U(name), &sql), FullScan(U(name)));
      EXPECT_EQ(sql, c.statement);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientLookupTest,
                         ::testing::Values(Kind::Native, Kind::Odbc, Kind::Pgsql),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane
