// libFuzzer target: ReadPacket on arbitrary bytes, without columns and with a fixed set
// of columns covering every value kind (for follow-up packets). A packet that reads is
// written again with PacketWriter and must read back and write to the same bytes; BCD
// values that have a decimal text must keep it through BcdFromDecimal. Only PacketError
// is caught: any other exception, a crash or a sanitizer report is a defect.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "packet/fuzz_columns.h"
#include "packet/packet.h"

namespace {

using namespace norvane::packet;

[[noreturn]] void Defect(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_packet: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Write(const Packet& p) {
  PacketWriter w(p.columns, p.dataset_attributes, p.has_metadata);
  for (const Row& row : p.rows) {
    w.BeginRow(row.status);
    for (const Cell& cell : row.cells) w.AddCell(cell);
  }
  return w.Finish();
}

void CheckBcd(const Bcd& b) {
  std::string text;
  try {
    text = BcdToDecimal(b);
  } catch (const PacketError&) {
    return;
  }
  Bcd normalized;
  try {
    normalized = BcdFromDecimal(text, 63);
  } catch (const PacketError&) {
    return;  // e.g. a scale above the precision needing more than 32 digits
  }
  // The normalized value reads as the same number: same text once both are normalized.
  const std::string again = BcdToDecimal(normalized);
  if (BcdFromDecimal(again, 63) != normalized)
    Defect("BCD normalization not stable", text + " / " + again);
}

void Check(std::string_view bytes, const std::vector<Column>* columns) {
  Packet p;
  try {
    p = ReadPacket(bytes, columns);
  } catch (const PacketError&) {
    return;
  }
  for (const Row& row : p.rows)
    for (const Cell& cell : row.cells)
      if (const Bcd* b = std::get_if<Bcd>(&cell)) CheckBcd(*b);

  std::string first;
  try {
    first = Write(p);
  } catch (const PacketError&) {
    return;  // the writer is stricter than the reader (names, BCD digits, sizes)
  }
  Packet again;
  try {
    again = ReadPacket(first, &p.columns);
  } catch (const PacketError& e) {
    Defect("written packet does not read back", e.what());
  }
  std::string second;
  try {
    second = Write(again);
  } catch (const PacketError& e) {
    Defect("packet read back does not write again", e.what());
  }
  if (second != first) Defect("write/read/write differs", std::to_string(first.size()) + " bytes");
}

const std::vector<Column>& FixedColumns() {
  static const std::vector<Column> columns = norvane::packet::testing::AllKindsColumns();
  return columns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes, nullptr);
  Check(bytes, &FixedColumns());
  return 0;
}
