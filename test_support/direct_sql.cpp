/*
 * Lets tests run raw SQL against either a SQLite file at path_ or, when pg_ is set, one connection
 * that pg_ opens on first use. Each method hands the SQLite case to the test_support helpers.
 * Otherwise it passes the SQL through the connection's dialect and turns an exception into a gtest
 * failure instead of letting it escape. Rows turns each value into optional text so that
 * expectations are strings. RefuseInserts and DropRefusal add and remove a trigger that makes
 * inserts fail, written in each engine's syntax.
 */
#include "test_support/direct_sql.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "rtl/datetime.h"
#include "rtl/sysutils.h"
#include "test_support/pg_database.h"

namespace norvane::test_support {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> SplitStatements(const std::string& script) {
  std::vector<std::string> out;
  std::string current;
  // flush trims whitespace and keeps the statement only if something is left, so ';;' or a
  // trailing ';' adds nothing.
  auto flush = [&] {
    size_t b = 0, e = current.size();
    while (b < e && std::isspace(static_cast<unsigned char>(current[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(current[e - 1]))) --e;
    if (e > b) out.push_back(current.substr(b, e - b));
    current.clear();
  };
  for (size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    // A quoted run is copied whole, semicolons included, up to the same quote character; an
    // unclosed one takes the rest of the script. Example: a';'b;c gives a';'b and c.
    if (c == '\'' || c == '"') {
      const size_t end = script.find(c, i + 1);
      const size_t stop = end == std::string::npos ? script.size() : end + 1;
      current += script.substr(i, stop - i);
      i = stop - 1;
    } else if (c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      // The comment and the newline that ends it are both dropped: i lands on the newline and the
      // loop's ++i steps past it.
      const size_t end = script.find('\n', i);
      i = end == std::string::npos ? script.size() : end;
    } else if (c == ';') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

std::optional<std::string> SqliteText(const data::Variant& v) {
  if (v.IsNull()) return std::nullopt;
  if (v.IsText()) return Utf8(v.Text());
  if (v.IsInt()) return std::to_string(v.Int());
  char buf[64];
  if (v.IsDouble()) {
    std::snprintf(buf, sizeof buf, "%.15g", v.Double());
    return std::string(buf);
  }
  if (v.IsDateTime()) {
    const DateParts d = DecodeDateTime(v.DateTime());
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                  d.minute, d.second);
    std::string text = buf;
    if (d.millisecond != 0) {
      std::snprintf(buf, sizeof buf, ".%03d", d.millisecond);
      text += buf;
    }
    return text;
  }
  // Anything else is read as a blob, and its bytes are returned as they are.
  return v.Blob().data;
}

data::Backend& DirectSql::Own() const {
  // Opened once and kept, so a BEGIN and the statements after it share one connection.
  if (!own_) own_ = pg_->Open();
  return *own_;
}

void DirectSql::Exec(const std::string& sql) const {
  if (pg_ == nullptr) {
    test_support::Exec(path_, sql);
    return;
  }
  for (const std::string& statement : SplitStatements(sql)) {
    // Only a statement that is exactly BEGIN, BEGIN TRANSACTION or COMMIT, in any letter case,
    // drives the transaction; everything else is executed.
    const std::string word = Upper(statement);
    try {
      if (word == "BEGIN" || word == "BEGIN TRANSACTION") {
        Own().BeginTransaction();
      } else if (word == "COMMIT") {
        Own().Commit();
      } else {
        Own().Execute(Own().dialect().Adapt(statement), {});
      }
    } catch (const std::exception& e) {
      // Rolls back so the kept connection is not left inside a transaction; GTEST_FAIL then
      // returns, so the remaining statements are skipped.
      if (own_ && own_->InTransaction()) own_->Rollback();
      GTEST_FAIL() << e.what() << "\n" << statement;
    }
  }
}

int64_t DirectSql::ExecInsert(const std::string& sql) const {
  if (pg_ == nullptr) return test_support::ExecInsert(path_, sql);
  try {
    return Own().ExecuteInsert(Own().dialect().Adapt(sql), {});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << sql;
    // After the failure is recorded, the caller gets 0.
    return 0;
  }
}

std::vector<SqlRow> DirectSql::Rows(const std::string& query) const {
  if (pg_ == nullptr) return test_support::Rows(path_, query);
  std::vector<SqlRow> rows;
  try {
    const data::ResultSet rs = Own().Select(Own().dialect().Adapt(query), {});
    for (const auto& r : rs.rows) {
      SqlRow row;
      for (const data::Variant& v : r) row.push_back(SqliteText(v));
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << query;
  }
  return rows;
}

std::string DirectSql::Scalar(const std::string& query) const {
  const std::vector<SqlRow> rows = Rows(query);
  // Marker strings, not empty text, tell a missing row or column apart from a null or an empty
  // value.
  if (rows.empty() || rows[0].empty()) return "<no row>";
  return rows[0][0].value_or("<null>");
}

std::string DirectSql::DateText(const std::string& column) const {
  if (pg_ == nullptr) return "date(" + column + ")";
  if (OnSqlServer()) return "CONVERT(char(10), " + column + ", 23)";
  return "to_char(" + column + ", 'YYYY-MM-DD')";
}

void DirectSql::RefuseInserts(const std::string& table, const std::string& name,
                              const std::string& message, bool after) const {
  const std::string when = after ? "AFTER" : "BEFORE";
  if (pg_ == nullptr) {
    Exec("CREATE TRIGGER " + name + " " + when + " INSERT ON " + table + " BEGIN SELECT RAISE(" +
         (after ? "FAIL" : "ABORT") + ", " + Quoted(message) + "); END");
    return;
  }
  if (OnSqlServer()) {
    // SQL Server runs a trigger after the row, or instead of it: in place of the insert, so
    // that the row never goes in.
    Exec("CREATE TRIGGER " + name + " ON " + table + (after ? " AFTER" : " INSTEAD OF") +
         " INSERT AS THROW 50000, " + Quoted(message) + ", 1");
    return;
  }
  try {
    // A PostgreSQL trigger calls a function; the function gets the trigger's own name so that
    // DropRefusal can drop both by that name.
    Own().Execute("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
                      "RAISE EXCEPTION " + Quoted(message) + "; END $$",
                  {});
    Own().Execute("CREATE TRIGGER " + name + " " + when + " INSERT ON " + table +
                      " FOR EACH ROW EXECUTE FUNCTION " + name + "()",
                  {});
  } catch (const std::exception& e) {
    GTEST_FAIL() << e.what();
  }
}

void DirectSql::DropRefusal(const std::string& table, const std::string& name) const {
  // SQLite and SQL Server drop the trigger by its name alone; otherwise the function of the same
  // name is dropped as well.
  if (pg_ == nullptr || OnSqlServer()) {
    Exec("DROP TRIGGER " + name);
  } else {
    Exec("DROP TRIGGER " + name + " ON " + table + "; DROP FUNCTION " + name + "()");
  }
}

}  // namespace norvane::test_support
