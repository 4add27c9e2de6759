// The data set layer: connections and query objects with the operations the order
// service, the catalogue methods and the providers use. A query object holds a
// statement, opens it into a set of rows with a current row, and posts inserted or
// edited rows back one statement at a time (each committed on its own).
//
// An open query object reads its rows from the backend's cursor as navigation and field
// reads reach them, and converts a row only when it is read; what it hands out is what the
// statement returned when it was opened (see Backend::OpenCursor).
//
// Threading: a Connection and its query objects belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataset/backend.h"
#include "dataset/column.h"
#include "dataset/statement.h"
#include "dataset/variant.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane::data {

class Query;

// How a posted edit finds its row again.
enum class UpdateMode {
  WhereAll,  // every comparable column equals the value read (null as null)
  WhereKey,  // the identity column equals the value read
};

class Connection {
 public:
  using Opener = std::function<std::unique_ptr<Backend>()>;

  Connection(std::string name, UpdateMode mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Name() const { return name_; }
  UpdateMode Mode() const { return mode_; }

  // How to reach the database; called afresh on every open.
  void SetOpener(Opener opener);
  // No-op when connected. Any error of the opener is raised as EDatabaseUnavailable with its
  // message.
  void Open();
  void Close();  // closes every open query object of this connection first
  bool Connected() const { return backend_ != nullptr; }
  // How many times the connection has been opened; what is learnt about the database on
  // one open (whether a table exists, say) holds while this stays the same.
  uint64_t Opens() const { return opens_; }
  // Connected to a database that can no longer be used (Backend::Lost): to be closed, so
  // that the next open reaches the database afresh.
  bool Lost() const { return backend_ != nullptr && !backend_->LostReason().empty(); }
  // Backend::LostReason of the open backend; empty when closed.
  std::string LostReason() const { return backend_ ? backend_->LostReason() : std::string(); }
  // The open backend; opens the connection first when it is closed.
  Backend& GetBackend();
  // For a connection about to sit idle: its query objects (Query::ReleaseMemory), then its
  // backend (Backend::ReleaseMemory) give back what they keep only to go faster.
  void ReleaseMemory();
  // Backend::Interrupt for the open backend and for every backend this object opens later.
  // May be called from any thread while another uses the connection; lasts for the life of
  // this object.
  void Interrupt();

 private:
  friend class Query;
  void Attach(Query* q);
  void Detach(Query* q);
  // Before a query object posts an edit to `table`: the other query objects' rows of that
  // table that OpenByKeys left to read are read first.
  void ReadKeyedRowsOf(const std::string& table, const Query* editing);

  std::string name_;
  UpdateMode mode_;
  Opener opener_;
  std::mutex interrupt_mutex_;  // held while backend_ changes, and by Interrupt
  bool interrupted_ = false;
  std::unique_ptr<Backend> backend_;
  uint64_t opens_ = 0;
  std::vector<Query*> queries_;
};

enum class DataSetState { Inactive, Browse, Edit, Insert };

class Field {
 public:
  const std::string& FieldName() const { return def_->name; }
  FieldType DataType() const { return def_->type; }
  int Size() const { return def_->size; }
  const ColumnDef& Def() const { return *def_; }

  bool IsNull() const;
  const Variant& Value() const;
  // Query::PeekValue for this field.
  bool PeekValue(CellView& out) const;

  // Reads: a null reads as the empty text, zero, or the zero date. A declared field of a
  // closed query object reads as null. Numbers read as text in the regional settings
  // (a real with the 7 digits it holds); a text read as a number is converted and raises
  // EConvertError when it is none.
  UString AsString() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;

  // Writes need the data set in edit or insert mode. Text set into a text(n) column is cut
  // to n characters. A text set into a number or date column is converted in the regional
  // settings; an empty text sets null; a bad text raises EConvertError
  // ("'%s' is not a valid floating point value for field '%s'" and the like).
  void SetAsString(UStringView value);
  void SetAsInteger(int64_t value);
  void SetAsFloat(double value);
  void SetAsDateTime(TDateTime value);
  // Writes of a closed query object raise the closed-dataset error; of an identity field
  // "<name>: Field 'X' cannot be modified". Money is rounded to four decimals and real to
  // 32 bits when set, so the row holds what the database will hold.
  void SetValue(const Variant& value);
  void Clear();

 private:
  friend class Query;
  // `def` belongs to the query (its declared list or the columns of its open result).
  Field(Query* owner, const ColumnDef* def, int index) : owner_(owner), def_(def), index_(index) {}
  [[noreturn]] void ConvertFailure(UStringView text, const char* what) const;
  Query* owner_;
  const ColumnDef* def_;
  int index_;
};

class Query {
 public:
  // `declared` empty: the query exposes whatever its statement returns.
  Query(std::string name, Connection& connection, std::string design_sql,
        std::vector<ColumnDef> declared = {});
  // The same over a declared list that outlives the query (such as the tables' own lists),
  // which is then shared rather than copied: a session holds some twenty query objects.
  Query(std::string name, Connection& connection, std::string design_sql,
        const std::vector<ColumnDef>* declared);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::string& Name() const { return name_; }
  Connection& GetConnection() { return *connection_; }
  // How a posted edit of this query object finds its row: the connection's mode unless set.
  void SetUpdateMode(UpdateMode mode) {
    update_mode_ = mode;
    has_update_mode_ = true;
  }
  UpdateMode GetUpdateMode() const { return has_update_mode_ ? update_mode_ : connection_->Mode(); }

  // The statement stays until another is placed; closing keeps it. Placing a statement
  // closes an open query object. `:name` markers are parameters.
  const std::string& SQL() const { return sql_; }
  void SetSQL(std::string sql);
  void SetParam(const std::string& name, const Variant& value);

  // Opens the statement; fails naming the column when a declared column is missing from the
  // result or has an incompatible type ("<name>: Field 'X' not found"). Errors of preparing
  // the statement are raised here; one met in reading a row, by what first reaches that row
  // (Eof, navigation or a field read: the native backend may not read the first row until
  // then, and RecordCount counts without reading it).
  void Open();
  // Opens the query object on rows of its table read by key rather than by its statement,
  // which must select every column of one table (`select * from T ...`): the rows whose
  // column `key` holds each of `keys`, in the order of `keys` (a key no row holds any more is
  // left out), standing on the row of keys[current] (or, when that row is gone, on the next
  // one left). The rows are read only when something first reaches them (navigation, Eof,
  // IsEmpty, a count, a field's value), or before a query object of the same connection posts
  // an edit to that table; each row is then as the table holds it at that moment. A row
  // inserted meanwhile is never among them, its key being new. The statement and its
  // parameters stay as they are, for First of a unidirectional query object and the next
  // Open. Empty `keys`: an open query object without rows.
  void OpenByKeys(std::string key, std::vector<int64_t> keys, size_t current);
  // Discards an unposted row and forgets the rows. The statement stays.
  void Close();
  // Forward only: each row is forgotten once the query object has moved past it, so that a
  // result of any size is read in the memory of a row or two (on a backend whose cursors
  // stream). First runs the statement again when the first row is gone; Locate, Append,
  // Insert and Edit raise "<name>: Operation not allowed on a unidirectional dataset".
  // May be set at any time; rows already passed are forgotten at once, and once rows are
  // forgotten those operations raise the same until First has read the statement again.
  // Closing an open query object ends the mode.
  void SetUnidirectional(bool on);
  bool Unidirectional() const { return unidirectional_; }
  bool Active() const { return state_ != DataSetState::Inactive; }
  DataSetState State() const { return state_; }

  // Navigation posts a pending insert or edit first. All raise
  // "<name>: Cannot perform this operation on a closed dataset" when closed.
  void First();
  void Next();
  // For a reader that reads each row once, front to back (unidirectional, browsing): the
  // value field `index` reads on the current row, as a view into the cursor's row (valid
  // until the query object moves), when the row has not been converted into values yet and
  // the value is of the field's own kind as Field::Value would hold it: null, a whole
  // number, a real (a double), text (UTF-8), bytes, or a date and time read from text.
  // False otherwise; Field::Value then reads it.
  bool PeekValue(int index, CellView& out) const;
  // Next for such a reader, which does not read the row it leaves again: the row is not
  // converted into values first. Past the last row the query object stands at the end with
  // the row it left reading as nulls.
  void NextForgetting();
  bool Eof() const;
  bool IsEmpty() const;
  // Counts the rows without converting them; on the native backend the rows not read yet
  // are counted by SQLite in the snapshot they are read from.
  int RecordCount() const;
  // Moves to the first row whose column equals the value (text exact, numbers by value).
  bool Locate(std::string_view field, const Variant& value);

  // Append/Insert start a new row (posting a pending one first); Edit puts the current
  // row in edit mode (an empty data set starts a new row instead); Post stores the row;
  // Cancel drops the unposted changes (no-op outside edit or insert mode).
  // Post of a new row inserts the assigned columns (never the identity, which is read back);
  // post of an edit updates only changed columns, finding the row by the connection's
  // UpdateMode, and sends nothing when no value changed. When the update finds no row it
  // raises EUpdateCountError and the row stays in edit mode with its changes.
  void Append();
  void Insert();
  void Edit();
  void Post();
  void Cancel();

  // Fields: the declared ones exist for the life of the query object; without declared
  // columns they exist only while it is open (pointers die at Close).
  Field& FieldByName(std::string_view name);  // "<name>: Field 'X' not found"
  Field* FindField(std::string_view name);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  Field& FieldAt(int index) { return *fields_.at(static_cast<size_t>(index)); }
  const std::vector<ColumnDef>& Declared() const { return *declared_; }

  // The table the statement selects from (used for posted rows).
  const std::string& TableName() const;

  // For a query object about to sit idle (Connection::ReleaseMemory): the rows read are kept
  // packed, each made values again when it is next reached, and the lookups built for speed
  // (fields by name, the last match of the declared columns) are let go, to be built again
  // when next needed. What the query object reads stays the same.
  void ReleaseMemory();

 private:
  friend class Field;
  friend class Connection;
  struct KeyedRows {
    std::string key;
    std::vector<int64_t> keys;
    size_t current = 0;
  };
  // Reads the rows OpenByKeys left to read, if any; a failure closes the query object.
  void ReadKeyedRows() const;
  void AttachKeyedRows(const KeyedRows& keyed);
  void CheckActive() const;
  void CheckBrowseMode();
  void CheckBidirectional() const;
  std::unique_ptr<Cursor> RunStatement();
  void Attach(std::unique_ptr<Cursor> cursor);
  // Reading rows from the cursor; row numbers count from the first row of the result.
  size_t RowsRead() const;                        // decoded, forgotten and the one pending
  bool HaveRow(size_t row) const;                 // reads as far as the row
  std::vector<Variant>& RowAt(size_t row) const;  // a row HaveRow found; decodes it
  bool Advance() const;
  void DecodeCursorRow() const;
  void FetchAll() const;
  void ForgetPassed();
  [[noreturn]] void Fail(const std::string& message) const;  // EDatabaseError "<name>: ..."
  void BuildDeclaredFields();
  const Variant& CellValue(int index) const;  // what field `index` reads now
  void CheckWritable(const Field& field) const;
  void StoreValue(int index, Variant value);
  void StartInsert(bool append);
  void PostInsert();
  void PostEdit();
  Field* IdentityField();
  void FieldsChanged() { field_index_.clear(); }

  std::string name_;
  Connection* connection_;
  UpdateMode update_mode_ = UpdateMode::WhereAll;
  bool has_update_mode_ = false;
  std::string sql_;
  std::vector<ColumnDef> own_declared_;     // a declared list given by value
  const std::vector<ColumnDef>* declared_;  // own_declared_, or a list that outlives this
  std::vector<ColumnDef> result_defs_;      // without a declared list: the open result's
  std::vector<std::pair<std::string, Variant>> params_;
  DataSetState state_ = DataSetState::Inactive;

  std::vector<std::unique_ptr<Field>> fields_;
  // The fields by their names folded as SameName folds them (the first field of a name wins),
  // built when a name is first looked up; empty while not built.
  std::unordered_map<std::string, int> field_index_;
  std::vector<int> result_index_;  // field -> column of the result
  // A row decoded from the cursor: its values in field order, or (packed not empty) the
  // same values packed while the query object sat idle.
  struct Row {
    std::vector<Variant> values;
    std::string packed;
  };
  // Rows decoded so far; rows_[k] is row base_ + k (base_ > 0 only when unidirectional).
  // While rows are left to read, cursor_ stands on row RowsRead() - 1, which is not decoded
  // yet when cursor_row_pending_.
  mutable std::vector<Row> rows_;
  mutable std::unique_ptr<Cursor> cursor_;
  mutable bool cursor_row_pending_ = false;
  size_t base_ = 0;
  bool unidirectional_ = false;
  int current_ = 0;                   // row number of the current row
  std::vector<Variant> edit_buffer_;  // values while in edit or insert mode
  std::vector<bool> modified_;
  int insert_position_ = -1;
  mutable bool eof_ = true;           // Next went past the last row, or no rows
  mutable bool eof_pending_ = false;  // opened: eof_ is read from the rows when asked
  std::vector<bool> type_known_;      // per field: the backend typed its column
  // The result columns the declared ones were last matched against, and the match: a
  // statement opened again with the same columns is not matched by name again.
  std::vector<ResultColumn> matched_columns_;
  std::vector<int> matched_index_;
  std::vector<bool> matched_known_;
  bool matched_distinct_ = true;  // no two fields read the same result column
  // TableNameOf(sql_), found when first asked for and kept while the statement stays.
  mutable std::string table_name_;
  mutable bool table_name_known_ = false;
  // The statement as it last went to the backend: parsed for parameters and adapted to the
  // backend's dialect, kept while the text and the dialect stay the same.
  bool run_valid_ = false;
  std::string run_source_;
  const SqlDialect* run_dialect_ = nullptr;
  ParsedStatement run_statement_;
  // The cursor's ColumnsVersion at the last Attach: the same description needs no compare.
  uint64_t attached_version_ = 0;
  // Rows OpenByKeys placed and that are not read yet.
  mutable std::unique_ptr<KeyedRows> keyed_;
};

}  // namespace norvane::data
