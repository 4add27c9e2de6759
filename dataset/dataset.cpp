/*
 * Implements the session's connection and its query objects. A Connection opens one backend lazily
 * through its opener and keeps the list of query objects attached to it. A Query runs its
 * statement through that backend, matches the result columns to its fields, and reads rows from a
 * cursor only as far as they are asked for. Rows read are kept in rows_, counted from base_ once
 * forward-only reading has forgotten those before the current one, and may be packed into one
 * buffer while the connection sits idle. Field reads and writes go through the owning Query, which
 * answers from the current row or from an edit buffer that Post turns into an INSERT or UPDATE.
 */
#include "dataset/dataset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "dataset/convert.h"
#include "dataset/statement.h"
#include "rtl/sysutils.h"

namespace norvane::data {
namespace {

enum class TypeClass { Text, Number, DateTime, Binary };

// Matching and conversions work by class: a declared column matches a result column of the same
// class, whatever the exact type within it.
TypeClass ClassOf(FieldType t) {
  if (IsTextType(t)) return TypeClass::Text;
  if (IsNumericType(t)) return TypeClass::Number;
  if (t == FieldType::DateTime) return TypeClass::DateTime;
  return TypeClass::Binary;
}

// The value a number column of this type actually holds once stored: money keeps four
// decimals, real is 32-bit. Keeping the row buffer equal to the stored value lets a later
// edit of the same row find it again.
double NormalizeNumber(FieldType type, double v) {
  // Example: money 1.23456 is held as 1.2346, and a real 0.1 becomes the nearest float,
  // 0.100000001490116.
  if (type == FieldType::Money) return std::round(v * 10000.0) / 10000.0;
  if (type == FieldType::Real) return static_cast<double>(static_cast<float>(v));
  return v;
}

// A 32-bit value shows with the 7 significant digits it carries (0.1, not 0.100000001490116).
double RealForDisplay(double v) {
  char buf[40];
  // Printing with %.7g and parsing back drops the digits a float does not carry; if the text does
  // not parse, the value is shown unchanged.
  std::snprintf(buf, sizeof buf, "%.7g", v);
  const auto parsed = ParseDbNumber(buf);
  return parsed ? *parsed : v;
}

// Cuts to at most n UTF-16 units without splitting a surrogate pair.
UString CutText(UStringView text, int n) {
  // A length of 0 or less means no limit.
  if (n <= 0 || text.size() <= static_cast<size_t>(n)) return UString(text);
  size_t len = static_cast<size_t>(n);
  const char16_t last = text[len - 1];
  // Example: with n = 3 and a surrogate pair at units 3 and 4, only 2 units are kept, so no lone
  // high surrogate is left.
  if (last >= 0xD800 && last <= 0xDBFF) --len;  // high surrogate whose pair is cut off
  return UString(text.substr(0, len));
}

std::optional<int64_t> ParseInt64(UStringView text) {
  // Accepts an optional '+' and decimal digits only, after trimming. "12.0", "1e3" and values
  // outside int64 all fail.
  const std::string s = Utf8(Trim(text));
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// A date, or a date and a time separated by a space, in the regional settings.
std::optional<TDateTime> ParseRegionalDateTime(UStringView text) {
  const UString t = Trim(text);
  // Text that reads whole as a date is tried first; otherwise the part before the first space is
  // the date and the rest is the time.
  if (auto d = TryStrToDate(t)) return d;
  const size_t space = t.find(u' ');
  if (space == UString::npos) return std::nullopt;
  const auto date = TryStrToDate(UStringView(t).substr(0, space));
  if (!date) return std::nullopt;
  try {
    const TDateTime time = StrToTime(Trim(UStringView(t).substr(space + 1)));
    // Before day 0 the time is subtracted from the date value, following the TDateTime convention
    // for negative days.
    return TDateTime{date->value >= 0 ? date->value + time.value : date->value - time.value};
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

int64_t RoundToInt64(double v) {
  // Example: 2.5 gives 2 and 3.5 gives 4. NaN and values beyond about ±9.2e18 fail the range test
  // and raise EConvertError.
  const double r = std::nearbyint(v);  // half to even, as the platform rounds
  if (!(r > -9.2e18 && r < 9.2e18)) {
    throw EConvertError("Invalid floating point value for an integer: " + std::to_string(v));
  }
  return static_cast<int64_t>(r);
}

int32_t ToInt32(int64_t v) {
  // Values outside the 32-bit range raise an error rather than wrap.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw EConvertError("'" + std::to_string(v) + "' is not a valid integer value");
  }
  return static_cast<int32_t>(v);
}

// Numeric reading of a cell for comparisons; empty when the cell holds no number.
std::optional<double> CellNumber(const Variant& v) {
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsDouble()) return v.Double();
  if (v.IsText()) return ParseDbNumber(Utf8(v.Text()));
  return std::nullopt;
}

// Rounds to whole milliseconds, so two date-times that differ only by floating-point noise compare
// equal: 0.5 days is 43200000.
int64_t Milliseconds(TDateTime t) { return std::llround(t.value * 86400000.0); }

// Whether two results have the same columns as far as matching declared columns goes.
bool SameColumns(const std::vector<ResultColumn>& a, const std::vector<ResultColumn>& b) {
  // Sizes are not compared. Results with different column counts differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ResultColumn& x, const ResultColumn& y) {
                      return x.type == y.type && x.type_known == y.type_known && x.name == y.name;
                    });
}

// A shared null, returned by reference when there is no value to read.
const Variant kNull;

// A name folded as SameName compares names: two names are the same name exactly when their
// folded forms are equal.
std::string FoldedName(std::string_view name) {
  // Each byte is lower-cased with tolower on its own.
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::string name, UpdateMode mode) : name_(std::move(name)), mode_(mode) {}

Connection::~Connection() {
  // Closing first ends every query's reading. Each query still attached then loses its pointer, so
  // a later use fails with "The connection no longer exists" instead of reaching a destroyed
  // connection.
  Close();
  for (Query* q : queries_) q->connection_ = nullptr;
}

void Connection::SetOpener(Opener opener) { opener_ = std::move(opener); }

void Connection::Open() {
  // Already open: nothing to do, so GetBackend can call Open on every use.
  if (backend_) return;
  if (!opener_) throw EDatabaseError(name_ + ": No connection parameters were given");
  std::unique_ptr<Backend> backend;
  // Any failure of the opener is raised as EDatabaseUnavailable (one that already is passes
  // through), so a connection that cannot be made is told apart from a failing statement.
  try {
    backend = opener_();
  } catch (const EDatabaseUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    throw EDatabaseUnavailable(e.what());
  }
  if (!backend) throw EDatabaseUnavailable(name_ + ": The connection could not be made");
  // This holds the same mutex as Interrupt. An Interrupt that came before the backend existed is
  // passed on here, and one racing with Open either sees the backend installed or leaves the flag
  // for this line to act on.
  std::lock_guard lock(interrupt_mutex_);
  if (interrupted_) backend->Interrupt();
  backend_ = std::move(backend);
  ++opens_;
}

void Connection::Close() {
  // A query object may close others' state only through its own Close; copy first since
  // nothing here detaches, but stay safe against a query closing while we walk.
  const std::vector<Query*> open = queries_;
  // Every query is closed before the backend goes, since cursors must be destroyed before the
  // backend that opened them.
  for (Query* q : open) q->Close();
  std::unique_ptr<Backend> closing;
  {
    std::lock_guard lock(interrupt_mutex_);
    // The backend is taken out under the lock so Interrupt cannot reach it during destruction. It
    // is destroyed when closing leaves scope, after the lock is released.
    closing = std::move(backend_);
  }
}

void Connection::Interrupt() {
  std::lock_guard lock(interrupt_mutex_);
  // The flag outlives the backend: a backend opened later is interrupted as it is installed.
  interrupted_ = true;
  if (backend_) backend_->Interrupt();
}

Backend& Connection::GetBackend() {
  Open();
  return *backend_;
}

void Connection::ReleaseMemory() {
  // Nothing to release while closed. Otherwise the query objects pack their rows before the
  // backend drops its caches.
  if (!backend_) return;
  for (Query* q : queries_) q->ReleaseMemory();
  backend_->ReleaseMemory();
}

void Connection::Attach(Query* q) { queries_.push_back(q); }

void Connection::ReadKeyedRowsOf(const std::string& table, const Query* editing) {
  const std::vector<Query*> queries = queries_;
  for (Query* q : queries) {
    // Other query objects opened by keys on the same table read their pending rows now, before the
    // change to that table runs.
    if (q != editing && q->keyed_ && SameName(q->TableName(), table)) q->ReadKeyedRows();
  }
}

void Connection::Detach(Query* q) { std::erase(queries_, q); }

// ---------------------------------------------------------------------------------------
// Field

bool Field::IsNull() const { return Value().IsNull(); }

// Reads through the owner, so the result depends on the query's state: null when closed, the edit
// buffer while editing or inserting, the current row otherwise.
const Variant& Field::Value() const { return owner_->CellValue(index_); }

bool Field::PeekValue(CellView& out) const { return owner_->PeekValue(index_, out); }

UString Field::AsString() const {
  const Variant& v = Value();
  if (v.IsNull()) return UString();
  if (v.IsText()) return v.Text();
  if (v.IsInt()) return IntToStr(v.Int());
  if (v.IsDouble()) {
    // A real column shows only the 7 significant digits it carries.
    return FloatToStr(def_->type == FieldType::Real ? RealForDisplay(v.Double()) : v.Double());
  }
  if (v.IsDateTime()) return DateTimeToStr(v.DateTime());
  // Bytes are shown by widening each byte to one character.
  return FromLatin1(v.Blob().data);
}

int32_t Field::AsInteger() const {
  const Variant& v = Value();
  // Text is parsed by StrToInt, which raises its own error. Other kinds go through AsLargeInt and
  // must then fit in 32 bits.
  if (v.IsText()) return StrToInt(v.Text());
  return ToInt32(AsLargeInt());
}

int64_t Field::AsLargeInt() const {
  const Variant& v = Value();
  // Null reads as 0, as in AsFloat and AsDateTime.
  if (v.IsNull()) return 0;
  if (v.IsInt()) return v.Int();
  if (v.IsDouble()) return RoundToInt64(v.Double());
  if (v.IsText()) {
    if (auto parsed = ParseInt64(v.Text())) return *parsed;
    throw EConvertError("'" + Utf8(v.Text()) + "' is not a valid integer value");
  }
  // A date-time gives its whole day count, truncated towards zero.
  if (v.IsDateTime()) return static_cast<int64_t>(std::trunc(v.DateTime().value));
  throw EConvertError("Invalid conversion of field '" + def_->name + "' to an integer");
}

double Field::AsFloat() const {
  const Variant& v = Value();
  if (v.IsNull()) return 0;
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsDouble()) return v.Double();
  // Text is read by StrToFloat in regional form, unlike the database-form parsing of values read
  // from the backend.
  if (v.IsText()) return StrToFloat(v.Text());
  if (v.IsDateTime()) return v.DateTime().value;
  throw EConvertError("Invalid conversion of field '" + def_->name + "' to a number");
}

TDateTime Field::AsDateTime() const {
  const Variant& v = Value();
  if (v.IsNull()) return TDateTime{};
  if (v.IsDateTime()) return v.DateTime();
  if (v.IsInt()) return TDateTime{static_cast<double>(v.Int())};
  if (v.IsDouble()) return TDateTime{v.Double()};
  if (v.IsText()) {
    if (auto parsed = ParseRegionalDateTime(v.Text())) return *parsed;
    throw EConvertError("'" + Utf8(v.Text()) + "' is not a valid date and time");
  }
  throw EConvertError("Invalid conversion of field '" + def_->name + "' to a date and time");
}

void Field::ConvertFailure(UStringView text, const char* what) const {
  throw EConvertError("'" + Utf8(text) + "' is not a valid " + what + " for field '" + def_->name +
                      "'");
}

void Field::SetAsString(UStringView value) {
  // CheckWritable comes first, so an identity field, a closed query or one in browse state raises
  // before any conversion.
  owner_->CheckWritable(*this);
  switch (ClassOf(def_->type)) {
    case TypeClass::Text: {
      // Only sized types are cut to their length, counted in UTF-16 units; long text and XML keep
      // the whole value.
      const bool sized = def_->type == FieldType::Text || def_->type == FieldType::FixedText;
      owner_->StoreValue(index_, Variant(sized ? CutText(value, def_->size) : UString(value)));
      return;
    }
    case TypeClass::Number: {
      // An empty text stores null in number and date-time columns.
      if (value.empty()) {
        owner_->StoreValue(index_, Variant());
        return;
      }
      // Whole-number columns accept only integer text. Other number columns parse a float and hold
      // it as the column would store it.
      if (def_->type == FieldType::Integer || def_->type == FieldType::Identity) {
        const auto parsed = TryStrToInt(value);
        if (!parsed) ConvertFailure(value, "integer value");
        owner_->StoreValue(index_, Variant(static_cast<int64_t>(*parsed)));
        return;
      }
      const auto parsed = TryStrToFloat(value);
      if (!parsed) ConvertFailure(value, "floating point value");
      owner_->StoreValue(index_, Variant(NormalizeNumber(def_->type, *parsed)));
      return;
    }
    case TypeClass::DateTime: {
      if (value.empty()) {
        owner_->StoreValue(index_, Variant());
        return;
      }
      const auto parsed = ParseRegionalDateTime(value);
      if (!parsed) throw EConvertError("'" + Utf8(value) + "' is not a valid date and time");
      owner_->StoreValue(index_, Variant(*parsed));
      return;
    }
    case TypeClass::Binary:
      // Binary columns store the UTF-8 bytes of the text.
      owner_->StoreValue(index_, Variant(Bytes{Utf8(value)}));
      return;
  }
}

void Field::SetAsInteger(int64_t value) {
  owner_->CheckWritable(*this);
  switch (ClassOf(def_->type)) {
    case TypeClass::Text:
      // A text column gets the number's text through SetAsString, so the length cut applies.
      SetAsString(IntToStr(value));
      return;
    case TypeClass::Number:
      if (def_->type == FieldType::Integer || def_->type == FieldType::Identity) {
        owner_->StoreValue(index_, Variant(value));
      } else {
        // Example: 5 stored in a money column becomes 5.0, and in a real column the nearest float.
        owner_->StoreValue(index_,
                           Variant(NormalizeNumber(def_->type, static_cast<double>(value))));
      }
      return;
    case TypeClass::DateTime:
      // A number in a date-time column is taken as a TDateTime day count.
      owner_->StoreValue(index_, Variant(TDateTime{static_cast<double>(value)}));
      return;
    case TypeClass::Binary:
      throw EConvertError("Field '" + def_->name + "' cannot be set from a number");
  }
}

void Field::SetAsFloat(double value) {
  owner_->CheckWritable(*this);
  switch (ClassOf(def_->type)) {
    case TypeClass::Text:
      SetAsString(FloatToStr(value));
      return;
    case TypeClass::Number:
      if (def_->type == FieldType::Integer || def_->type == FieldType::Identity) {
        // A float stored in an integer column is rounded half to even, so 2.5 stores 2.
        owner_->StoreValue(index_, Variant(RoundToInt64(value)));
      } else {
        owner_->StoreValue(index_, Variant(NormalizeNumber(def_->type, value)));
      }
      return;
    case TypeClass::DateTime:
      owner_->StoreValue(index_, Variant(TDateTime{value}));
      return;
    case TypeClass::Binary:
      throw EConvertError("Field '" + def_->name + "' cannot be set from a number");
  }
}

void Field::SetAsDateTime(TDateTime value) {
  owner_->CheckWritable(*this);
  switch (ClassOf(def_->type)) {
    case TypeClass::Text:
      SetAsString(DateTimeToStr(value));
      return;
    case TypeClass::Number:
      // A date-time in a number column is stored as its day count, through SetAsFloat's rounding
      // and normalizing.
      SetAsFloat(value.value);
      return;
    case TypeClass::DateTime:
      owner_->StoreValue(index_, Variant(value));
      return;
    case TypeClass::Binary:
      throw EConvertError("Field '" + def_->name + "' cannot be set from a date");
  }
}

void Field::SetValue(const Variant& value) {
  // Dispatches on the value's kind to the matching setter, so each kind gets that setter's
  // conversion and checks.
  if (value.IsNull()) {
    Clear();
  } else if (value.IsInt()) {
    SetAsInteger(value.Int());
  } else if (value.IsDouble()) {
    SetAsFloat(value.Double());
  } else if (value.IsText()) {
    SetAsString(value.Text());
  } else if (value.IsDateTime()) {
    SetAsDateTime(value.DateTime());
  } else {
    // Bytes are checked here because StoreValue does not check.
    owner_->CheckWritable(*this);
    if (ClassOf(def_->type) == TypeClass::Binary) {
      owner_->StoreValue(index_, value);
    } else {
      // Bytes stored in a non-binary column go through their text form, and so through that
      // column's parsing.
      SetAsString(U(value.Blob().data));
    }
  }
}

void Field::Clear() {
  owner_->CheckWritable(*this);
  owner_->StoreValue(index_, Variant());
}

// ---------------------------------------------------------------------------------------
// Query

Query::Query(std::string name, Connection& connection, std::string design_sql,
             std::vector<ColumnDef> declared)
    : name_(std::move(name)),
      connection_(&connection),
      sql_(std::move(design_sql)),
      own_declared_(std::move(declared)),
      declared_(&own_declared_) {
  // Each query registers with its connection, so the connection can close it, release its memory
  // and clear its pointer when the connection is destroyed.
  connection_->Attach(this);
  BuildDeclaredFields();
}

Query::Query(std::string name, Connection& connection, std::string design_sql,
             const std::vector<ColumnDef>* declared)
    : name_(std::move(name)),
      connection_(&connection),
      sql_(std::move(design_sql)),
      declared_(declared) {
  // This form reads a declared list owned elsewhere; that list must outlive the query, because the
  // fields point into it.
  connection_->Attach(this);
  BuildDeclaredFields();
}

Query::~Query() {
  Close();
  // A connection destroyed first has already cleared connection_.
  if (connection_ != nullptr) connection_->Detach(this);
}

void Query::BuildDeclaredFields() {
  fields_.clear();
  FieldsChanged();
  // Each field points at its declared column and holds its position; result_index_ maps that
  // position to a result column once a statement runs.
  for (size_t i = 0; i < declared_->size(); ++i) {
    fields_.push_back(
        std::unique_ptr<Field>(new Field(this, &(*declared_)[i], static_cast<int>(i))));
  }
}

void Query::Fail(const std::string& message) const { throw EDatabaseError(name_ + ": " + message); }

void Query::SetSQL(std::string sql) {
  Close();
  // A changed statement drops the cached table name. RunStatement compares the parsed form against
  // sql_ at each run.
  if (sql != sql_) table_name_known_ = false;
  sql_ = std::move(sql);
}

void Query::SetParam(const std::string& name, const Variant& value) {
  // Names match as SameName compares them, and setting an existing name replaces its value, so
  // each name is held once.
  for (auto& [n, v] : params_) {
    if (SameName(n, name)) {
      v = value;
      return;
    }
  }
  params_.emplace_back(name, value);
}

std::unique_ptr<Cursor> Query::RunStatement() {
  if (connection_ == nullptr) Fail("The connection no longer exists");
  Backend& backend = connection_->GetBackend();
  const SqlDialect& dialect = backend.dialect();
  // The statement is parsed for markers and adapted to the dialect only when the text or the
  // dialect changed since the last run. run_valid_ is cleared first, so a failure in parsing or
  // adapting leaves no half-updated cache.
  if (!run_valid_ || run_dialect_ != &dialect || run_source_ != sql_) {
    run_valid_ = false;
    run_statement_ = ParseParameters(sql_);
    run_statement_.sql = dialect.Adapt(run_statement_.sql);
    run_source_ = sql_;
    run_dialect_ = &dialect;
    run_valid_ = true;
  }
  const ParsedStatement& parsed = run_statement_;
  std::vector<Variant> values;
  values.reserve(parsed.names.size());
  // Values are bound in marker order, and a marker with no parameter set binds null. Example:
  // names a, b, a with only a set bind a, null, a.
  for (const std::string& name : parsed.names) {
    const auto it = std::find_if(params_.begin(), params_.end(),
                                 [&](const auto& p) { return SameName(p.first, name); });
    values.push_back(it != params_.end() ? it->second : Variant());
  }
  return backend.OpenCursor(parsed.sql, values);
}

// Matches the fields to the cursor's columns (declared fields by name; without a declared
// list the fields are the columns) and reads from it from now on.
void Query::Attach(std::unique_ptr<Cursor> cursor) {
  const std::vector<ResultColumn>& columns = cursor->Columns();
  const uint64_t version = cursor->ColumnsVersion();
  // Two cursors with the same nonzero version have equal columns, so the previous match applies
  // without comparing them.
  const bool same_description = version != 0 && version == attached_version_;
  // A previous match is reused when the columns are the same. ReleaseMemory empties
  // matched_index_, which forces a fresh match by name.
  if (!declared_->empty() && !matched_index_.empty() &&
      (same_description || SameColumns(columns, matched_columns_))) {
    // The match depends only on the declared columns (fixed) and these. Closing keeps the
    // last match, so the same description finds it in place.
    if (!same_description || result_index_.empty()) {
      // With the same description and an index already in place, that index already holds this
      // match.
      result_index_ = matched_index_;
      type_known_ = matched_known_;
    }
  } else if (!declared_->empty()) {
    std::vector<int> index;
    std::vector<bool> known;
    // The result's columns by folded name, the first of a name winning as a search would.
    std::unordered_map<std::string, size_t> by_name;
    by_name.reserve(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) by_name.emplace(FoldedName(columns[c].name), c);
    for (const ColumnDef& def : *declared_) {
      const auto found = by_name.find(FoldedName(def.name));
      const auto it = found == by_name.end()
                          ? columns.end()
                          : columns.begin() + static_cast<std::ptrdiff_t>(found->second);
      // A declared field missing from the result fails the opening before anything is replaced,
      // and attached_version_ keeps its old value.
      if (it == columns.end()) Fail("Field '" + def.name + "' not found");
      // Only a column of known type is checked, and only by class: a declared Money field matches
      // an integer column, while a Text field does not.
      if (it->type_known && ClassOf(it->type) != ClassOf(def.type)) {
        Fail("Type mismatch for field '" + def.name + "', expecting: " + FieldTypeName(def.type) +
             " actual: " + FieldTypeName(it->type));
      }
      index.push_back(static_cast<int>(it - columns.begin()));
      known.push_back(it->type_known);
    }
    std::vector<int> sorted = index;
    std::sort(sorted.begin(), sorted.end());
    // False when two declared fields read one result column; DecodeCursorRow then copies with
    // Read, since Take is only for a column not read again on the row.
    matched_distinct_ = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    matched_columns_ = columns;
    matched_index_ = index;
    matched_known_ = known;
    result_index_ = std::move(index);
    type_known_ = std::move(known);
  } else {
    // Without a declared list, columns equal in name, type and size to the current fields keep
    // those fields, so Field pointers held by callers stay valid across openings.
    const bool same = same_description ||
                      std::equal(columns.begin(), columns.end(), result_defs_.begin(),
                                 result_defs_.end(), [](const ResultColumn& c, const ColumnDef& d) {
                                   return c.name == d.name && c.type == d.type && c.size == d.size;
                                 });
    if (!same) {  // fields point into result_defs_: built anew only when the columns differ
      fields_.clear();
      FieldsChanged();
      result_defs_.clear();
      result_defs_.reserve(columns.size());  // no reallocation under the fields
      for (size_t c = 0; c < columns.size(); ++c) {
        ColumnDef def;
        def.name = columns[c].name;
        def.type = columns[c].type;
        def.size = columns[c].size;
        result_defs_.push_back(std::move(def));
        fields_.push_back(
            std::unique_ptr<Field>(new Field(this, &result_defs_.back(), static_cast<int>(c))));
      }
    }
    result_index_.clear();
    type_known_.clear();
    // Field c reads column c.
    for (size_t c = 0; c < columns.size(); ++c) {
      result_index_.push_back(static_cast<int>(c));
      type_known_.push_back(columns[c].type_known);
    }
  }
  // Only now: a description that failed to match is matched again next time.
  attached_version_ = version;
  // Rows and base_ restart with the new cursor; nothing from an earlier reading is kept.
  rows_.clear();
  base_ = 0;
  cursor_row_pending_ = false;
  cursor_ = std::move(cursor);
}

void Query::Open() {
  // Opening an open query does nothing and does not run the statement again.
  if (Active()) return;
  Attach(RunStatement());
  current_ = 0;
  edit_buffer_.clear();
  modified_.clear();
  state_ = DataSetState::Browse;
  // Whether there is a row is known when it is first asked: a backend may not have read
  // from the statement yet, and a caller that only counts the rows never needs to.
  eof_pending_ = true;
}

void Query::OpenByKeys(std::string key, std::vector<int64_t> keys, size_t current) {
  if (Active()) return;
  // Only the keys are kept now; ReadKeyedRows runs the select the first time a row, a field or a
  // state check needs it. current is the position, among the keys, of the row to stand on.
  keyed_ = std::make_unique<KeyedRows>(KeyedRows{std::move(key), std::move(keys), current});
  cursor_.reset();
  cursor_row_pending_ = false;
  rows_.clear();
  base_ = 0;
  current_ = 0;
  edit_buffer_.clear();
  modified_.clear();
  state_ = DataSetState::Browse;
  // These values hold only until the rows are read; Eof's CheckActive reads them first, and
  // AttachKeyedRows then sets eof_.
  eof_ = true;
  eof_pending_ = false;
}

void Query::ReadKeyedRows() const {
  if (!keyed_) return;
  // keyed_ is moved out before reading, so calls made during the read (FindField, CheckActive)
  // find nothing pending and do not recurse; a failed read is not retried.
  const std::unique_ptr<KeyedRows> keyed = std::move(keyed_);
  // Reading rows that were placed but not read yet: the object itself is not const.
  auto* self = const_cast<Query*>(this);
  try {
    self->AttachKeyedRows(*keyed);
  } catch (...) {
    // On failure the query is closed rather than left active without rows.
    self->Close();
    throw;
  }
}

void Query::AttachKeyedRows(const KeyedRows& keyed) {
  const std::string& table = TableName();
  if (table.empty()) Fail("The statement names no table to read the rows from");
  Backend& backend = connection_->GetBackend();
  // The key as the field reading it is named, as a posted edit names its columns.
  const Field* key_field = FindField(keyed.key);
  // When a field reads the key, the column is named as that field spells it, matching the column
  // names a posted edit uses.
  const std::string& key = key_field != nullptr ? key_field->FieldName() : keyed.key;
  const std::string select = "SELECT * FROM " + QuoteTableName(table) + " WHERE ";
  // A bounded number of markers per statement: SQL Server takes some 2,000 at most.
  constexpr size_t kKeysPerStatement = 500;
  ResultSet read;
  // With no keys, a select that matches nothing still supplies the columns, so the fields can be
  // matched.
  if (keyed.keys.empty()) read = backend.Select(select + "1 = 0", {});
  // Example: 1,200 keys run three selects of 500, 500 and 200 markers; the first supplies the
  // columns, and all rows are appended in arrival order.
  for (size_t at = 0; at < keyed.keys.size(); at += kKeysPerStatement) {
    const size_t end = std::min(keyed.keys.size(), at + kKeysPerStatement);
    std::string sql = select + QuoteIdentifier(key) + " IN (";
    std::vector<Variant> values;
    values.reserve(end - at);
    for (size_t k = at; k < end; ++k) {
      sql += k == at ? "?" : ", ?";
      values.emplace_back(keyed.keys[k]);
    }
    sql += ")";
    ResultSet part = backend.Select(sql, values);
    if (at == 0) read.columns = std::move(part.columns);
    for (std::vector<Variant>& row : part.rows) read.rows.push_back(std::move(row));
  }
  const auto column =
      std::find_if(read.columns.begin(), read.columns.end(),
                   [&](const ResultColumn& c) { return SameName(c.name, keyed.key); });
  if (column == read.columns.end()) Fail("Field '" + keyed.key + "' not found");
  const auto c = static_cast<size_t>(column - read.columns.begin());
  // Each key value maps to the first row holding it. An integral double key counts as that
  // integer; other kinds are ignored.
  std::unordered_map<int64_t, size_t> by_key;
  for (size_t r = 0; r < read.rows.size(); ++r) {
    const Variant& cell = read.rows[r][c];
    if (cell.IsInt()) by_key.emplace(cell.Int(), r);
    if (cell.IsDouble() && std::trunc(cell.Double()) == cell.Double()) {
      by_key.emplace(static_cast<int64_t>(cell.Double()), r);
    }
  }
  ResultSet ordered;
  ordered.columns = std::move(read.columns);
  size_t current = 0;
  // Rows are put in the order of the keys, skipping keys with no row, and current counts the found
  // keys before keyed.current. Example: keys 7, 3, 9 with current 2 and no row for 3 give rows for
  // 7 and 9, and current 1.
  for (size_t k = 0; k < keyed.keys.size(); ++k) {
    const auto found = by_key.find(keyed.keys[k]);
    if (found == by_key.end()) continue;
    if (k < keyed.current) ++current;
    // A key listed twice gives its row twice.
    ordered.rows.push_back(read.rows[found->second]);
  }
  // The ordered rows are attached as a cursor, so keyed queries and statement-opened queries read
  // rows the same way.
  Attach(CursorOver(std::move(ordered)));
  current_ = static_cast<int>(current);
  // A current past the last found row leaves eof_ set.
  eof_ = !HaveRow(current);
  eof_pending_ = false;
}

void Query::Close() {
  // Pending keyed rows are dropped even on a query that is already inactive.
  keyed_.reset();
  if (state_ == DataSetState::Inactive) return;
  state_ = DataSetState::Inactive;
  // Forward-only reading lasts for one opening: whoever opens the query object next
  // (another routine of the session, say) gets a query object it can go back in.
  unidirectional_ = false;
  cursor_.reset();
  cursor_row_pending_ = false;
  rows_.clear();
  base_ = 0;
  edit_buffer_.clear();
  modified_.clear();
  current_ = 0;
  eof_ = true;
  eof_pending_ = false;
  insert_position_ = -1;
  // Fields built from a result go with it. Declared fields stay and read as null while the query
  // is closed.
  if (declared_->empty()) {
    fields_.clear();
    FieldsChanged();
    result_defs_.clear();
    attached_version_ = 0;  // the fields are gone: the next opening builds them
  }
}

void Query::SetUnidirectional(bool on) {
  // Pending keyed rows are read first, so rows already passed can be forgotten at once.
  ReadKeyedRows();
  unidirectional_ = on;
  if (Active()) ForgetPassed();
}

// Counts every row read so far: the forgotten ones in base_, the ones kept, and the cursor's
// current row not yet decoded.
size_t Query::RowsRead() const { return base_ + rows_.size() + (cursor_row_pending_ ? 1 : 0); }

bool Query::Advance() const {
  bool on_row = false;
  try {
    on_row = cursor_->Next();
  } catch (const std::exception&) {
    cursor_.reset();  // the rows read so far stay
    cursor_row_pending_ = false;
    throw;
  }
  // At the end the cursor is dropped at once; a null cursor_ means no more rows will be read.
  if (!on_row) cursor_.reset();
  cursor_row_pending_ = on_row;
  return on_row;
}

bool Query::HaveRow(size_t row) const {
  // Reads rows until the asked one exists; false when the cursor ends first. Example: with 2 rows
  // kept and none pending, HaveRow(3) advances twice, decoding the first new row before moving on;
  // the second stays pending on the cursor.
  while (row >= RowsRead()) {
    if (!cursor_) return false;
    if (cursor_row_pending_) DecodeCursorRow();  // the cursor is about to leave it
    if (!Advance()) return false;
  }
  return true;
}

namespace {

// A row's values in one buffer: their count, then each value's kind (its index in Variant's
// alternatives: null, integer, real, text, date and time, bytes) and what it holds, the
// length of a text or bytes first.
enum class PackedKind : char {
  kPackedNull,
  kPackedInteger,
  kPackedReal,
  kPackedText,
  kPackedDateTime,
  kPackedBytes
};

template <class T>
void PutRaw(std::string& out, const T& value) {
  // Values are copied in the machine's own byte order and read back by UnpackRow.
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
T GetRaw(const char*& in) {
  // memcpy reads a value at any alignment, which matters because values follow one-byte kind tags.
  T value;
  std::memcpy(&value, in, sizeof value);
  in += sizeof value;
  return value;
}

// Example: the row (5, null) packs to 4 bytes of count, a tag and 8 bytes for 5, and a tag for
// null: 14 bytes in all.
std::string PackRow(const std::vector<Variant>& values) {
  std::string out;
  PutRaw(out, static_cast<uint32_t>(values.size()));
  for (const Variant& v : values) {
    if (v.IsInt()) {
      out.push_back(static_cast<char>(PackedKind::kPackedInteger));
      PutRaw(out, v.Int());
    } else if (v.IsDouble()) {
      out.push_back(static_cast<char>(PackedKind::kPackedReal));
      PutRaw(out, v.Double());
    } else if (v.IsText()) {
      out.push_back(static_cast<char>(PackedKind::kPackedText));
      PutRaw(out, static_cast<uint32_t>(v.Text().size()));
      // Text is stored as its UTF-16 units, so the length counts units, not bytes.
      out.append(reinterpret_cast<const char*>(v.Text().data()),
                 v.Text().size() * sizeof(char16_t));
    } else if (v.IsDateTime()) {
      out.push_back(static_cast<char>(PackedKind::kPackedDateTime));
      PutRaw(out, v.DateTime().value);
    } else if (v.IsBytes()) {
      out.push_back(static_cast<char>(PackedKind::kPackedBytes));
      PutRaw(out, static_cast<uint32_t>(v.Blob().data.size()));
      out.append(v.Blob().data);
    } else {
      out.push_back(static_cast<char>(PackedKind::kPackedNull));
    }
  }
  // Spare capacity is trimmed, since the buffer stays until the row is next read.
  out.shrink_to_fit();
  return out;
}

Variant UnpackText(const char* in, uint32_t length) {
  // The text is sized first and filled by memcpy, so the unaligned input is never read as
  // char16_t.
  UString text(length, u'\0');
  if (length > 0) std::memcpy(text.data(), in, length * sizeof(char16_t));
  return Variant(std::move(text));
}

std::vector<Variant> UnpackRow(const std::string& packed) {
  const char* in = packed.data();
  const auto count = GetRaw<uint32_t>(in);
  std::vector<Variant> values;
  values.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // No bounds are checked; the buffer is one that PackRow made.
    switch (static_cast<PackedKind>(*in++)) {
      case PackedKind::kPackedInteger:
        values.emplace_back(GetRaw<int64_t>(in));
        break;
      case PackedKind::kPackedReal:
        values.emplace_back(GetRaw<double>(in));
        break;
      case PackedKind::kPackedText: {
        const auto length = GetRaw<uint32_t>(in);
        values.push_back(UnpackText(in, length));
        in += length * sizeof(char16_t);
        break;
      }
      case PackedKind::kPackedDateTime:
        values.emplace_back(TDateTime{GetRaw<double>(in)});
        break;
      case PackedKind::kPackedBytes: {
        const auto length = GetRaw<uint32_t>(in);
        values.emplace_back(Bytes{std::string(in, length)});
        in += length;
        break;
      }
      case PackedKind::kPackedNull:
        values.emplace_back();
        break;
    }
  }
  return values;
}

}  // namespace

std::vector<Variant>& Query::RowAt(size_t row) const {
  // The cursor's pending row is decoded into rows_ before it can be indexed.
  if (cursor_row_pending_ && row == base_ + rows_.size()) DecodeCursorRow();
  Row& at = rows_[row - base_];
  // A packed row is unpacked on first access and its buffer freed; swapping with an empty string
  // also gives up the capacity.
  if (!at.packed.empty()) {
    at.values = UnpackRow(at.packed);
    std::string().swap(at.packed);
  }
  return at.values;
}

void Query::ReleaseMemory() {
  // Rows already packed are skipped; every other row is packed and its vector freed along with its
  // capacity.
  for (Row& row : rows_) {
    if (!row.packed.empty()) continue;
    row.packed = PackRow(row.values);
    std::vector<Variant>().swap(row.values);
  }
  // The field index and the last match are rebuilt when next needed: FindField folds the names
  // again, and Attach matches by name.
  std::unordered_map<std::string, int>().swap(field_index_);
  // Without the last match the next opening matches the declared columns by name again.
  std::vector<ResultColumn>().swap(matched_columns_);
  std::vector<int>().swap(matched_index_);
  std::vector<bool>().swap(matched_known_);
}

void Query::DecodeCursorRow() const {
  std::vector<Variant> row;
  row.reserve(fields_.size());
  const bool declared = !declared_->empty();
  // Without a declared list every field reads its own column.
  const bool distinct = !declared || matched_distinct_;
  for (size_t f = 0; f < fields_.size(); ++f) {
    // Take moves a value out of the cursor when each column is read by only one field; otherwise
    // Read copies it.
    Variant v = distinct ? cursor_->Take(result_index_[f]) : cursor_->Read(result_index_[f]);
    // Only declared fields are coerced to their types; without a declared list the cursor's values
    // stand as read.
    row.push_back(declared ? CoerceToType(std::move(v), fields_[f]->DataType()) : std::move(v));
  }
  rows_.push_back(Row{std::move(row), {}});
  cursor_row_pending_ = false;
}

// Reads every remaining row into rows_. The loop ends when Advance drops the cursor, at the end or
// on an error, which Advance then raises.
void Query::FetchAll() const {
  while (cursor_) {
    if (cursor_row_pending_) DecodeCursorRow();
    Advance();
  }
}

void Query::ForgetPassed() {
  const auto current = static_cast<size_t>(current_);
  // Forgets rows only while forward-only: rows before the current one are erased and counted in
  // base_. Example: base_ 0, five rows kept, current 3: three rows go and base_ becomes 3.
  if (!unidirectional_ || current <= base_) return;
  // min keeps the erase inside rows_ when the current row is still pending on the cursor.
  const size_t passed = std::min(current - base_, rows_.size());
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(passed));
  base_ += passed;
}

void Query::CheckActive() const {
  if (state_ == DataSetState::Inactive) Fail("Cannot perform this operation on a closed dataset");
  // Every operation that checks for an active query also reads pending keyed rows first.
  ReadKeyedRows();
}

void Query::CheckBrowseMode() {
  CheckActive();
  // Moving while editing posts the changes first; a failed post raises, and the move does not
  // happen.
  if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) Post();
}

void Query::CheckBidirectional() const {
  // Rows forgotten while unidirectional stay so until First reads the statement again.
  if (unidirectional_ || base_ > 0) Fail("Operation not allowed on a unidirectional dataset");
}

void Query::First() {
  CheckBrowseMode();
  if (base_ > 0) {
    // Unidirectional, and the first row is gone: read the statement again.
    cursor_.reset();
    cursor_row_pending_ = false;
    Attach(RunStatement());
  }
  current_ = 0;
  eof_ = !HaveRow(0);
  eof_pending_ = false;
}

void Query::Next() {
  CheckBrowseMode();
  // The next row is read only if needed. At the end, current_ stays on the last row and only eof_
  // is set.
  if (HaveRow(static_cast<size_t>(current_) + 1)) {
    ++current_;
    eof_ = false;
    eof_pending_ = false;
    ForgetPassed();
  } else {
    eof_ = true;
    eof_pending_ = false;
  }
}

bool Query::PeekValue(int index, CellView& out) const {
  ReadKeyedRows();
  // Answers only while browsing forward-only with the current row pending undecoded on the cursor;
  // elsewhere the value is in rows_ and Value serves it.
  if (state_ != DataSetState::Browse || !unidirectional_ || !cursor_row_pending_ ||
      static_cast<size_t>(current_) + 1 != RowsRead()) {
    return false;
  }
  const auto f = static_cast<size_t>(index);
  const int c = result_index_[f];
  // A cursor that holds its row only as values answers false.
  if (!cursor_->View(c, out)) return false;
  // The value DecodeCursorRow would make: the cursor's (ReadValue), then the declared
  // field's type; only a value both leave as it is is answered.
  const ResultColumn& column = cursor_->Columns()[static_cast<size_t>(c)];
  const bool known = column.type_known;
  const FieldType type = column.type;
  const bool declared = !declared_->empty();
  const FieldType field_type = fields_[f]->DataType();
  const auto whole = [](FieldType t) {
    return t == FieldType::Integer || t == FieldType::Identity;
  };
  const auto real = [&whole](FieldType t) { return IsNumericType(t) && !whole(t); };
  switch (out.kind) {
    case CellView::Kind::kNull:
      return true;
    case CellView::Kind::kInteger:
      // An integer is answered only when the column type, if known, and the declared type are both
      // whole-number types, so coercion would leave it an integer.
      return (!known || whole(type)) && (!declared || whole(field_type));
    case CellView::Kind::kReal:
      // A real is answered only when both types are non-whole numbers, so coercion would leave it
      // a double.
      return (!known || real(type)) && (!declared || real(field_type));
    case CellView::Kind::kText:
      if (!known || IsTextType(type)) return !declared || IsTextType(field_type);
      // Text in a date-time column is parsed as coercion would parse it and answered as kDateTime;
      // text that does not parse answers false.
      if (type == FieldType::DateTime && (!declared || field_type == FieldType::DateTime)) {
        const std::optional<TDateTime> at = ParseSqliteDateTime(out.bytes);
        if (!at) return false;
        out.kind = CellView::Kind::kDateTime;
        out.real = at->value;
        return true;
      }
      return false;
    case CellView::Kind::kBlob:
      return (!known || type == FieldType::Binary) &&
             (!declared || field_type == FieldType::Binary);
    case CellView::Kind::kDateTime:
      // A kDateTime coming from the cursor itself is not answered.
      break;
  }
  return false;
}

void Query::NextForgetting() {
  CheckBrowseMode();
  const auto current = static_cast<size_t>(current_);
  // The shortcut applies only when nothing of the current row has been decoded: forward-only, the
  // row pending on the cursor, no rows kept, and current at base_. Otherwise an ordinary Next
  // runs.
  if (!unidirectional_ || !cursor_row_pending_ || !rows_.empty() || base_ != current) {
    Next();
    return;
  }
  // The row left is passed over undecoded; should no row follow it, it stays the current
  // one as a row of nulls.
  cursor_row_pending_ = false;
  // base_ counts the skipped row as forgotten, so RowsRead stays right while the cursor moves on.
  ++base_;
  // Undoes the skip and puts a row of nulls in its place, so current_ still names a row.
  const auto keep_nulls = [this] {
    --base_;
    rows_.push_back(Row{std::vector<Variant>(fields_.size()), {}});
  };
  bool more = false;
  try {
    more = HaveRow(current + 1);
  } catch (...) {
    keep_nulls();
    throw;
  }
  if (more) {
    ++current_;
    eof_ = false;
    ForgetPassed();
  } else {
    keep_nulls();
    eof_ = true;
  }
  eof_pending_ = false;
}

bool Query::Eof() const {
  CheckActive();
  // Whether there is a first row is found on the first ask, by reading it.
  if (eof_pending_) {
    eof_ = !HaveRow(0);
    eof_pending_ = false;
  }
  return eof_;
}

bool Query::IsEmpty() const {
  CheckActive();
  // A query inserting into an empty result does not count as empty.
  return !HaveRow(0) && state_ != DataSetState::Insert;
}

int Query::RecordCount() const {
  CheckActive();
  int64_t count = static_cast<int64_t>(RowsRead());
  // The cursor counts the rows not yet read without moving. Forgotten rows count too, through
  // RowsRead's base_.
  if (cursor_) count += cursor_->CountRest();
  return static_cast<int>(count);
}

bool Query::Locate(std::string_view field_name, const Variant& value) {
  CheckBrowseMode();
  // The search starts from the first row, so every row must still be held.
  CheckBidirectional();
  const Field& field = FieldByName(field_name);
  const auto f = static_cast<size_t>(field.index_);
  const FieldType type = field.DataType();

  auto matches = [&](const Variant& cell) -> bool {
    // Null matches only null.
    if (value.IsNull() || cell.IsNull()) return value.IsNull() && cell.IsNull();
    switch (ClassOf(type)) {
      case TypeClass::Number: {
        std::optional<double> wanted;
        if (value.IsInt()) wanted = static_cast<double>(value.Int());
        if (value.IsDouble()) wanted = value.Double();
        // Text looked for in a number column is parsed in regional form; the cell is read in
        // database form.
        if (value.IsText()) wanted = TryStrToFloat(value.Text());
        const auto have = CellNumber(cell);
        return wanted && have && *wanted == *have;
      }
      case TypeClass::Text: {
        if (!cell.IsText()) return false;
        // Text compares exactly, case included; a number looked for is first turned into its
        // regional text.
        if (value.IsText()) return cell.Text() == value.Text();
        if (value.IsInt()) return cell.Text() == IntToStr(value.Int());
        if (value.IsDouble()) return cell.Text() == FloatToStr(value.Double());
        return false;
      }
      case TypeClass::DateTime: {
        if (!cell.IsDateTime()) return false;
        std::optional<TDateTime> wanted;
        if (value.IsDateTime()) wanted = value.DateTime();
        if (value.IsText()) wanted = ParseRegionalDateTime(value.Text());
        if (value.IsDouble()) wanted = TDateTime{value.Double()};
        // Date-times compare to the millisecond.
        return wanted && Milliseconds(*wanted) == Milliseconds(cell.DateTime());
      }
      case TypeClass::Binary:
        // Binary cells compare as whole values.
        return cell == value;
    }
    return false;
  };

  // Rows are read as the search goes, so reading stops at the first match.
  for (size_t r = 0; HaveRow(r); ++r) {
    if (matches(RowAt(r)[f])) {
      current_ = static_cast<int>(r);
      eof_ = false;
      eof_pending_ = false;
      return true;
    }
  }
  return false;
}

void Query::StartInsert(bool append) {
  CheckBrowseMode();
  CheckBidirectional();
  // Appending reads every row first, so the new row goes after the last one.
  if (append) FetchAll();
  // Example: with 10 rows in all, Append inserts at 10 and Insert at current_; with no rows, both
  // insert at 0.
  insert_position_ = append || !HaveRow(0) ? static_cast<int>(RowsRead()) : current_;
  // The insert buffer starts all null, with no field marked modified.
  edit_buffer_.assign(fields_.size(), Variant());
  modified_.assign(fields_.size(), false);
  state_ = DataSetState::Insert;
}

void Query::Append() { StartInsert(true); }

void Query::Insert() { StartInsert(false); }

void Query::Edit() {
  CheckActive();
  if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
  CheckBidirectional();
  // Editing an empty result starts an insert instead.
  if (!HaveRow(0)) {
    StartInsert(false);
    return;
  }
  // The buffer starts as a copy of the current row, which PostEdit later compares against.
  edit_buffer_ = RowAt(static_cast<size_t>(current_));
  modified_.assign(fields_.size(), false);
  state_ = DataSetState::Edit;
}

void Query::Post() {
  CheckActive();
  if (state_ == DataSetState::Insert) {
    PostInsert();
  } else if (state_ == DataSetState::Edit) {
    PostEdit();
  } else {
    Fail("Dataset not in edit or insert mode");
  }
}

void Query::Cancel() {
  if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
  edit_buffer_.clear();
  modified_.clear();
  // The current row is left as it was, since nothing was sent.
  insert_position_ = -1;
  state_ = DataSetState::Browse;
}

Field* Query::IdentityField() {
  for (auto& f : fields_) {
    // The first identity field wins.
    if (f->DataType() == FieldType::Identity) return f.get();
  }
  return nullptr;
}

void Query::PostInsert() {
  const std::string table = TableName();
  if (table.empty()) Fail("The statement names no table to store the row in");
  std::string columns, markers;
  std::vector<Variant> values;
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Only fields set since the insert began are sent, never the identity, which the server
    // assigns.
    if (!modified_[i] || fields_[i]->DataType() == FieldType::Identity) continue;
    if (!values.empty()) {
      columns += ", ";
      markers += ", ";
    }
    columns += QuoteIdentifier(fields_[i]->FieldName());
    markers += "?";
    values.push_back(edit_buffer_[i]);
  }
  std::string sql = "INSERT INTO " + QuoteTableName(table);
  // With nothing set, DEFAULT VALUES lets the table fill every column.
  sql += values.empty() ? " DEFAULT VALUES" : " (" + columns + ") VALUES (" + markers + ")";

  const int64_t id = connection_->GetBackend().ExecuteInsert(sql, values);
  if (Field* identity = IdentityField()) {
    // The new row holds the identity value the backend returned, 0 when the table has none.
    edit_buffer_[static_cast<size_t>(identity->index_)] = Variant(id);
  }
  // StartInsert checked that no rows were forgotten, so the position indexes rows_ directly; it is
  // clamped to rows_' end.
  const auto pos = std::min(static_cast<size_t>(std::max(insert_position_, 0)), rows_.size());
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(pos), Row{std::move(edit_buffer_), {}});
  current_ = static_cast<int>(pos);
  eof_ = false;
  eof_pending_ = false;
  edit_buffer_.clear();
  modified_.clear();
  insert_position_ = -1;
  state_ = DataSetState::Browse;
}

void Query::PostEdit() {
  const std::vector<Variant>& original = RowAt(static_cast<size_t>(current_));
  std::string set;
  std::vector<Variant> values;
  for (size_t i = 0; i < fields_.size(); ++i) {
    // A field set back to the value it was read with sends nothing.
    if (!modified_[i] || edit_buffer_[i] == original[i]) continue;
    if (!set.empty()) set += ", ";
    set += QuoteIdentifier(fields_[i]->FieldName()) + " = ?";
    values.push_back(edit_buffer_[i]);
  }
  if (values.empty()) {
    Cancel();  // nothing changed: nothing to send
    return;
  }
  const std::string table = TableName();
  if (table.empty()) Fail("The statement names no table to store the row in");
  // Other query objects opened by keys on this table read their rows before the update runs.
  connection_->ReadKeyedRowsOf(table, this);
  Backend& backend = connection_->GetBackend();

  std::string where;
  where.reserve(fields_.size() * 24);
  // WHERE values are appended after the SET values, in the same order as the markers in the
  // statement.
  auto add_condition = [&](size_t i) {
    const std::string column = QuoteIdentifier(fields_[i]->FieldName());
    if (!where.empty()) where += " AND ";
    const Variant& read = original[i];
    if (read.IsNull()) {
      where.append(column).append(" IS NULL");
    } else {
      // The dialect writes the comparison and adds its value to values.
      backend.dialect().AppendEquals(where, values, column, read);
    }
  };

  // In WhereKey mode with an identity field, the row is found by that column alone. Otherwise it
  // is found by every comparable column of known type, with the values as read.
  Field* identity = GetUpdateMode() == UpdateMode::WhereKey ? IdentityField() : nullptr;
  if (identity != nullptr) {
    add_condition(static_cast<size_t>(identity->index_));
  } else {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (IsComparable(fields_[i]->DataType()) && type_known_[i]) add_condition(i);
    }
  }
  // Example: a result of only long-text columns and no identity gives no condition, and the update
  // fails.
  if (where.empty()) Fail("No column can identify the row to update");

  const std::string sql = "UPDATE " + QuoteTableName(table) + " SET " + set + " WHERE " + where;
  const int64_t changed = backend.Execute(sql, values);
  // No row matched the values as read.
  if (changed == 0) {
    // The row stays in edit mode with its changes until Cancel or Close.
    if (identity != nullptr) {
      throw EUpdateCountError(
          "Row cannot be located for updating. Some values may have been changed since it was "
          "last read.");
    }
    throw EUpdateCountError("Update command updated [0] instead of [1] record.");
  }
  // The edit buffer becomes the current row.
  RowAt(static_cast<size_t>(current_)) = std::move(edit_buffer_);
  edit_buffer_.clear();
  modified_.clear();
  state_ = DataSetState::Browse;
}

Field* Query::FindField(std::string_view name) {
  // Without a declared list the fields are those of the rows read.
  if (declared_->empty()) ReadKeyedRows();
  if (fields_.empty()) return nullptr;
  // The folded-name index is built on the first lookup; of fields sharing a folded name, the first
  // wins.
  if (field_index_.empty()) {
    field_index_.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      field_index_.emplace(FoldedName(fields_[i]->FieldName()), static_cast<int>(i));
    }
  }
  const auto found = field_index_.find(FoldedName(name));
  return found == field_index_.end() ? nullptr : fields_[static_cast<size_t>(found->second)].get();
}

Field& Query::FieldByName(std::string_view name) {
  Field* f = FindField(name);
  if (f == nullptr) Fail("Field '" + std::string(name) + "' not found");
  return *f;
}

const std::string& Query::TableName() const {
  if (!table_name_known_) {
    // The table name is taken from the statement text once and kept until SetSQL changes the text.
    table_name_ = TableNameOf(sql_);
    table_name_known_ = true;
  }
  return table_name_;
}

const Variant& Query::CellValue(int index) const {
  const auto i = static_cast<size_t>(index);
  switch (state_) {
    case DataSetState::Inactive:
      return kNull;  // a declared field of a closed query object reads as null
    case DataSetState::Edit:
    case DataSetState::Insert:
      return edit_buffer_[i];
    case DataSetState::Browse:
      break;
  }
  ReadKeyedRows();
  // A current row past the end reads as null.
  if (!HaveRow(static_cast<size_t>(current_))) return kNull;
  return RowAt(static_cast<size_t>(current_))[i];
}

void Query::CheckWritable(const Field& field) const {
  CheckActive();
  // The identity check comes before the state check, so an identity field reports that it cannot
  // be modified in any state.
  if (field.DataType() == FieldType::Identity) {
    Fail("Field '" + field.FieldName() + "' cannot be modified");
  }
  if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) {
    Fail("Dataset not in edit or insert mode");
  }
}

void Query::StoreValue(int index, Variant value) {
  const auto i = static_cast<size_t>(index);
  edit_buffer_[i] = std::move(value);
  // Marks the field so that Post sends it; PostEdit still skips a value equal to the one read.
  modified_[i] = true;
}

}  // namespace norvane::data
