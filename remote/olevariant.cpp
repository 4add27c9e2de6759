/*
 * Encodes and decodes variant streams in the layout the header describes. Writers put a one-byte
 * form in front of the payload: form 3 is followed by an 8-byte little-endian length and the
 * packet, and form 2 by a body from EncodeBody. Readers work through a Cursor, which checks every
 * read against the bytes left and throws ProtocolError when they run short. DecodeBody mirrors
 * EncodeBody and recurses into variant arrays, with a depth limit and a check that the claimed
 * size fits the remaining bytes before it allocates. The rvalue overloads reuse the caller's
 * string for the packet bytes.
 */
#include "remote/olevariant.h"

#include <bit>

#include "remote/protocol_error.h"

namespace norvane::remote {

namespace {

// The first byte of a stream selects its layout. DecodeVariantStream accepts form 1, but no
// encoder here writes it.
constexpr unsigned char kEmptyForm = 1;
constexpr unsigned char kVariantForm = 2;
constexpr unsigned char kPacketForm = 3;
// DecodeBody passes nesting + 1 for each level of variant array and throws once it reaches this
// value, so a deeply nested stream cannot recurse without limit.
constexpr int kMaxArrayNesting = 8;

// Appends the low `width` bytes of v, least significant first, and drops any higher bits; for
// example, PutLE(out, 0x1234, 2) appends 34 12.
void PutLE(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    out += static_cast<char>(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

// Size in bytes of a scalar of the given type, 0 for types without a fixed size.
int ScalarWidth(std::uint16_t type) {
  // A result of 0 tells the callers that the type has no fixed-size scalar form: EncodeBody and
  // DecodeBody throw for it, and scalar arrays refuse it as an element type. Empty, Null, OleStr,
  // Variant and unlisted types all give 0.
  switch (type) {
    case kVarShortInt:
    case kVarByte:
      return 1;
    case kVarSmallInt:
    case kVarBoolean:
    case kVarWord:
      return 2;
    case kVarInteger:
    case kVarSingle:
    case kVarLongWord:
      return 4;
    case kVarDouble:
    case kVarCurrency:
    case kVarDate:
    case kVarInt64:
      return 8;
    default:
      return 0;
  }
}

// Selects sign extension in DecodeBody. Byte, Word and LongWord are zero-extended. Currency counts
// as signed because `integer` holds its raw scaled value.
bool IsSigned(std::uint16_t type) {
  return type == kVarShortInt || type == kVarSmallInt || type == kVarInteger || type == kVarInt64 ||
         type == kVarCurrency;
}

// Writes the type as 4 bytes, then the value. For an array it writes the dimension count, then all
// low bounds, then all high bounds (two runs, not pairs), then either each element's body
// recursively with no form byte, or a byte count and the raw bytes.
void EncodeBody(std::string& out, const OleVariant& v) {
  PutLE(out, v.type, 4);
  // The array bit is tested before the switch: a value such as 0x200C would otherwise reach the
  // default branch, where ScalarWidth returns 0 and the call throws.
  if ((v.type & kVarArray) != 0) {
    PutLE(out, v.bounds.size(), 4);
    // A negative bound is written as its 32-bit two's complement; DecodeBody casts it back to
    // int32, so -1 round-trips.
    for (const auto& b : v.bounds) PutLE(out, static_cast<std::uint32_t>(b.first), 4);
    for (const auto& b : v.bounds) PutLE(out, static_cast<std::uint32_t>(b.second), 4);
    if ((v.type & ~kVarArray) == kVarVariant) {
      for (const OleVariant& e : v.elements) EncodeBody(out, e);
    } else {
      PutLE(out, v.raw_elements.size(), 4);
      out += v.raw_elements;
    }
    return;
  }
  switch (v.type) {
    case kVarEmpty:
    case kVarNull:
      return;
    case kVarOleStr:
      PutLE(out, v.text.size(), 4);
      for (char16_t c : v.text) PutLE(out, c, 2);
      return;
    case kVarBoolean:
      // Any nonzero integer is written as FFFF; DecodeBody maps any nonzero back to 1.
      PutLE(out, v.integer != 0 ? 0xFFFF : 0, 2);
      return;
    case kVarSingle:
      // `real` is narrowed to float here, so any precision beyond float is lost; the decoder
      // widens it back to double.
      PutLE(out, std::bit_cast<std::uint32_t>(static_cast<float>(v.real)), 4);
      return;
    case kVarDouble:
    case kVarDate:
      PutLE(out, std::bit_cast<std::uint64_t>(v.real), 8);
      return;
    default: {
      // The width comes from the type and the integer is cut to that many bytes; for example,
      // Int(-2, kVarSmallInt) becomes all-ones in 64 bits, and its low two bytes FE FF are
      // written.
      int width = ScalarWidth(v.type);
      if (width == 0)
        throw ProtocolError("variant type " + std::to_string(v.type) + " cannot be written");
      PutLE(out, static_cast<std::uint64_t>(v.integer), width);
    }
  }
}

// A read position over a borrowed view, so the bytes must outlive the Cursor. Every read first
// calls Need, so no read indexes past the end.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // The loop runs from the highest byte down, so the first byte in the stream ends up least
  // significant.
  std::uint64_t LE(int width) {
    Need(static_cast<std::size_t>(width));
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(s_[pos_ + static_cast<std::size_t>(i)]);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  std::string_view Bytes(std::uint64_t n) {
    Need(n);
    std::string_view b = s_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return b;
  }
  std::size_t left() const { return s_.size() - pos_; }

 private:
  void Need(std::uint64_t n) const {
    // Comparing n with the bytes left, rather than pos_ + n with the size, keeps a huge count read
    // from the stream from overflowing the check.
    if (n > s_.size() - pos_) throw ProtocolError("variant stream is truncated");
  }
  std::string_view s_;
  std::size_t pos_ = 0;
};

// XOR then subtract the sign bit. For width 2 and raw 0xFFFE, sign is 0x8000: 0x7FFE - 0x8000
// wraps to -2. For raw 5 the result is 0x8005 - 0x8000 = 5. A width of 8 already fills the int64.
std::int64_t SignExtend(std::uint64_t v, int width) {
  if (width == 8) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

OleVariant DecodeBody(Cursor& c, int nesting) {
  OleVariant v;
  const std::uint64_t type = c.LE(4);
  // The type is read as 4 bytes but is stored in 16 bits, so a larger value is refused rather than
  // truncated.
  if (type > 0xFFFF) throw ProtocolError("unknown variant type " + std::to_string(type));
  v.type = static_cast<std::uint16_t>(type);
  if ((v.type & kVarArray) != 0) {
    if (nesting >= kMaxArrayNesting) throw ProtocolError("variant arrays nest too deep");
    const std::uint64_t dims = c.LE(4);
    // Between 1 and 64 dimensions are allowed, and the stream must still hold the 8 bytes of
    // bounds for each one before resize allocates.
    if (dims == 0 || dims > 64 || dims * 8 > c.left())
      throw ProtocolError("bad variant array dimensions");
    v.bounds.resize(static_cast<std::size_t>(dims));
    for (auto& b : v.bounds) b.first = static_cast<std::int32_t>(c.LE(4));
    for (auto& b : v.bounds) b.second = static_cast<std::int32_t>(c.LE(4));
    const std::uint16_t element = v.type & ~kVarArray;
    if (element == kVarVariant) {
      std::uint64_t count = 1;
      for (const auto& b : v.bounds) {
        // The count is computed in 64 bits so that high - low + 1 cannot overflow int32. One empty
        // or inverted dimension makes the whole array empty.
        const std::int64_t n = static_cast<std::int64_t>(b.second) - b.first + 1;
        if (n <= 0) {
          count = 0;
          break;
        }
        count *= static_cast<std::uint64_t>(n);
        // Every element takes at least its 4-byte type: refuse counts the bytes cannot hold.
        if (count > c.left() / 4 + 1) throw ProtocolError("variant array larger than its stream");
      }
      // Each element is a body without a form byte, decoded one level deeper.
      for (std::uint64_t i = 0; i < count; ++i) v.elements.push_back(DecodeBody(c, nesting + 1));
    } else {
      if (ScalarWidth(element) == 0) throw ProtocolError("unsupported variant array element type");
      // For scalar arrays the byte count comes from the stream, and Bytes checks it against the
      // bytes left before copying.
      v.raw_elements.assign(c.Bytes(c.LE(4)));
    }
    return v;
  }
  switch (v.type) {
    case kVarEmpty:
    case kVarNull:
      break;
    case kVarOleStr: {
      const std::uint64_t n = c.LE(4);
      // n characters need 2n bytes, so a count that is too large fails here before the loop
      // starts.
      if (n > c.left() / 2) throw ProtocolError("variant stream is truncated");
      for (std::uint64_t i = 0; i < n; ++i) v.text += static_cast<char16_t>(c.LE(2));
      break;
    }
    case kVarBoolean:
      // The value is normalised to 0 or 1, so FFFF read back compares equal to Boolean(true).
      v.integer = c.LE(2) != 0 ? 1 : 0;
      break;
    case kVarSingle:
      v.real = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(c.LE(4))));
      break;
    case kVarDouble:
    case kVarDate:
      v.real = std::bit_cast<double>(c.LE(8));
      break;
    default: {
      const int width = ScalarWidth(v.type);
      if (width == 0) throw ProtocolError("unsupported variant type " + std::to_string(v.type));
      const std::uint64_t raw = c.LE(width);
      // For example, Int64 raw 0x100000000 is taken as is, while SmallInt raw 0xFFFE becomes -2.
      v.integer = IsSigned(v.type) ? SignExtend(raw, width) : static_cast<std::int64_t>(raw);
    }
  }
  return v;
}

}  // namespace

// Sets only the type and the integer, for any type; the null case in the tests is built as Int(0,
// kVarNull).
OleVariant OleVariant::Int(std::int64_t v, std::uint16_t type) {
  OleVariant r;
  r.type = type;
  r.integer = v;
  return r;
}
OleVariant OleVariant::Real(double v, std::uint16_t type) {
  OleVariant r;
  r.type = type;
  r.real = v;
  return r;
}
OleVariant OleVariant::String(UString v) {
  OleVariant r;
  r.type = kVarOleStr;
  r.text = std::move(v);
  return r;
}
// Stored as 0 or 1 under kVarBoolean, which EncodeBody writes as 0000 or FFFF.
OleVariant OleVariant::Boolean(bool v) { return Int(v ? 1 : 0, kVarBoolean); }

// Form 3, the size as 8 little-endian bytes, then the bytes; a 304-byte packet gives the size
// bytes 30 01 followed by six zeros.
std::string EncodePacketStream(std::string_view packet) {
  std::string out(1, static_cast<char>(kPacketForm));
  PutLE(out, packet.size(), 8);
  out += packet;
  return out;
}

// The 9-byte header is inserted at the front of the packet's own buffer. This avoids a second
// packet-sized string, though insert may still reallocate when capacity is short.
std::string EncodePacketStream(std::string&& packet) {
  std::string header(1, static_cast<char>(kPacketForm));
  PutLE(header, packet.size(), 8);
  packet.insert(0, header);
  return std::move(packet);
}

std::string EncodeVariantStream(const OleVariant& value) {
  std::string out(1, static_cast<char>(kVariantForm));
  EncodeBody(out, value);
  return out;
}

// The Cursor starts after the form byte. The decoder reads only what the form needs and leaves any
// trailing bytes untouched.
VariantStream DecodeVariantStream(std::string_view bytes) {
  if (bytes.empty()) throw ProtocolError("empty variant stream");
  Cursor c(bytes.substr(1));
  VariantStream out;
  const auto form = static_cast<unsigned char>(bytes[0]);
  if (form == kPacketForm) {
    out.is_packet = true;
    out.packet.assign(c.Bytes(c.LE(8)));
  } else if (form == kEmptyForm) {
    out.value = OleVariant{};  // never written, but a reader meets it as "empty"
  } else if (form == kVariantForm) {
    out.value = DecodeBody(c, 0);
  } else {
    throw ProtocolError("unknown variant stream form " + std::to_string(form));
  }
  return out;
}

// Streams that are empty or not packets go through the view overload. Only a packet stream is
// reshaped in place.
VariantStream DecodeVariantStream(std::string&& bytes) {
  if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != kPacketForm) {
    return DecodeVariantStream(std::string_view(bytes));
  }
  Cursor c(std::string_view(bytes).substr(1));
  // The same read as the view overload; Bytes below then throws if the stream holds fewer than
  // `size` bytes after the header.
  const std::size_t size = c.LE(8);
  c.Bytes(size);  // checks that the stream holds the whole packet
  VariantStream out;
  out.is_packet = true;
  // Nine bytes are one form byte plus the 8-byte size. The Cursor views this string, so it must
  // not be used after erase. resize then drops any trailing bytes.
  bytes.erase(0, 9);
  bytes.resize(size);
  out.packet = std::move(bytes);
  return out;
}

}  // namespace norvane::remote
