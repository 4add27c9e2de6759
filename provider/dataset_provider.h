// A data set provider: publishes one query object's rows to the clients of a session in
// data packets, and writes the rows they changed back to the table the query object's
// statement selects from.
//
// Fetching serves the statement the query object holds at the moment of the request, in
// packets of the requested size, keeping the query object open and positioned between
// packets. Applying changes builds its own statements (insert; update and delete that
// find the row by every comparable column's fetched value) and runs them in one
// transaction on the query object's connection.
//
// Threading: a provider belongs to its session's instance and is used by one thread at a
// time, like its query object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset.h"
#include "packet/packet.h"
#include "provider/field_map.h"
#include "rtl/ustring.h"

namespace norvane::provider {

// Options of a provider: whether one change may touch several rows (else it fails when
// it does), and whether the statements it builds quote identifiers.
struct ProviderOptions {
  bool poAllowMultiRecordUpdates = false;
  bool poUseQuoteChar = false;
};

// Option bits of a fetch request.
enum GetRecordOptions : std::int32_t {
  grMetaData = 1,
  grReset = 2,
  grXML = 4,
  grXMLUTF8 = 8,
};

struct FetchResult {
  // The packet; nullopt for a pure reset (count 0 with grReset), which answers nothing.
  std::optional<std::string> packet;
  std::int32_t recs_out = 0;  // rows in the packet (not set for a pure reset)
  bool recs_out_set = false;
};

// One row the database refused, as the answer to a delta tells it.
struct FailedRow {
  std::int32_t record_number = 0;  // 1-based position in the delta (a change's after-image)
  std::string message;
  bool aborted = false;  // this row's error ended the packet
};

struct ApplyResult {
  std::int32_t error_count = 0;
  std::vector<FailedRow> failed;
  bool committed = false;
  // The error packet (the failed rows with their messages), nullopt when none failed.
  std::optional<std::string> error_packet;
};

class TDataSetProvider {
 public:
  // `columns` (which must outlive the provider) describe what the query object exposes;
  // null means its declared list. A query object without a declared list needs them (the
  // table's columns in its order).
  TDataSetProvider(std::string name, data::Query& dataset, AccessLayer layer,
                   ProviderOptions options, const std::vector<data::ColumnDef>* columns = nullptr);

  const std::string& Name() const { return name_; }
  data::Query* DataSet() const { return dataset_; }
  const ProviderOptions& Options() const { return options_; }
  AccessLayer Layer() const { return layer_; }
  bool Exported = true;
  // The columns sent, in order.
  const std::vector<data::ColumnDef>& Columns() const;
  std::vector<packet::Column> PacketColumns() const;

  // The next `count` rows (-1: all remaining) from the current row of the query object,
  // opening it with its statement when closed. A non-empty `command_text` is refused with
  // "CommandText changes are not allowed" (except for a pure reset). Any error resets the
  // fetch before it propagates.
  FetchResult GetRecords(std::int32_t count, std::int32_t options, UStringView command_text);

  // Applies a delta packet. A packet that cannot be read, names a table other than the
  // provider's, or holds columns the provider does not serve or values of the wrong
  // kind raises an error before anything is written. `max_errors` -1: no limit.
  ApplyResult ApplyUpdates(std::string_view delta, std::int32_t max_errors);

  // The current values of the row the packet describes (found by its key columns, or by
  // every comparable column when it marks none), as a packet with the same columns.
  std::string RowRequest(std::string_view row_packet, std::int32_t request_type);

  // Runs the query object's statement once, sending nothing back. A non-empty
  // `command_text` is refused like GetRecords.
  void Execute(UStringView command_text);

 private:
  void Reset();
  void CheckCommandText(UStringView command_text) const;
  std::string WriteRows(std::int32_t count, bool metadata, std::int32_t& written);
  const data::ColumnDef* FindColumn(std::string_view name) const;

  std::string name_;
  data::Query* dataset_;
  AccessLayer layer_;
  ProviderOptions options_;
  const std::vector<data::ColumnDef>* columns_;
  // Between requests: whether this provider opened the query object, and the rows sent
  // since the fetch began.
  bool opened_here_ = false;
  std::int64_t rows_sent_ = 0;
};

// The texts of the provider's errors.
inline constexpr const char* kCommandTextNotAllowed = "CommandText changes are not allowed";
inline constexpr const char* kRecordChanged = "Record not found or changed by another user";
inline constexpr const char* kTooManyRecords = "Update affected more than 1 record.";

}  // namespace norvane::provider
