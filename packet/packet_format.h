// Internal to the packet codec: little-endian byte helpers, the value encodings of row
// columns, and the forms of attributes. Not for use outside packet/.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "packet/packet.h"

namespace norvane::packet::detail {

// The value encodings of row columns (ValueForm::kind).
enum ValueKind : std::uint8_t {
  kKindSigned = 1,    // kInt, size 1/2/4/8
  kKindUnsigned,      // kUInt, size 1/2/4/8
  kKindBool,          // kBool, size 1/2/4
  kKindFloat,         // kFloat, size 8
  kKindSingle,        // kSingle: 4 bytes + 4 filler
  kKindBcd,           // kBcd, kFmtBcd: 18 bytes
  kKindDate,          // kDate: i32 day number
  kKindTime,          // kTime: i32 ms
  kKindTimestamp,     // kTimestamp: double
  kKindSqlTimestamp,  // kSqlTimestamp: 16 bytes
  kKindAnsi,          // kAnsi: prefix or fixed size
  kKindBytes,         // kBytes: prefix or fixed size
  kKindUtf16,         // kUtf16: prefix (byte count) or fixed size
};

// The form of a column's values, or PacketError naming the column when the codec cannot
// size its type word.
ValueForm FormOf(const Column& column);
// The same without throwing: false with the reason in `why`.
bool TryForm(const Column& column, ValueForm& form, std::string& why);

// Largest value a length prefix of 1, 2 or 4 bytes can count.
constexpr std::uint64_t PrefixMax(std::uint8_t prefix) {
  return prefix == 1 ? 0xFFu : prefix == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// "0x00490001"
std::string HexWord(std::uint32_t word);

// --- writing ---------------------------------------------------------------------

inline void PutLE(std::string& out, std::uint64_t v, std::size_t bytes) {
  char b[8];
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, bytes);
}
inline void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void PutU16(std::string& out, std::uint16_t v) { PutLE(out, v, 2); }
inline void PutU32(std::string& out, std::uint32_t v) { PutLE(out, v, 4); }
inline void PutDouble(std::string& out, double v) {
  PutLE(out, std::bit_cast<std::uint64_t>(v), 8);
}
inline void PatchLE(std::string& out, std::size_t at, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Writes an attribute (name, type word, value); PacketError when the value does not fit
// the type word or the form is not one of packet_choices.h.
void WriteAttribute(std::string& out, const Attribute& attribute);

// --- reading ---------------------------------------------------------------------

// A bounds-checked position in the packet. Every read names what it reads, so that a
// failure says what was cut short and where.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }
  std::size_t size() const { return bytes_.size(); }

  // PacketError "data packet: <what> at byte <pos>: <problem>".
  [[noreturn]] void Fail(std::string_view what, std::string_view problem) const;
  [[noreturn]] void FailAt(std::size_t at, std::string_view what, std::string_view problem) const;

  void Need(std::size_t n, std::string_view what) const {
    if (n > left()) Truncated(n, what);
  }
  std::uint64_t LE(std::size_t n, std::string_view what) {
    Need(n, what);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::uint8_t U8(std::string_view what) { return static_cast<std::uint8_t>(LE(1, what)); }
  std::uint16_t U16(std::string_view what) { return static_cast<std::uint16_t>(LE(2, what)); }
  std::uint32_t U32(std::string_view what) { return static_cast<std::uint32_t>(LE(4, what)); }
  std::string_view Take(std::size_t n, std::string_view what) {
    Need(n, what);
    std::string_view v = bytes_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  [[noreturn]] void Truncated(std::size_t n, std::string_view what) const;

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Reads an attribute at the cursor.
Attribute ReadAttribute(Cursor& in, std::string_view owner);

// Sign-extends the low `bytes` bytes of v.
inline std::int64_t SignExtend(std::uint64_t v, std::size_t bytes) {
  if (bytes >= 8) return static_cast<std::int64_t>(v);
  const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
  return static_cast<std::int64_t>(v << shift) >> shift;
}

}  // namespace norvane::packet::detail
