// libFuzzer target: the message reader on arbitrary bytes split at arbitrary points,
// and the row, parameter-list and variant-stream decoders on what it yields. Any
// crash, sanitizer report or exception other than ProtocolError is a defect.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/olevariant.h"
#include "remote/protocol_error.h"
#include "remote/reader.h"
#include "remote/row.h"

namespace {

using namespace norvane::remote;

constexpr DataType kTypes[] = {
    DataType::kAnsiString, DataType::kDate,     DataType::kBoolean, DataType::kSmallInt,
    DataType::kInteger,    DataType::kDouble,   DataType::kBcd,     DataType::kTime,
    DataType::kDateTime,   DataType::kWord,     DataType::kInt64,   DataType::kTable,
    DataType::kTimeStamp,  DataType::kCurrency, DataType::kString,  DataType::kSingle,
    DataType::kShortInt,   DataType::kByte,     DataType::kBlob,    DataType::kOleVariant,
    DataType::kJsonValue,  DataType::kCallback,
};

// Decodes a row field by field, the type of each field picked from the bytes.
void DecodeRow(std::string_view row, std::uint8_t type_seed) {
  RowReader r(row);
  try {
    for (std::size_t i = 0; !r.AtEnd() && i < 4096; ++i) {
      DataType t = kTypes[(type_seed + i) % std::size(kTypes)];
      FieldValue v = r.Next(t);
      if (const auto* blob = std::get_if<Blob>(&v)) {
        try {
          (void)DecodeVariantStream(blob->bytes);
        } catch (const ProtocolError&) {
        }
      }
      if (const auto* inc = std::get_if<Incomplete>(&v)) {
        try {
          (void)DecodeCompleted(t, inc->head);
        } catch (const ProtocolError&) {
        }
      }
    }
  } catch (const ProtocolError&) {
  }
}

void Walk(const Json& v, std::uint8_t seed, int depth) {
  if (depth > 80) return;
  switch (v.type()) {
    case Json::Type::kBinary:
      DecodeRow(v.AsBinary().payload, seed);
      break;
    case Json::Type::kArray:
      try {
        (void)ParamListFromJson(v);
      } catch (const ProtocolError&) {
      }
      for (const Json& e : v.AsArray()) Walk(e, seed, depth + 1);
      break;
    case Json::Type::kObject:
      for (const JsonMember& m : v.AsObject()) Walk(m.second, seed, depth + 1);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: where to split the stream and which types to decode rows with.
  const std::uint8_t control = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = bytes.empty() ? 0 : control % bytes.size();

  MessageReader reader(
      4096, (control & 0x80) != 0 ? MessageReader::Role::kServer : MessageReader::Role::kPlain);
  for (std::string_view part : {bytes.substr(0, split), bytes.substr(split)}) {
    reader.Feed(part);
    for (ReadResult r = reader.Next(); r.kind != ReadResult::Kind::kNeedMore; r = reader.Next()) {
      if (r.kind == ReadResult::Kind::kError) break;
      if (r.kind == ReadResult::Kind::kMessage) Walk(r.message, control, 0);
    }
    if (reader.failed()) break;
  }
  // The same bytes as a row and as a variant stream.
  DecodeRow(bytes, control);
  try {
    (void)DecodeVariantStream(bytes);
  } catch (const ProtocolError&) {
  }
  return 0;
}
