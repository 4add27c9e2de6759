// The statements a provider builds to write a client's changes: which table, which
// columns, and how a row is found again by the values the client fetched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dataset/backend.h"
#include "dataset/column.h"
#include "dataset/variant.h"
#include "packet/packet.h"

namespace norvane::provider {

class TDataSetProvider;

struct Statement {
  std::string sql;
  std::vector<data::Variant> params;  // bound to the '?' markers in order
};

// Where a packet's rows go: the provider's table, and the table column of each of the
// packet's columns, in the packet's order.
struct StatementTarget {
  std::string table_sql;  // the table name, quoted when the provider quotes
  std::vector<const data::ColumnDef*> columns;
  bool quote = false;
  std::string QuoteName(const std::string& column) const;
};

// Resolves the packet's table and columns against the provider. Raises EDatabaseError
// when the statement names no table, when the packet names another table (TABLE_NAME),
// when a column is not one the provider serves (its ORIGIN's column part, else its
// name), or when a column's packet type cannot carry the table column's values.
StatementTarget ResolveTarget(const TDataSetProvider& provider, const packet::Packet& packet);

// Large text, XML and binary columns, and texts of 8192 characters or more, never take
// part in finding a row.
bool Comparable(const data::ColumnDef& column);

// Appends "column = ?" (or "column is null") to a WHERE clause joined by AND, comparing
// date-times at the precision the database stores, reals and money at the precision SQL
// Server holds them in (SqlDialect::AppendEqualsAsStored).
void AppendComparison(Statement& where, const StatementTarget& target,
                      const data::ColumnDef& column, const data::Variant& value,
                      const data::SqlDialect& dialect);

}  // namespace norvane::provider
