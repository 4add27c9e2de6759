// Writing a client's changes: the delta packet is read and checked whole, every statement
// is built (so a bad value refuses the packet before anything is written), then the
// statements run in one transaction on the query object's connection.
#include <algorithm>
#include <cstring>

#include "dataset/convert.h"
#include "dataset/statement.h"
#include "provider/dataset_provider.h"
#include "provider/statement_builder.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane::provider {

namespace {

// Texts this long or longer travel like large text: they are never compared.
constexpr int kLongestComparedText = 8192;

// The name without the quotes a client may have put around it.
std::string_view Unquoted(std::string_view name) {
  // Strips the first and last characters when the name opens with a double quote, bracket or
  // backtick, so "[Orders]" gives Orders; a name shorter than two characters is returned as it is.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '[' || name.front() == '`')) {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

// The column a packet column names: its ORIGIN's part after the table when ORIGIN has the
// table.column form, otherwise its own name.
std::string_view ColumnName(const packet::Column& c) {
  // An ORIGIN of "dbo.Orders.Id" gives Id, since only the text after the last dot counts. A
  // non-text ORIGIN, one with no dot, or one ending in a dot ("Orders.") falls back to the
  // column's own name.
  if (const packet::Attribute* origin = c.Find("ORIGIN")) {
    if (const auto* text = std::get_if<std::string>(&origin->value)) {
      const size_t dot = text->rfind('.');
      if (dot != std::string::npos && dot + 1 < text->size()) {
        return Unquoted(std::string_view(*text).substr(dot + 1));
      }
    }
  }
  return c.name;
}

enum class ChangeKind { Insert, Modify, Delete };

// One statement per change. For a modification, record_number is the after-image's row, one past
// its before-image.
struct Change {
  ChangeKind kind;
  std::int32_t record_number;  // 1-based position of the row that carries the change
  Statement statement;
  bool skip = false;  // an update with no column to set
};

// Identity columns, read-only columns, columns not marked for update and provider-hidden columns
// never receive a value in an insert or update.
bool Settable(const packet::Column& c, const data::ColumnDef& def) {
  return def.type != data::FieldType::Identity && (c.flags & packet::kReadOnly) == 0 &&
         (c.provider_flags() & packet::kInUpdate) != 0 &&
         (c.provider_flags() & packet::kProviderHidden) == 0;
}

bool InWhere(const packet::Column& c, const data::ColumnDef& def) {
  return (c.provider_flags() & packet::kInWhere) != 0 && Comparable(def);
}

// Builds the row-finding condition from the before-image, using only cells the packet carries for
// where-columns that can be compared. Unchanged cells are left out rather than compared with null.
// Raises when no column qualifies, so a statement never runs without a WHERE.
Statement WhereClause(const StatementTarget& target, const packet::Packet& delta,
                      const packet::Row& old_row, const data::SqlDialect& dialect) {
  Statement where;
  for (size_t i = 0; i < delta.columns.size(); ++i) {
    const data::ColumnDef& def = *target.columns[i];
    if (!InWhere(delta.columns[i], def)) continue;
    const packet::Cell& cell = old_row.cells[i];
    if (std::holds_alternative<packet::Unchanged>(cell)) continue;
    AppendComparison(where, target, def, CellToVariant(cell, delta.columns[i], def), dialect);
  }
  if (where.sql.empty()) throw EDatabaseError("Unable to find record.  No key specified");
  return where;
}

// Each settable, carried cell adds one column name, one marker and one parameter. That is why an
// empty params list tells whether a separator is due.
Statement InsertStatement(const StatementTarget& target, const packet::Packet& delta,
                          const packet::Row& row) {
  Statement s;
  std::string columns, markers;
  for (size_t i = 0; i < delta.columns.size(); ++i) {
    const data::ColumnDef& def = *target.columns[i];
    if (!Settable(delta.columns[i], def)) continue;
    const packet::Cell& cell = row.cells[i];
    if (std::holds_alternative<packet::Unchanged>(cell)) continue;
    if (!s.params.empty()) {
      columns += ", ";
      markers += ", ";
    }
    columns += target.QuoteName(def.name);
    markers += "?";
    s.params.push_back(CellToVariant(cell, delta.columns[i], def));
  }
  // A row with no settable carried cell is inserted with the table's defaults instead of an empty
  // column list.
  s.sql = "insert into " + target.table_sql +
          (s.params.empty() ? std::string(" default values")
                            : " (" + columns + ") values (" + markers + ")");
  return s;
}

// An update: the after-image's changed columns, found by the before-image's values.
// Empty SQL when no column qualifies.
Statement UpdateStatement(const StatementTarget& target, const packet::Packet& delta,
                          const packet::Row& old_row, const packet::Row& new_row,
                          const data::SqlDialect& dialect) {
  Statement s;
  std::string set;
  for (size_t i = 0; i < delta.columns.size(); ++i) {
    const data::ColumnDef& def = *target.columns[i];
    if (!Settable(delta.columns[i], def)) continue;
    const packet::Cell& cell = new_row.cells[i];
    if (std::holds_alternative<packet::Unchanged>(cell)) continue;
    if (!set.empty()) set += ", ";
    set += target.QuoteName(def.name) + " = ?";
    s.params.push_back(CellToVariant(cell, delta.columns[i], def));
  }
  // Returning before WhereClause means a modification that changes nothing settable is not refused
  // for lacking a key.
  if (set.empty()) return {};
  Statement where = WhereClause(target, delta, old_row, dialect);
  s.sql = "update " + target.table_sql + " set " + set + " where " + where.sql;
  s.params.insert(s.params.end(), where.params.begin(), where.params.end());
  return s;
}

// Reads the delta's rows into changes, in packet order. Raises for rows of an unknown
// status or an after-image without its before-image.
std::vector<Change> BuildChanges(const StatementTarget& target, const packet::Packet& delta,
                                 const data::SqlDialect& dialect) {
  std::vector<Change> changes;
  const auto& rows = delta.rows;
  for (size_t r = 0; r < rows.size(); ++r) {
    // The detail-changed bit is masked off so a row whose detail rows changed is read by its own
    // status.
    const std::uint8_t status = rows[r].status & ~packet::kRowDetailChanged;
    const auto number = static_cast<std::int32_t>(r + 1);
    // Suffix added to any error raised while building this row, so the client sees which row was
    // refused.
    const std::string where = " (row " + std::to_string(number) + " of the changes)";
    try {
      switch (status) {
        case packet::kRowInserted:
          changes.push_back({ChangeKind::Insert, number, InsertStatement(target, delta, rows[r])});
          break;
        case packet::kRowDeleted: {
          Statement w = WhereClause(target, delta, rows[r], dialect);
          changes.push_back({ChangeKind::Delete,
                             number,
                             {"delete from " + target.table_sql + " where " + w.sql, w.params}});
          break;
        }
        case packet::kRowOriginal: {
          // The before-image must be immediately followed by its after-image. The loop then steps
          // over the pair, so the modified row is never visited as a row of its own.
          if (r + 1 >= rows.size() ||
              (rows[r + 1].status & ~packet::kRowDetailChanged) != packet::kRowModified) {
            throw EDatabaseError("a changed row's original values are not followed by its changes");
          }
          Statement s = UpdateStatement(target, delta, rows[r], rows[r + 1], dialect);
          ++r;
          const bool skip = s.sql.empty();
          changes.push_back({ChangeKind::Modify, number + 1, std::move(s), skip});
          break;
        }
        case packet::kRowModified:
          throw EDatabaseError("changes without the row's original values");
        default:
          throw EDatabaseError("a row of status " + std::to_string(rows[r].status) +
                               " has no place among changes");
      }
    } catch (const Exception& e) {
      // Both errors thrown by the switch above and errors from the statement builders leave with
      // the row suffix.
      throw EDatabaseError(std::string(e.what()) + where);
    }
  }
  return changes;
}

// One error row per failed change: its record number, whether it aborted the packet, a message of
// at most 255 bytes in Windows-1252, and an unchanged marker for every data column of the delta.
std::string ErrorPacket(const packet::Packet& delta, const std::vector<FailedRow>& failed) {
  packet::PacketWriter out(packet::ErrorPacketColumns(delta.columns), {}, true);
  for (const FailedRow& f : failed) {
    out.BeginRow();
    out.AddInt(f.record_number);
    out.AddInt(f.aborted ? packet::kErrorResponseAbort : packet::kErrorResponseSkip);
    std::string message = ToWindows1252(U(f.message));
    // The limit applies to the converted bytes, so a long message is cut after conversion.
    if (message.size() > 255) message.resize(255);
    out.AddBytes(message);
    out.AddBytes("");
    out.AddInt(1);  // category
    out.AddInt(0);  // native error code: none known
    for (size_t i = 0; i < delta.columns.size(); ++i) out.AddUnchanged();
  }
  return out.Finish();
}

}  // namespace

std::string StatementTarget::QuoteName(const std::string& column) const {
  return quote ? data::QuoteIdentifier(column) : column;
}

bool Comparable(const data::ColumnDef& column) {
  // Both the type check and the text-length check must pass. A text column of size 8191 compares;
  // one of size 8192 does not.
  if (!data::IsComparable(column.type)) return false;
  return !(data::IsTextType(column.type) && column.size >= kLongestComparedText);
}

void AppendComparison(Statement& where, const StatementTarget& target,
                      const data::ColumnDef& column, const data::Variant& value,
                      const data::SqlDialect& dialect) {
  if (!where.sql.empty()) where.sql += " and ";
  const std::string name = target.QuoteName(column.name);
  // A null before-value is matched with "is null", because "= ?" bound to null matches no row in
  // SQL.
  if (value.IsNull()) {
    where.sql += name + " is null";
  } else {
    dialect.AppendEqualsAsStored(where.sql, where.params, name, column.type, value);
  }
}

// The returned columns run parallel to the packet's columns. The statement builders index both by
// the same i, and each row's cells by it too.
StatementTarget ResolveTarget(const TDataSetProvider& provider, const packet::Packet& packet) {
  StatementTarget target;
  target.quote = provider.Options().poUseQuoteChar;
  const std::string table = provider.DataSet()->TableName();
  if (table.empty()) {
    throw EDatabaseError("Unable to resolve records.  Table name not found.");
  }
  // A TABLE_NAME that is not text, or that names another table once unquoted, refuses the packet.
  // Without the attribute the dataset's table is used.
  if (const packet::Attribute* named = packet.FindDatasetAttribute("TABLE_NAME")) {
    const auto* text = std::get_if<std::string>(&named->value);
    if (text == nullptr || !data::SameName(Unquoted(*text), table)) {
      throw EDatabaseError(provider.Name() + " writes to the table " + table +
                           ", not to the table the changes name");
    }
  }
  target.table_sql = target.quote ? data::QuoteTableName(table) : table;
  for (const packet::Column& c : packet.columns) {
    const std::string_view name = ColumnName(c);
    const data::ColumnDef* def = nullptr;
    // The first provider column whose name matches wins.
    for (const data::ColumnDef& d : provider.Columns()) {
      if (data::SameName(d.name, name)) {
        def = &d;
        break;
      }
    }
    if (def == nullptr) {
      throw EDatabaseError(provider.Name() + ": Field '" + std::string(name) + "' not found");
    }
    if (!CompatibleTypes(c, *def)) {
      throw EDatabaseError(provider.Name() + ": Field '" + def->name +
                           "' cannot take values of the type the changes give it");
    }
    target.columns.push_back(def);
  }
  return target;
}

// Reading, resolving and building all finish before any transaction begins, so every refusal
// raised there writes nothing. Only the loop below touches the database.
ApplyResult TDataSetProvider::ApplyUpdates(std::string_view delta_bytes, std::int32_t max_errors) {
  packet::Packet delta;
  try {
    delta = packet::ReadPacket(delta_bytes);
  } catch (const packet::PacketError& e) {
    throw EDatabaseError(name_ + ": the changes cannot be read: " + e.what());
  }
  if (!delta.has_metadata) throw EDatabaseError(name_ + ": the changes describe no columns");
  const StatementTarget target = ResolveTarget(*this, delta);
  data::Backend& backend = dataset_->GetConnection().GetBackend();
  std::vector<Change> changes;
  try {
    changes = BuildChanges(target, delta, backend.dialect());
  } catch (const Exception& e) {
    throw EDatabaseError(name_ + ": " + e.what());
  }

  ApplyResult result;
  // A transaction is begun only when none is open. When the caller already holds one, it is
  // neither committed nor rolled back here, except on abort.
  const bool started = !backend.InTransaction();
  if (started) backend.BeginTransaction();
  bool ended = false;  // the packet ended early and its transaction is rolled back
  for (const Change& change : changes) {
    // Updates with nothing to set are skipped without counting as errors.
    if (change.skip) continue;
    std::string failure;
    bool abort = false;
    try {
      const std::int64_t affected = backend.Execute(change.statement.sql, change.statement.params);
      // A delete or update that matches no row means the row was changed or removed since it was
      // fetched. An insert affecting zero rows is accepted.
      if (change.kind != ChangeKind::Insert && affected == 0) {
        failure = kRecordChanged;
      } else if (affected > 1 && !options_.poAllowMultiRecordUpdates) {
        failure = kTooManyRecords;
        abort = true;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) continue;
    ++result.error_count;
    // A max_errors of -1 lets errors accumulate without limit. With max_errors 0, the first
    // failure makes error_count 1, which exceeds 0 and aborts. With 2, the third failure aborts.
    if (!abort && max_errors != -1 && result.error_count > max_errors) abort = true;
    result.failed.push_back({change.record_number, failure, abort});
    if (abort) {
      // Aborting rolls back whatever transaction is open, including one the caller began.
      if (backend.InTransaction()) backend.Rollback();
      ended = true;
      break;
    }
  }
  // After an abort, ended skips this block, so no commit follows the rollback. Errors within the
  // limit still commit, leaving failed changes unwritten and the rest written.
  if (!ended && started) {
    if (max_errors == -1 || result.error_count <= max_errors) {
      backend.Commit();
      result.committed = true;
    } else {
      backend.Rollback();
    }
  }
  // The error packet is built only when some change failed. It lists the failures up to and
  // including the one that aborted.
  if (!result.failed.empty()) result.error_packet = ErrorPacket(delta, result.failed);
  return result;
}

}  // namespace norvane::provider
