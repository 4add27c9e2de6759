// ReadPacket: header, metadata, rows, with every length checked against the bytes left.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "packet/packet.h"
#include "packet/packet_choices.h"
#include "packet/packet_format.h"

namespace norvane::packet {

using namespace detail;

namespace {

std::string Num(std::uint64_t v) { return std::to_string(v); }

// Reads one column descriptor in wire order: a one-byte name length, the name, a 4-byte type word,
// 2-byte flags, a 2-byte attribute count and that many attributes. Every read is labelled with the
// column's 1-based number, and with its name once known, so a cut-short descriptor says which
// field ran out.
Column ReadColumn(Cursor& in, std::size_t index) {
  // The descriptor's first byte, kept so that a zero name length is reported there.
  const std::size_t at = in.pos();
  const std::string what = "column " + Num(index + 1);
  const std::uint8_t len = in.U8(what + " (name length)");
  // A zero length is refused here. Take(0) would succeed and leave the column with an empty name.
  if (len == 0) in.FailAt(at, what, "name of length 0");
  Column c;
  // The name is copied out of the view, so the column does not depend on the packet bytes.
  c.name = std::string(in.Take(len, what + " (name)"));
  const std::string named = what + " '" + c.name + "'";
  c.type_word = in.U32(named + " (type word)");
  c.flags = in.U16(named + " (flags)");
  const std::uint16_t count = in.U16(named + " (attribute count)");
  // Each attribute takes at least 6 bytes; do not reserve what the packet cannot hold.
  c.attributes.reserve(std::min<std::size_t>(count, in.left() / 6));
  // Read errors inside each attribute name this column through `named`.
  for (std::uint16_t i = 0; i < count; ++i) c.attributes.push_back(ReadAttribute(in, named));
  // A string FIELDNAME overrides the descriptor's name, which is how a name too long for the
  // descriptor comes back whole. The attribute itself stays in the list, and a FIELDNAME of
  // another value type leaves the name as read.
  if (const Attribute* full = c.Find("FIELDNAME")) {
    if (const auto* v = std::get_if<std::string>(&full->value)) c.name = *v;
  }
  return c;
}

// Reads the rows, each checked against its columns' forms.
class RowReader {
 public:
  // Keeps references to the columns and forms, so both must outlive the reader.
  RowReader(std::string_view bytes, std::size_t pos, const std::vector<Column>& columns,
            const std::vector<ValueForm>& forms)
      : data_(bytes.data()), size_(bytes.size()), pos_(pos), columns_(columns), forms_(forms) {}

  std::size_t pos() const { return pos_; }

  // A row is one status byte, then ceil(ncols/4) bytes of 2-bit marks, then the values of the
  // columns whose mark is 0, in column order. For 9 columns bit_bytes is (9+3)/4 = 3. With no
  // columns it is 0 and a row is only its status byte.
  void Read(std::uint32_t count, std::vector<Row>& rows) {
    const std::size_t ncols = columns_.size();
    const std::size_t bit_bytes = (ncols + 3) / 4;
    // Every row takes at least its status byte and status bits.
    rows.reserve(std::min<std::size_t>(count, (size_ - pos_) / (1 + bit_bytes)));
    for (std::uint32_t r = 0; r < count; ++r) {
      // row_, column_ and row_start_ feed FailAt's messages. column_ stays npos until the values,
      // so status-byte errors name no column.
      row_ = r;
      column_ = npos;
      row_start_ = pos_;
      // An empty remainder and a partial one get different messages; the first hints at a row
      // count larger than the packet holds.
      if (size_ - pos_ < 1 + bit_bytes) {
        Fail(size_ - pos_ == 0 ? "is missing: the packet ends before it (wrong row count?)"
                               : "is cut short: its status bytes run past the end of the packet");
      }
      Row& row = rows.emplace_back();
      row.status = static_cast<std::uint8_t>(data_[pos_]);
      const char* bits = data_ + pos_ + 1;
      pos_ += 1 + bit_bytes;
      // Spare bits of the last status byte must be clear.
      if (ncols % 4 != 0) {
        // Mask of the 2*(ncols%4) bits in use: for 2 columns it is (1<<4)-1 = 0x0F, so a last
        // status byte of 0x14 has bit 4 set and is refused. row_start_ + bit_bytes is the offset
        // of that last status byte.
        const unsigned used = (1u << (2 * (ncols % 4))) - 1;
        if ((static_cast<unsigned char>(bits[bit_bytes - 1]) & ~used) != 0)
          FailAt(row_start_ + bit_bytes, "has spare status bits set");
      }
      row.cells.resize(ncols);
      for (std::size_t i = 0; i < ncols; ++i) {
        column_ = i;
        // Column i's pair sits in status byte i/4 at bit 2*(i%4): its low bit means NULL, its high
        // bit UNCHANGED. Column 5, for example, reads byte 1 shifted right by 2.
        const unsigned mark = (static_cast<unsigned char>(bits[i / 4]) >> (2 * (i % 4))) & 3u;
        if (mark == 1) {
          row.cells[i] = Null{};
        } else if (mark == 2) {
          row.cells[i] = Unchanged{};
        } else if (mark == 3) {
          FailAt(row_start_ + 1 + i / 4, "has both the NULL and the UNCHANGED bit set");
        } else {
          // Only a mark of 0 consumes value bytes; NULL and UNCHANGED cells have none.
          ReadValue(forms_[i], row.cells[i]);
        }
      }
    }
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Each message starts "data packet: ", then gives the 1-based row and where it starts, the
  // column when one is being read, and the offending byte.
  [[noreturn]] void FailAt(std::size_t at, const std::string& problem) const {
    std::string m =
        "data packet: row " + Num(row_ + 1) + " (starting at byte " + Num(row_start_) + ")";
    if (column_ != npos) m += ", column " + Num(column_ + 1) + " '" + columns_[column_].name + "'";
    m += ", at byte " + Num(at) + ": " + problem;
    throw PacketError(m);
  }
  [[noreturn]] void Fail(const std::string& problem) const { FailAt(pos_, problem); }
  // Reports the size asked for against the bytes actually left.
  [[noreturn]] void Short(std::uint64_t n) const {
    Fail("value of " + Num(n) + " bytes runs past the end of the packet (" + Num(size_ - pos_) +
         " bytes left)");
  }

  // n is 64-bit and compared with the remaining count before pos_ moves, so a huge length cannot
  // wrap a sum. The pointer returned aims into the packet bytes.
  const char* Take(std::uint64_t n) {
    if (n > size_ - pos_) Short(n);
    const char* p = data_ + pos_;
    pos_ += static_cast<std::size_t>(n);
    return p;
  }
  // Byte i lands in bits 8i to 8i+7. The callers pass at most 8.
  std::uint64_t LE(std::uint32_t n) {
    const char* p = Take(n);
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
  }
  // The byte count of a varying value, or the fixed size.
  std::uint64_t Length(const ValueForm& f) {
    // A prefix of 0 marks a fixed-size value, whose length is the form's size.
    if (f.prefix == 0) return f.size;
    const std::size_t at = pos_;
    // Checked before LE so that a cut prefix gets its own message instead of Short's.
    if (f.prefix > size_ - pos_)
      Fail("length prefix of " + Num(f.prefix) + " bytes runs past the end of the packet");
    const std::uint64_t n = LE(f.prefix);
    // The message counts the bytes after the prefix. With a 1-byte prefix and 3 bytes after it, a
    // length of 255 reports 3 left.
    if (n > size_ - pos_) {
      pos_ = at;
      FailAt(at, "length " + Num(n) + " runs past the end of the packet (" +
                     Num(size_ - at - f.prefix) + " bytes left after the prefix)");
    }
    return n;
  }

  void ReadValue(const ValueForm& f, Cell& cell) {
    switch (f.kind) {
      case kKindSigned:
        // For size 1 the byte 0xFF becomes -1 and 0x7F stays 127.
        cell = SignExtend(LE(f.size), f.size);
        return;
      case kKindUnsigned:
        // An 8-byte unsigned value keeps its bit pattern, so all ones reads as -1.
        cell = static_cast<std::int64_t>(LE(f.size));
        return;
      case kKindBool:
        // Any non-zero pattern is true, not only all ones.
        cell = LE(f.size) != 0;
        return;
      case kKindFloat:
        // Always 8 bytes, whatever f.size says.
        cell = std::bit_cast<double>(LE(8));
        return;
      case kKindSingle: {
        const char* p = Take(f.size);  // the float, then filler bytes (ignored)
        std::uint32_t raw = 0;
        for (int i = 0; i < 4; ++i)
          raw |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        // Only the first four of the f.size bytes taken form the float, which is then widened to
        // double.
        cell = static_cast<double>(std::bit_cast<float>(raw));
        return;
      }
      case kKindBcd: {
        Bcd b;
        // Always copies sizeof b.bytes bytes, independent of f.size.
        std::memcpy(b.bytes, Take(sizeof b.bytes), sizeof b.bytes);
        cell = b;
        return;
      }
      case kKindDate:
      case kKindTime:
        // Date and time are both 4-byte signed values.
        cell = SignExtend(LE(4), 4);
        return;
      case kKindTimestamp:
        cell = std::bit_cast<double>(LE(8));
        return;
      case kKindSqlTimestamp: {
        // Checked as one block, so a short timestamp reports 16 bytes instead of whichever 2-byte
        // field ran out.
        if (16 > size_ - pos_) Short(16);
        SqlTimestamp t;
        t.year = static_cast<std::int16_t>(LE(2));
        t.month = static_cast<std::uint16_t>(LE(2));
        t.day = static_cast<std::uint16_t>(LE(2));
        t.hour = static_cast<std::uint16_t>(LE(2));
        t.minute = static_cast<std::uint16_t>(LE(2));
        t.second = static_cast<std::uint16_t>(LE(2));
        // Six 2-byte fields and a 4-byte fraction make up the 16 bytes.
        t.fraction = static_cast<std::uint32_t>(LE(4));
        cell = t;
        return;
      }
      case kKindAnsi:
      case kKindBytes: {
        // The bytes are kept as read, NULs included.
        const std::uint64_t n = Length(f);
        const char* p = Take(n);
        cell.emplace<std::string>(p, static_cast<std::size_t>(n));
        return;
      }
      case kKindUtf16: {
        const std::size_t at = pos_;
        const std::uint64_t n = Length(f);
        // The length counts bytes, so it must be even. The error points at the prefix.
        if (n % 2 != 0) FailAt(at, "UTF-16 value of an odd byte count " + Num(n));
        const char* p = Take(n);
        std::u16string& s = cell.emplace<std::u16string>(static_cast<std::size_t>(n / 2), u'\0');
        // On a little-endian host the bytes already have char16_t order. Elsewhere each unit is
        // built low byte first.
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(s.data(), p, static_cast<std::size_t>(n));
        } else {
          for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char16_t>(static_cast<unsigned char>(p[2 * i]) |
                                         static_cast<unsigned char>(p[2 * i + 1]) << 8);
        }
        return;
      }
      default:
        Fail("column has no value form");  // FormOf never gives this
    }
  }

  const char* data_;
  std::size_t size_;
  std::size_t pos_;
  const std::vector<Column>& columns_;
  const std::vector<ValueForm>& forms_;
  // The current row and column and where the row started, used only by FailAt's messages.
  std::uint32_t row_ = 0;
  std::size_t column_ = npos;
  std::size_t row_start_ = 0;
};

}  // namespace

// Reads the 24-byte header, then either the packet's own metadata or the caller's columns, then
// the rows, and refuses any bytes left after them. The header holds magic (byte 0), major and
// minor version (4, 6), header size (8), column count (12), row count (14), property bits (18) and
// data offset (22), and errors quote these offsets.
Packet ReadPacket(std::string_view bytes, const std::vector<Column>* columns) {
  Cursor in(bytes);
  Packet p;
  // Checked before any field is read, so every short header gets this one message instead of a cut
  // at whichever field ran out.
  if (bytes.size() < kHeaderSize)
    in.Fail("header",
            "a packet needs 24 header bytes, this one has " + Num(bytes.size()) + " bytes");
  const std::uint32_t magic = in.U32("magic number");
  if (magic != kMagic) in.FailAt(0, "magic number", HexWord(magic) + " is not " + HexWord(kMagic));
  p.major = in.U16("major version");
  p.minor = in.U16("minor version");
  if (p.major > 3 || p.minor > 3)
    in.FailAt(4, "version", Num(p.major) + "." + Num(p.minor) + " is above 3.3");
  const std::uint32_t header_size = in.U32("header size");
  // Another header size is refused only while choice::kHeaderSizeMustBe24 is set; otherwise the
  // value is read and not used.
  if (choice::kHeaderSizeMustBe24 && header_size != kHeaderSize)
    in.FailAt(8, "header size", Num(header_size) + " is not 24");
  const std::uint16_t column_count = in.U16("column count");
  const std::uint32_t row_count = in.U32("row count");
  p.properties = in.U32("property bits");
  const std::uint16_t offset = in.U16("data offset");

  const std::uint32_t bits = p.properties;
  // In the tests' packets metadata is bit value 1 and the data offset 2. With those values any
  // property word above 3, such as 7, holds a bit the codec does not know.
  if (bits > (kPropMetadata | kPropDataOffset))
    in.FailAt(18, "property bits", Num(bits) + " has bits this codec does not know");
  if ((bits & kPropDataOffset) == 0 && offset != 0)
    in.FailAt(22, "data offset", Num(offset) + " without property bit 2 (must be 0)");
  p.has_metadata = (bits & kPropMetadata) != 0;

  std::vector<ValueForm> forms;
  if (p.has_metadata) {
    // Metadata without the offset bit is accepted only with no rows: a metadata-only packet.
    if ((bits & kPropDataOffset) == 0 && row_count != 0)
      in.FailAt(18, "property bits",
                "metadata without a valid data offset (bits 1) and " + Num(row_count) + " rows");
    // Capped by the bytes left, so a large column count in a short packet reserves little. forms
    // follows the same capacity.
    p.columns.reserve(std::min<std::size_t>(column_count, in.left() / 11));
    forms.reserve(p.columns.capacity());
    for (std::size_t i = 0; i < column_count; ++i) {
      const std::size_t at = in.pos();
      p.columns.push_back(ReadColumn(in, i));
      std::string why;
      // forms grows in step with columns, so forms[i] belongs to column i. A type that cannot be
      // sized is reported at the start of its descriptor.
      if (!TryForm(p.columns.back(), forms.emplace_back(), why))
        in.FailAt(at, "column " + Num(i + 1) + " '" + p.columns.back().name + "'", why);
    }
    const std::uint16_t count = in.U16("data set attribute count");
    p.dataset_attributes.reserve(std::min<std::size_t>(count, in.left() / 6));
    for (std::uint16_t i = 0; i < count; ++i)
      p.dataset_attributes.push_back(ReadAttribute(in, "the data set"));
    // With the offset bit set, the offset must be exactly where the rows begin.
    if ((bits & kPropDataOffset) != 0 && offset != in.pos())
      in.FailAt(22, "data offset",
                Num(offset) + " is not where the metadata ends (byte " + Num(in.pos()) + ")");
  } else {
    // Without metadata the columns must come from the first packet, and their count must match the
    // header.
    if (columns == nullptr)
      in.FailAt(18, "property bits",
                "a packet without metadata needs the columns of its first packet");
    if (column_count != columns->size())
      in.FailAt(12, "column count",
                Num(column_count) + " is not the " + Num(columns->size()) +
                    " columns of the first packet");
    // Such a packet has no metadata, so its rows start right after the header.
    if ((bits & kPropDataOffset) != 0 && offset != kHeaderSize)
      in.FailAt(22, "data offset", Num(offset) + " of a packet without metadata is not 24");
    // The columns are copied into the packet, and their forms are computed again.
    p.columns = *columns;
    forms.reserve(columns->size());
    for (std::size_t i = 0; i < columns->size(); ++i) {
      std::string why;
      if (!TryForm((*columns)[i], forms.emplace_back(), why))
        throw PacketError("data packet: column " + Num(i + 1) + " '" + (*columns)[i].name +
                          "' of the first packet: " + why);
    }
  }

  // The rows start wherever the header or metadata ended. The reader refers to p.columns and
  // forms, both of which live through the Read call.
  RowReader rows(bytes, in.pos(), p.columns, forms);
  rows.Read(row_count, p.rows);
  // Leftover bytes usually mean a row count too small, or a string length that took part of the
  // next row.
  if (rows.pos() != bytes.size())
    throw PacketError("data packet: " + Num(bytes.size() - rows.pos()) +
                      " bytes after the last of " + Num(row_count) + " rows, at byte " +
                      Num(rows.pos()) + " (wrong row count?)");
  return p;
}

}  // namespace norvane::packet
