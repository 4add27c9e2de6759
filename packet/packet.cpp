// The packet model: attribute helpers, column look-ups, the value forms of columns, and
// attributes as bytes (both ways).
#include "packet/packet.h"

#include <cmath>
#include <limits>
#include <utility>

#include "packet/packet_choices.h"
#include "packet/packet_format.h"

namespace norvane::packet {

namespace {

constexpr std::uint32_t kStringAttr = 0x00490002;
constexpr std::uint32_t kIntegerAttr = 0x00010004;
constexpr std::uint32_t kBooleanAttr = 0x00030002;
constexpr std::uint32_t kIntArrayAttr = 0x00820004;
constexpr std::uint32_t kProvFlagsAttr = 0x80010001;
constexpr std::uint32_t kUInt32Column = 0x00020004;

std::string Quoted(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '\'';
  s += name;
  s += '\'';
  return s;
}

}  // namespace

Attribute StringAttribute(std::string name, std::string value, bool roundtrip) {
  return {std::move(name), kStringAttr | (roundtrip ? kRoundtrip : 0u), std::move(value)};
}
Attribute IntegerAttribute(std::string name, std::int32_t value) {
  return {std::move(name), kIntegerAttr, std::int64_t{value}};
}
Attribute BooleanAttribute(std::string name, bool value) {
  return {std::move(name), kBooleanAttr, value};
}
Attribute IntArrayAttribute(std::string name, std::vector<std::int32_t> values) {
  return {std::move(name), kIntArrayAttr, std::move(values)};
}
Attribute ProviderFlagsAttribute(std::uint8_t flags) {
  return {"PROVFLAGS", kProvFlagsAttr, std::int64_t{flags}};
}

const Attribute* Column::Find(std::string_view attribute) const {
  for (const Attribute& a : attributes)
    if (a.name == attribute) return &a;
  return nullptr;
}

std::uint8_t Column::provider_flags() const {
  const Attribute* a = Find("PROVFLAGS");
  if (a != nullptr) {
    if (const auto* v = std::get_if<std::int64_t>(&a->value)) return static_cast<std::uint8_t>(*v);
  }
  return kInUpdate | kInWhere;
}

const Attribute* Packet::FindDatasetAttribute(std::string_view name) const {
  for (const Attribute& a : dataset_attributes)
    if (a.name == name) return &a;
  return nullptr;
}

std::uint16_t MajorVersionFor(const std::vector<Column>& columns) {
  for (const Column& c : columns)
    if (static_cast<std::uint32_t>(c.code()) > 11) return 2;
  return 1;
}

std::vector<Column> ErrorPacketColumns(const std::vector<Column>& delta_columns) {
  std::vector<Column> out;
  out.reserve(6 + delta_columns.size());
  out.push_back({"ERROR_RECORDNO", kUInt32Column, 0, {}});
  out.push_back({"ERROR_RESPONSE", kUInt32Column, 0, {}});
  out.push_back(
      {"ERROR_MESSAGE", TypeWord(kAnsi, 2, kVarying), 0, {IntegerAttribute("WIDTH", 255)}});
  out.push_back(
      {"ERROR_CONTEXT", TypeWord(kAnsi, 1, kVarying), 0, {IntegerAttribute("WIDTH", 127)}});
  out.push_back({"ERROR_CATEGORY", kUInt32Column, 0, {}});
  out.push_back({"ERROR_CODE", kUInt32Column, 0, {}});
  for (const Column& c : delta_columns) {
    Column copy = c;
    copy.flags = static_cast<std::uint16_t>(copy.flags & ~(kRequired | kReadOnly));
    out.push_back(std::move(copy));
  }
  return out;
}

namespace detail {

std::string HexWord(std::uint32_t word) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "0x00000000";
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(9 - i)] = kHex[(word >> (4 * i)) & 15];
  return s;
}

namespace {

// The form of a column's values, or the reason there is none.
const char* TryFormOf(const Column& column, ValueForm& form) {
  const std::uint32_t tw = column.type_word;
  if ((tw & ~(kSizeMask | kCodeMask | kVarying)) != 0)
    return "array, composite, nested or attribute-only flags on a column are not supported";
  const std::uint32_t size = SizeOf(tw);
  const bool varying = IsVarying(tw);
  form = ValueForm{};
  auto fixed = [&](ValueKind kind, std::uint32_t bytes) {
    form.kind = kind;
    form.size = bytes;
  };
  switch (CodeOf(tw)) {
    case kInt:
    case kUInt:
      if (varying || (size != 1 && size != 2 && size != 4 && size != 8))
        return "integers must be fixed and of 1, 2, 4 or 8 bytes";
      fixed(CodeOf(tw) == kInt ? kKindSigned : kKindUnsigned, size);
      return nullptr;
    case kBool:
      if (varying || (size != 1 && size != 2 && size != 4))
        return "booleans must be fixed and of 1, 2 or 4 bytes";
      fixed(kKindBool, size);
      return nullptr;
    case kFloat:
      if (varying || size != 8) return "floats must be fixed and of 8 bytes";
      fixed(kKindFloat, 8);
      return nullptr;
    case kSingle:
      if (varying || size != 4) return "singles must be fixed and of 4 bytes";
      fixed(kKindSingle, static_cast<std::uint32_t>(choice::kSingleRowBytes));
      return nullptr;
    case kBcd:
    case kFmtBcd:
      if (varying) return "BCD values are fixed";
      fixed(kKindBcd, static_cast<std::uint32_t>(choice::kBcdRowBytes));
      if (const Attribute* w = column.Find("WIDTH")) {
        if (const auto* v = std::get_if<std::int64_t>(&w->value); v != nullptr && *v > 0)
          form.width = *v > 0xFFFF ? 0xFFFFu : static_cast<std::uint32_t>(*v);
      }
      return nullptr;
    case kDate:
    case kTime:
      if (varying || size != 4) return "dates and times must be fixed and of 4 bytes";
      fixed(CodeOf(tw) == kDate ? kKindDate : kKindTime, 4);
      return nullptr;
    case kTimestamp:
      if (varying || size != 8) return "timestamps must be fixed and of 8 bytes";
      fixed(kKindTimestamp, 8);
      return nullptr;
    case kSqlTimestamp:
      if (varying || size != 16) return "SQL timestamps must be fixed and of 16 bytes";
      fixed(kKindSqlTimestamp, 16);
      return nullptr;
    case kAnsi:
    case kBytes:
    case kUtf16: {
      const ValueKind kind = CodeOf(tw) == kAnsi    ? kKindAnsi
                             : CodeOf(tw) == kBytes ? kKindBytes
                                                    : kKindUtf16;
      form.kind = kind;
      if (varying) {
        if (size != 1 && size != 2 && size != 4)
          return "a varying value needs a length prefix of 1, 2 or 4 bytes";
        form.prefix = static_cast<std::uint8_t>(size);
      } else {
        if (size == 0) return "a fixed string or byte value needs a size";
        if (kind == kKindUtf16 && size % 2 != 0) return "a fixed UTF-16 value needs an even size";
        form.size = size;
      }
      return nullptr;
    }
    default:
      return "this type code has no row encoding in this codec";
  }
}

}  // namespace

ValueForm FormOf(const Column& column) {
  ValueForm form;
  if (const char* why = TryFormOf(column, form))
    throw PacketError("data packet: column " + Quoted(column.name) + " with type word " +
                      HexWord(column.type_word) + ": " + why);
  return form;
}

bool TryForm(const Column& column, ValueForm& form, std::string& why) {
  if (const char* reason = TryFormOf(column, form)) {
    why = std::string("type word ") + HexWord(column.type_word) + ": " + reason;
    return false;
  }
  return true;
}

// --- attributes as bytes ---------------------------------------------------------

namespace {

constexpr std::uint32_t kAttributeBits = kSizeMask | kCodeMask | kVarying | kArrayFlag | kRoundtrip;

bool FitsSigned(std::int64_t v, std::size_t bytes) {
  if (bytes >= 8) return true;
  const std::int64_t lim = std::int64_t{1} << (8 * bytes - 1);
  return v >= -lim && v < lim;
}
bool FitsUnsigned(std::int64_t v, std::size_t bytes) {
  if (bytes >= 8) return true;  // the bit pattern
  return v >= 0 && v < (std::int64_t{1} << (8 * bytes));
}

[[noreturn]] void AttributeFail(const Attribute& a, std::string_view problem) {
  throw PacketError("data packet: attribute " + Quoted(a.name) + " with type word " +
                    HexWord(a.type_word) + ": " + std::string(problem));
}

const char* KindName(const AttributeValue& v) {
  switch (v.index()) {
    case 0:
      return "an integer";
    case 1:
      return "a boolean";
    case 2:
      return "a double";
    case 3:
      return "a string";
    default:
      return "an integer array";
  }
}

[[noreturn]] void WrongKind(const Attribute& a, const char* wanted) {
  AttributeFail(a, std::string("needs ") + wanted + ", the value is " + KindName(a.value));
}

}  // namespace

void WriteAttribute(std::string& out, const Attribute& a) {
  if (a.name.empty() || a.name.size() > 255)
    AttributeFail(a,
                  "a name must have 1 to 255 bytes, this one has " + std::to_string(a.name.size()));
  const std::uint32_t tw = a.type_word;
  const std::uint32_t size = SizeOf(tw);
  const TypeCode code = CodeOf(tw);
  const bool varying = (tw & kVarying) != 0;
  const bool array = (tw & kArrayFlag) != 0;
  if ((tw & ~kAttributeBits) != 0 || (varying && array))
    AttributeFail(a, "not an attribute form this codec knows");
  // Check everything before the first byte goes out.
  if (array) {
    const auto* v = std::get_if<std::vector<std::int32_t>>(&a.value);
    if (v == nullptr) WrongKind(a, "an integer array");
    if ((code != kInt && code != kUInt) || (size != 2 && size != 4))
      AttributeFail(a, "arrays hold integers of 2 or 4 bytes");
    if (v->size() > 0xFFFFFFFFu) AttributeFail(a, "too many elements");
    if (size == 2) {
      for (std::int32_t e : *v)
        if (code == kInt ? !FitsSigned(e, 2) : !FitsUnsigned(e, 2))
          AttributeFail(a, "element " + std::to_string(e) + " does not fit 2 bytes");
    }
    PutU8(out, static_cast<std::uint8_t>(a.name.size()));
    out += a.name;
    PutU32(out, tw);
    PutU32(out, static_cast<std::uint32_t>(v->size()));
    for (std::int32_t e : *v) PutLE(out, static_cast<std::uint32_t>(e), size);
    return;
  }
  if (varying) {
    const auto* v = std::get_if<std::string>(&a.value);
    if (v == nullptr) WrongKind(a, "a string");
    if (code != kAnsi && code != kBytes)
      AttributeFail(a, "varying attributes are strings or bytes");
    if (size != 1 && size != 2 && size != 4)
      AttributeFail(a, "length prefix must have 1, 2 or 4 bytes");
    const std::uint64_t counted = v->size() + (code == kAnsi ? 1u : 0u);
    if (counted > detail::PrefixMax(static_cast<std::uint8_t>(size)))
      AttributeFail(
          a, "value of " + std::to_string(v->size()) + " bytes is too long for its length prefix");
    PutU8(out, static_cast<std::uint8_t>(a.name.size()));
    out += a.name;
    PutU32(out, tw);
    PutLE(out, counted, size);
    out += *v;
    if (code == kAnsi) out.push_back('\0');
    return;
  }
  switch (code) {
    case kInt:
    case kUInt: {
      const auto* v = std::get_if<std::int64_t>(&a.value);
      if (v == nullptr) WrongKind(a, "an integer");
      if (size != 1 && size != 2 && size != 4 && size != 8)
        AttributeFail(a, "integers have 1, 2, 4 or 8 bytes");
      if (code == kInt ? !FitsSigned(*v, size) : !FitsUnsigned(*v, size))
        AttributeFail(
            a, "value " + std::to_string(*v) + " does not fit " + std::to_string(size) + " bytes");
      PutU8(out, static_cast<std::uint8_t>(a.name.size()));
      out += a.name;
      PutU32(out, tw);
      PutLE(out, static_cast<std::uint64_t>(*v), size);
      return;
    }
    case kBool: {
      const auto* v = std::get_if<bool>(&a.value);
      if (v == nullptr) WrongKind(a, "a boolean");
      if (size != 1 && size != 2 && size != 4) AttributeFail(a, "booleans have 1, 2 or 4 bytes");
      PutU8(out, static_cast<std::uint8_t>(a.name.size()));
      out += a.name;
      PutU32(out, tw);
      out.append(size, *v ? static_cast<char>(choice::kTrueByte) : '\0');
      return;
    }
    case kFloat: {
      const auto* v = std::get_if<double>(&a.value);
      if (v == nullptr) WrongKind(a, "a double");
      if (size != 8 && size != 4) AttributeFail(a, "floats have 8 (or 4) bytes");
      if (size == 4 && std::isfinite(*v) && std::fabs(*v) > std::numeric_limits<float>::max())
        AttributeFail(a, "value out of range of a 4-byte float");
      PutU8(out, static_cast<std::uint8_t>(a.name.size()));
      out += a.name;
      PutU32(out, tw);
      if (size == 8)
        PutDouble(out, *v);
      else
        PutU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(*v)));
      return;
    }
    default:
      AttributeFail(a, "not an attribute form this codec knows");
  }
}

// --- reading ---------------------------------------------------------------------

void Cursor::FailAt(std::size_t at, std::string_view what, std::string_view problem) const {
  std::string m = "data packet: ";
  m += what;
  m += " at byte ";
  m += std::to_string(at);
  m += ": ";
  m += problem;
  throw PacketError(m);
}
void Cursor::Fail(std::string_view what, std::string_view problem) const {
  FailAt(pos_, what, problem);
}

void Cursor::Truncated(std::size_t n, std::string_view what) const {
  Fail(what, "needs " + std::to_string(n) + " bytes, the packet (" + std::to_string(size()) +
                 " bytes) has only " + std::to_string(left()) + " left");
}

Attribute ReadAttribute(Cursor& in, std::string_view owner) {
  const std::size_t at = in.pos();
  std::string what = "attribute of ";
  what += owner;
  const std::uint8_t len = in.U8(what + " (name length)");
  if (len == 0) in.FailAt(at, what, "name of length 0");
  Attribute a;
  a.name = std::string(in.Take(len, what + " (name)"));
  what = "attribute " + Quoted(a.name) + " of " + std::string(owner);
  a.type_word = in.U32(what + " (type word)");
  const std::uint32_t tw = a.type_word;
  const std::uint32_t size = SizeOf(tw);
  const TypeCode code = CodeOf(tw);
  const bool varying = (tw & kVarying) != 0;
  const bool array = (tw & kArrayFlag) != 0;
  auto unknown = [&]() {
    in.FailAt(at, what, "type word " + HexWord(tw) + " is not an attribute form this codec knows");
  };
  if ((tw & ~kAttributeBits) != 0 || (varying && array)) unknown();
  if (array) {
    if ((code != kInt && code != kUInt) || (size != 2 && size != 4)) unknown();
    const std::uint32_t count = in.U32(what + " (element count)");
    if (count > in.left() / size)
      in.Fail(what + " (elements)", "count " + std::to_string(count) + " of " +
                                        std::to_string(size) +
                                        "-byte elements runs past the end of the packet");
    std::vector<std::int32_t> elements;
    elements.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t raw = in.LE(size, "array element");
      if (size == 4)
        elements.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
      else
        elements.push_back(code == kInt ? static_cast<std::int32_t>(SignExtend(raw, 2))
                                        : static_cast<std::int32_t>(raw));
    }
    a.value = std::move(elements);
    return a;
  }
  if (varying) {
    if ((code != kAnsi && code != kBytes) || (size != 1 && size != 2 && size != 4)) unknown();
    const std::uint64_t n = in.LE(size, what + " (length)");
    if (n > in.left())
      in.Fail(what + " (value)",
              "length " + std::to_string(n) + " runs past the end of the packet");
    std::string_view bytes = in.Take(static_cast<std::size_t>(n), what);
    if (code == kAnsi && !bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    a.value = std::string(bytes);
    return a;
  }
  switch (code) {
    case kInt:
    case kUInt:
      if (size != 1 && size != 2 && size != 4 && size != 8) unknown();
      {
        const std::uint64_t raw = in.LE(size, what + " (value)");
        a.value = code == kInt ? SignExtend(raw, size) : static_cast<std::int64_t>(raw);
      }
      return a;
    case kBool:
      if (size != 1 && size != 2 && size != 4) unknown();
      a.value = in.LE(size, what + " (value)") != 0;
      return a;
    case kFloat:
      if (size == 8) {
        a.value = std::bit_cast<double>(in.LE(8, what + " (value)"));
      } else if (size == 4) {
        a.value = static_cast<double>(
            std::bit_cast<float>(static_cast<std::uint32_t>(in.LE(4, what + " (value)"))));
      } else {
        unknown();
      }
      return a;
    default:
      unknown();
  }
  return a;  // not reached
}

}  // namespace detail
}  // namespace norvane::packet
