// Direct access to an SQLite file for tests: seeding rows and reading back what the code
// under test wrote, never through that code. Each call opens the file on its own
// connection (waiting up to 60 s for other writers) and closes it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvane::test_support {

using SqlRow = std::vector<std::optional<std::string>>;  // text of each column; nullopt: null

// Runs one or more statements. A failure (the file cannot be opened, a statement fails)
// is a fatal failure of the running test naming the statements; callers that must stop
// there wrap the call in ASSERT_NO_FATAL_FAILURE.
void Exec(const std::string& path, const std::string& sql);

// Runs one insert and returns the row id it gave the new row; a failure is a non-fatal
// failure of the running test.
int64_t ExecInsert(const std::string& path, const std::string& sql);

// Every row of a query, each column as text. A failure is a non-fatal failure of the
// running test, with the rows read until then.
std::vector<SqlRow> Rows(const std::string& path, const std::string& query);

// The first column of the first row: "<null>" for null, "<no row>" when there is none.
std::string Scalar(const std::string& path, const std::string& query);

// A text as an SQL string literal, single quotes doubled.
std::string Quoted(const std::string& text);

}  // namespace norvane::test_support
