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

// ASCII case-insensitive equality of two names.
bool SameName(std::string_view a, std::string_view b);

}  // namespace norvane::data
