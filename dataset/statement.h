// Statement text helpers of the data set layer: parameter markers, the dialect rewrite,
// the table a statement selects from, and identifier quoting. Pure text work, no database.
#pragma once

#include <string>
#include <vector>

namespace norvane::data {

struct ParsedStatement {
  std::string sql;                 // `:name` markers replaced by `?`
  std::vector<std::string> names;  // parameter name of each `?`, in order (repeats kept)
};

// Replaces every `:name` marker outside quoted text ('...', "...", [...]) and outside
// comments by `?`. `::` is not a marker and stays as it is.
ParsedStatement ParseParameters(const std::string& sql);

// The first identifier after the first FROM outside quoted text, with [] or "" quotes
// removed from each of its dot-separated parts; empty when there is none.
std::string TableNameOf(const std::string& sql);

// "name" with inner double quotes doubled; a dotted name (dbo.Venda) is quoted part by part.
std::string QuoteIdentifier(const std::string& name);
std::string QuoteTableName(const std::string& name);

// "select top N ..." (or "top (N)") at the start of the statement becomes
// "select ... LIMIT N", a trailing semicolon kept at the very end; any other statement
// comes back unchanged.
std::string RewriteTopAsLimit(const std::string& sql);

// When sql[i] opens quoted text ('...', "...", [...]) or a comment, the index just past its
// end (the end of the text for an unterminated one); otherwise i.
size_t SkipQuotedRun(const std::string& sql, size_t i);

// The table an "INSERT INTO <table> ..." statement names, as written (quotes kept); empty
// for any other statement.
std::string InsertTableOf(const std::string& sql);

// ASCII case-insensitive equality of two names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace norvane::data
