// PacketWriter: the header, the metadata, then the rows, straight into one string.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "packet/packet.h"
#include "packet/packet_choices.h"
#include "packet/packet_format.h"

namespace norvane::packet {

using namespace detail;

namespace {

bool FitsSigned(std::int64_t v, std::uint32_t bytes) {
  if (bytes >= 8) return true;
  const std::int64_t lim = std::int64_t{1} << (8 * bytes - 1);
  return v >= -lim && v < lim;
}
bool FitsUnsigned(std::int64_t v, std::uint32_t bytes) {
  if (bytes >= 8) return true;  // kUInt of 8 bytes: the bit pattern
  return v >= 0 && v < (std::int64_t{1} << (8 * bytes));
}

[[noreturn]] void WriterFail(std::string message) {
  throw PacketError("PacketWriter: " + std::move(message));
}

void WriteColumn(std::string& out, const Column& c) {
  if (c.name.empty()) WriterFail("a column name may not be empty");
  const bool long_name = c.name.size() > choice::kMaxWireNameBytes;
  const Attribute* given = c.Find("FIELDNAME");
  if (long_name && given != nullptr) {
    const auto* v = std::get_if<std::string>(&given->value);
    if (v == nullptr || *v != c.name)
      WriterFail("column '" + c.name + "' carries a FIELDNAME attribute that is not its name");
  }
  const bool add_fieldname = long_name && given == nullptr;
  const std::size_t count = c.attributes.size() + (add_fieldname ? 1 : 0);
  if (count > 0xFFFF) WriterFail("column '" + c.name + "' has more than 65535 attributes");
  const std::size_t wire = long_name ? choice::kMaxWireNameBytes : c.name.size();
  PutU8(out, static_cast<std::uint8_t>(wire));
  out.append(c.name, 0, wire);
  PutU32(out, c.type_word);
  PutU16(out, c.flags);
  PutU16(out, static_cast<std::uint16_t>(count));
  if (add_fieldname) WriteAttribute(out, StringAttribute("FIELDNAME", c.name, true));
  for (const Attribute& a : c.attributes) WriteAttribute(out, a);
}

}  // namespace

PacketWriter::PacketWriter(std::vector<Column> columns, std::vector<Attribute> dataset_attributes,
                           bool with_metadata)
    : columns_(std::move(columns)), with_metadata_(with_metadata) {
  if (columns_.size() > 0xFFFF) WriterFail("more than 65535 columns");
  forms_.reserve(columns_.size());
  for (const Column& c : columns_) forms_.push_back(FormOf(c));

  out_.reserve(kHeaderSize + (with_metadata_ ? 48 * columns_.size() + 256 : 0) + 4096);
  PutU32(out_, kMagic);
  PutU16(out_, MajorVersionFor(columns_));
  PutU16(out_, 0);
  PutU32(out_, static_cast<std::uint32_t>(kHeaderSize));
  PutU16(out_, static_cast<std::uint16_t>(columns_.size()));
  PutU32(out_, 0);  // row count, patched in Finish()
  PutU32(out_, with_metadata_ ? kPropMetadata | kPropDataOffset : 0);
  PutU16(out_, 0);              // data offset, patched below
  if (!with_metadata_) return;  // a follow-up: no data set attributes either

  for (const Column& c : columns_) WriteColumn(out_, c);
  if (dataset_attributes.size() > 0xFFFF) WriterFail("more than 65535 data set attributes");
  PutU16(out_, static_cast<std::uint16_t>(dataset_attributes.size()));
  for (const Attribute& a : dataset_attributes) WriteAttribute(out_, a);
  if (out_.size() > 0xFFFF)
    WriterFail("the metadata ends at byte " + std::to_string(out_.size()) +
               ", beyond what the 16-bit data offset can give");
  PatchLE(out_, 22, out_.size(), 2);
}

void PacketWriter::BeginRow(std::uint8_t status) {
  if (finished_) WriterFail("BeginRow after Finish");
  if (in_row_)
    WriterFail("row " + std::to_string(rows_ + 1) + " has only " + std::to_string(column_) +
               " of " + std::to_string(columns_.size()) + " values");
  row_start_ = out_.size();
  out_.push_back(static_cast<char>(status));
  out_.append((columns_.size() + 3) / 4, '\0');
  column_ = 0;
  in_row_ = true;
  if (columns_.empty()) EndRow();
}

void PacketWriter::EndRow() {
  in_row_ = false;
  ++rows_;
}

const Column& PacketWriter::NextColumn(bool is_value) {
  if (!in_row_) [[unlikely]] {
    if (finished_)
      WriterFail(std::string(is_value ? "value" : "null or unchanged mark") + " after Finish");
    WriterFail(std::string(is_value ? "value" : "null or unchanged mark") + " outside a row: " +
               (rows_ == 0 ? "BeginRow first"
                           : "row " + std::to_string(rows_) + " already has all " +
                                 std::to_string(columns_.size()) + " values"));
  }
  return columns_[column_];
}

void PacketWriter::MarkBits(int bits) {
  const std::size_t at = row_start_ + 1 + column_ / 4;
  out_[at] = static_cast<char>(static_cast<unsigned char>(out_[at]) | static_cast<unsigned>(bits)
                                                                          << (2 * (column_ % 4)));
}

void PacketWriter::Advance() {
  if (++column_ == columns_.size()) EndRow();
}

namespace {

[[noreturn]] void WrongCall(const Column& c, std::size_t row, const char* call) {
  WriterFail(std::string(call) + " does not fit column '" + c.name + "' (type word " +
             HexWord(c.type_word) + ") in row " + std::to_string(row + 1));
}
[[noreturn]] void DoesNotFit(const Column& c, std::size_t row, const std::string& what) {
  WriterFail(what + " does not fit column '" + c.name + "' (type word " + HexWord(c.type_word) +
             ") in row " + std::to_string(row + 1));
}

// Checks a bytes value of `size` bytes for column `c` of form `f` and writes its length prefix.
void PrefixBytes(const Column& c, const ValueForm& f, std::size_t row, std::size_t size,
                 std::string& out) {
  if (f.kind != kKindAnsi && f.kind != kKindBytes) WrongCall(c, row, "AddBytes");
  if (f.prefix != 0) {
    if (size > PrefixMax(f.prefix))
      DoesNotFit(c, row, "a value of " + std::to_string(size) + " bytes");
    PutLE(out, size, f.prefix);
  } else if (size != f.size) {
    DoesNotFit(c, row,
               "a value of " + std::to_string(size) + " bytes (fixed size " +
                   std::to_string(f.size) + ")");
  }
}

}  // namespace

void PacketWriter::AddNull() {
  NextColumn(false);
  MarkBits(1);
  Advance();
}

void PacketWriter::AddUnchanged() {
  NextColumn(false);
  MarkBits(2);
  Advance();
}

void PacketWriter::AddInt(std::int64_t v) {
  const Column& c = NextColumn(true);
  const ValueForm& f = forms_[column_];
  if (f.kind == kKindSigned) {
    if (!FitsSigned(v, f.size)) DoesNotFit(c, rows_, "value " + std::to_string(v));
  } else if (f.kind == kKindUnsigned) {
    if (!FitsUnsigned(v, f.size)) DoesNotFit(c, rows_, "value " + std::to_string(v));
  } else {
    WrongCall(c, rows_, "AddInt");
  }
  PutLE(out_, static_cast<std::uint64_t>(v), f.size);
  Advance();
}

void PacketWriter::AddBool(bool v) {
  const Column& c = NextColumn(true);
  const ValueForm& f = forms_[column_];
  if (f.kind != kKindBool) WrongCall(c, rows_, "AddBool");
  out_.append(f.size, v ? static_cast<char>(choice::kTrueByte) : '\0');
  Advance();
}

void PacketWriter::AddDouble(double v) {
  const Column& c = NextColumn(true);
  const ValueForm& f = forms_[column_];
  if (f.kind == kKindFloat) {
    PutDouble(out_, v);
  } else if (f.kind == kKindSingle) {
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
      DoesNotFit(c, rows_, "value " + std::to_string(v));
    PutU32(out_, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
    out_.append(choice::kSingleRowBytes - 4, choice::kSingleFiller);
  } else {
    WrongCall(c, rows_, "AddDouble");
  }
  Advance();
}

void PacketWriter::AddDayNumber(std::int32_t v) {
  const Column& c = NextColumn(true);
  if (forms_[column_].kind != kKindDate) WrongCall(c, rows_, "AddDayNumber");
  PutU32(out_, static_cast<std::uint32_t>(v));
  Advance();
}

void PacketWriter::AddTimeMs(std::int32_t v) {
  const Column& c = NextColumn(true);
  if (forms_[column_].kind != kKindTime) WrongCall(c, rows_, "AddTimeMs");
  PutU32(out_, static_cast<std::uint32_t>(v));
  Advance();
}

void PacketWriter::AddTimestamp(double v) {
  const Column& c = NextColumn(true);
  if (forms_[column_].kind != kKindTimestamp) WrongCall(c, rows_, "AddTimestamp");
  PutDouble(out_, v);
  Advance();
}

void PacketWriter::AddBcd(const Bcd& v) {
  const Column& c = NextColumn(true);
  const ValueForm& f = forms_[column_];
  if (f.kind != kKindBcd) WrongCall(c, rows_, "AddBcd");
  const unsigned precision = v.bytes[0];
  if (precision == 0 || precision > 32)
    DoesNotFit(c, rows_, "a BCD of precision " + std::to_string(precision));
  if (choice::kCheckBcdPrecisionAgainstWidth && f.width != 0 && precision > f.width)
    DoesNotFit(c, rows_,
               "a BCD of precision " + std::to_string(precision) + " (WIDTH " +
                   std::to_string(f.width) + ")");
  for (unsigned j = 0; j < precision; ++j) {
    const unsigned byte = v.bytes[2 + j / 2];
    if ((j % 2 == 0 ? byte >> 4 : byte & 15) > 9)
      DoesNotFit(c, rows_, "a BCD with a non-decimal digit");
  }
  out_.append(reinterpret_cast<const char*>(v.bytes), sizeof v.bytes);
  Advance();
}

void PacketWriter::AddSqlTimestamp(const SqlTimestamp& v) {
  const Column& c = NextColumn(true);
  if (forms_[column_].kind != kKindSqlTimestamp) WrongCall(c, rows_, "AddSqlTimestamp");
  PutU16(out_, static_cast<std::uint16_t>(v.year));
  PutU16(out_, v.month);
  PutU16(out_, v.day);
  PutU16(out_, v.hour);
  PutU16(out_, v.minute);
  PutU16(out_, v.second);
  PutU32(out_, v.fraction);
  Advance();
}

void PacketWriter::AddBytes(std::string_view v) {
  const Column& c = NextColumn(true);
  PrefixBytes(c, forms_[column_], rows_, v.size(), out_);
  out_.append(v);
  Advance();
}

char* PacketWriter::AddBytesInPlace(std::size_t size) {
  const Column& c = NextColumn(true);
  PrefixBytes(c, forms_[column_], rows_, size, out_);
  const std::size_t at = out_.size();
  out_.resize(at + size);
  Advance();
  return out_.data() + at;
}

void PacketWriter::AddUtf16(std::u16string_view v) {
  const Column& c = NextColumn(true);
  const ValueForm& f = forms_[column_];
  if (f.kind != kKindUtf16 && f.kind != kKindBytes) WrongCall(c, rows_, "AddUtf16");
  const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(v.size());
  if (f.prefix != 0) {
    if (bytes > PrefixMax(f.prefix))
      DoesNotFit(c, rows_, "a value of " + std::to_string(bytes) + " bytes");
    PutLE(out_, bytes, f.prefix);
  } else if (bytes != f.size) {
    DoesNotFit(c, rows_,
               "a value of " + std::to_string(bytes) + " bytes (fixed size " +
                   std::to_string(f.size) + ")");
  }
  if constexpr (std::endian::native == std::endian::little) {
    out_.append(reinterpret_cast<const char*>(v.data()), static_cast<std::size_t>(bytes));
  } else {
    for (char16_t u : v) PutU16(out_, static_cast<std::uint16_t>(u));
  }
  Advance();
}

void PacketWriter::AddCell(const Cell& v) {
  switch (v.index()) {
    case 0:
      AddNull();
      return;
    case 1:
      AddUnchanged();
      return;
    case 2: {
      const std::int64_t i = std::get<std::int64_t>(v);
      const Column& c = NextColumn(true);
      const std::uint8_t kind = forms_[column_].kind;
      if (kind == kKindDate || kind == kKindTime) {
        if (i < std::numeric_limits<std::int32_t>::min() ||
            i > std::numeric_limits<std::int32_t>::max())
          DoesNotFit(c, rows_, "value " + std::to_string(i));
        if (kind == kKindDate)
          AddDayNumber(static_cast<std::int32_t>(i));
        else
          AddTimeMs(static_cast<std::int32_t>(i));
      } else {
        AddInt(i);
      }
      return;
    }
    case 3:
      AddBool(std::get<bool>(v));
      return;
    case 4:
      NextColumn(true);
      if (forms_[column_].kind == kKindTimestamp)
        AddTimestamp(std::get<double>(v));
      else
        AddDouble(std::get<double>(v));
      return;
    case 5:
      AddBcd(std::get<Bcd>(v));
      return;
    case 6:
      AddSqlTimestamp(std::get<SqlTimestamp>(v));
      return;
    case 7:
      AddBytes(std::get<std::string>(v));
      return;
    default:
      AddUtf16(std::get<std::u16string>(v));
      return;
  }
}

std::string PacketWriter::Finish() {
  if (finished_) WriterFail("Finish called twice");
  if (in_row_)
    WriterFail("row " + std::to_string(rows_ + 1) + " has only " + std::to_string(column_) +
               " of " + std::to_string(columns_.size()) + " values");
  if (rows_ > 0xFFFFFFFFu) WriterFail("more rows than a packet can count");
  PatchLE(out_, 14, rows_, 4);
  finished_ = true;
  return std::move(out_);
}

}  // namespace norvane::packet
