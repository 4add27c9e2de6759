#include "provider/dataset_provider.h"

#include <algorithm>

#include "dataset/convert.h"
#include "dataset/statement.h"
#include "provider/statement_builder.h"
#include "rtl/exception.h"

namespace norvane::provider {

TDataSetProvider::TDataSetProvider(std::string name, data::Query& dataset, AccessLayer layer,
                                   ProviderOptions options,
                                   const std::vector<data::ColumnDef>* columns)
    : name_(std::move(name)),
      dataset_(&dataset),
      layer_(layer),
      options_(options),
      columns_(columns) {}

const std::vector<data::ColumnDef>& TDataSetProvider::Columns() const {
  return columns_ != nullptr ? *columns_ : dataset_->Declared();
}

std::vector<packet::Column> TDataSetProvider::PacketColumns() const {
  std::vector<packet::Column> out;
  out.reserve(Columns().size());
  for (const data::ColumnDef& c : Columns()) out.push_back(PacketColumn(c, layer_));
  return out;
}

const data::ColumnDef* TDataSetProvider::FindColumn(std::string_view name) const {
  for (const data::ColumnDef& c : Columns()) {
    if (data::SameName(c.name, name)) return &c;
  }
  return nullptr;
}

void TDataSetProvider::CheckCommandText(UStringView command_text) const {
  if (!command_text.empty()) throw EDatabaseError(kCommandTextNotAllowed);
}

void TDataSetProvider::Reset() {
  if (opened_here_) {
    dataset_->Close();
    opened_here_ = false;
  }
  if (dataset_->Active()) dataset_->First();
  rows_sent_ = 0;
}

FetchResult TDataSetProvider::GetRecords(std::int32_t count, std::int32_t options,
                                         UStringView command_text) {
  const bool reset = (options & grReset) != 0;
  // Refused before anything is read or moved; a pure reset carries no statement to check.
  if (!(reset && count == 0)) CheckCommandText(command_text);
  try {
    if (reset) {
      Reset();
      if (count == 0) return {};
    }
    if (!dataset_->Active()) {
      dataset_->Open();
      // Rows go out once, front to back: the query object need not keep those it sent
      // (the mode ends when the query object closes, whoever closes it).
      dataset_->SetUnidirectional(true);
      opened_here_ = true;
    }
    const bool metadata = count == 0 || (options & grMetaData) != 0;
    std::int32_t written = 0;
    FetchResult result;
    result.packet = WriteRows(count, metadata, written);
    result.recs_out = written;
    result.recs_out_set = true;
    if (count < 0 || written < count) {
      // The rows ran out: the fetch is over.
      if (opened_here_) {
        dataset_->Close();
        opened_here_ = false;
      }
      rows_sent_ = 0;
    } else {
      rows_sent_ += written;
    }
    return result;
  } catch (...) {
    Reset();
    throw;
  }
}

std::string TDataSetProvider::WriteRows(std::int32_t count, bool metadata, std::int32_t& written) {
  const std::vector<data::ColumnDef>& columns = Columns();
  std::vector<data::Field*> fields;
  fields.reserve(columns.size());
  for (const data::ColumnDef& c : columns) {
    data::Field* f = dataset_->FindField(c.name);
    if (f == nullptr) {
      throw EDatabaseError(dataset_->Name() + ": Field '" + c.name + "' not found");
    }
    fields.push_back(f);
  }
  std::vector<ColumnWriter> writers;
  writers.reserve(columns.size());
  for (const data::ColumnDef& c : columns) writers.emplace_back(c, layer_);
  packet::PacketWriter out(PacketColumns(), {}, metadata);
  const size_t head = out.size();
  // A read this provider opened passes each row once: its values go from where the cursor
  // holds them straight into the packet, none made into a value of its own (a value that
  // needs converting is read as the field's value). The packet's last row is left the usual
  // way: a fetch that stops there leaves the query object on the row after it, or at its
  // end on that row as it was read.
  const bool in_place = opened_here_ && dataset_->Unidirectional();
  written = 0;
  while ((count < 0 || written < count) && !dataset_->Eof()) {
    out.BeginRow();
    for (size_t i = 0; i < columns.size(); ++i) {
      data::CellView view;
      if (!(in_place && fields[i]->PeekValue(view) && writers[i].Write(out, view))) {
        writers[i].Write(out, fields[i]->Value());
      }
    }
    if (in_place && written + 1 != count) {
      dataset_->NextForgetting();
    } else {
      dataset_->Next();
    }
    ++written;
    if (written == 1 && count > 1) {
      // After the first row the packet's size is about known: room for all of it at once
      // (and a little more, rows differ), rather than regrowing and copying it as it
      // doubles. A large count asks for no more than a bounded guess.
      constexpr size_t kMostReserved = 16u << 20;
      const size_t rows_bytes = (out.size() - head) * static_cast<size_t>(count);
      out.reserve(head + std::min(rows_bytes + rows_bytes / 16, kMostReserved) + 64);
    }
  }
  return out.Finish();
}

void TDataSetProvider::Execute(UStringView command_text) {
  CheckCommandText(command_text);
  // An open query object has run its statement already; a closed one runs it once.
  if (dataset_->Active()) return;
  dataset_->Open();
  dataset_->Close();
}

std::string TDataSetProvider::RowRequest(std::string_view row_packet,
                                         std::int32_t /*request_type*/) {
  const packet::Packet request = packet::ReadPacket(row_packet);
  if (request.rows.empty()) throw EDatabaseError(name_ + ": the row request holds no row");
  const StatementTarget target = ResolveTarget(*this, request);
  data::Backend& backend = dataset_->GetConnection().GetBackend();

  std::vector<const data::ColumnDef*> defs;
  std::string select;
  for (size_t i = 0; i < request.columns.size(); ++i) {
    defs.push_back(target.columns[i]);
    if (!select.empty()) select += ", ";
    select += target.QuoteName(target.columns[i]->name);
  }
  const packet::Row& row = request.rows.front();
  // The row's key columns find it; a row that marks none is found by every comparable one.
  bool any_key = false;
  for (const packet::Column& c : request.columns) {
    if ((c.provider_flags() & packet::kInKey) != 0) any_key = true;
  }
  if (!any_key) {
    for (const data::ColumnDef* d : defs) any_key = any_key || d->key;
  }
  Statement where;
  for (size_t i = 0; i < request.columns.size(); ++i) {
    const bool is_key = (request.columns[i].provider_flags() & packet::kInKey) != 0 || defs[i]->key;
    if (any_key ? !is_key : !Comparable(*defs[i])) continue;
    if (std::holds_alternative<packet::Unchanged>(row.cells[i])) continue;
    AppendComparison(where, target, *defs[i],
                     CellToVariant(row.cells[i], request.columns[i], *defs[i]), backend.dialect());
  }
  if (where.sql.empty()) throw EDatabaseError("Unable to find record.  No key specified");
  const data::ResultSet found = backend.Select(
      "SELECT " + select + " FROM " + target.table_sql + " WHERE " + where.sql, where.params);
  if (found.rows.empty()) throw EDatabaseError(kRecordChanged);

  std::vector<packet::Column> columns;
  for (const data::ColumnDef* d : defs) columns.push_back(PacketColumn(*d, layer_));
  packet::PacketWriter out(std::move(columns), {}, true);
  out.BeginRow();
  for (size_t i = 0; i < defs.size(); ++i) {
    WriteValue(out, *defs[i], layer_, data::CoerceToType(found.rows.front()[i], defs[i]->type));
  }
  return out.Finish();
}

}  // namespace norvane::provider
