// A fixed set of columns covering every value kind the codec reads and writes: the
// columns the fuzz target reads follow-up packets with, and that the tests and the seed
// corpus use. Header-only, for the fuzz target and the tests.
#pragma once

#include <vector>

#include "packet/packet.h"

namespace norvane::packet::testing {

inline std::vector<Column> AllKindsColumns() {
  auto width = [](std::int32_t w) { return IntegerAttribute("WIDTH", w); };
  return {
      {"I1", TypeWord(kInt, 1), 0, {}},
      {"I2", TypeWord(kInt, 2), 0, {}},
      {"I4", TypeWord(kInt, 4), kRequired, {ProviderFlagsAttribute(kInUpdate | kInWhere | kInKey)}},
      {"I8", TypeWord(kInt, 8), 0, {}},
      {"U1", TypeWord(kUInt, 1), 0, {}},
      {"U2", TypeWord(kUInt, 2), 0, {}},
      {"U4", TypeWord(kUInt, 4), 0, {}},
      {"U8", TypeWord(kUInt, 8), 0, {}},
      {"B", TypeWord(kBool, 2), 0, {}},
      {"F", TypeWord(kFloat, 8), 0, {StringAttribute("SUBTYPE", "Money")}},
      {"S", TypeWord(kSingle, 4), 0, {}},
      {"BCD", TypeWord(kBcd, 12), 0, {width(19), IntegerAttribute("DECIMALS", 4)}},
      {"FMTBCD", TypeWord(kFmtBcd, 18), 0, {width(32), IntegerAttribute("DECIMALS", 8)}},
      {"D", TypeWord(kDate, 4), 0, {}},
      {"T", TypeWord(kTime, 4), 0, {}},
      {"TS", TypeWord(kTimestamp, 8), 0, {}},
      {"SQLTS", TypeWord(kSqlTimestamp, 16), 0, {}},
      {"A1", TypeWord(kAnsi, 1, kVarying), 0, {width(20)}},
      {"A2", TypeWord(kAnsi, 2, kVarying), 0, {width(300)}},
      {"W1", TypeWord(kUtf16, 1, kVarying), 0, {width(40)}},
      {"W2", TypeWord(kUtf16, 2, kVarying), 0, {width(600)}},
      {"VB", TypeWord(kBytes, 2, kVarying), 0, {width(100), StringAttribute("SUBTYPE", "Binary")}},
      {"MEMO", TypeWord(kBytes, 4, kVarying), 0, {StringAttribute("SUBTYPE", "Text")}},
      {"FB", TypeWord(kBytes, 4), 0, {}},
      {"A_COLUMN_NAME_OF_FORTY_BYTES_LONG_XXXXXX",
       TypeWord(kAnsi, 1, kVarying),
       kReadOnly,
       {width(10),
        StringAttribute("ORIGIN", "ITEMS.A_COLUMN_NAME_OF_FORTY_BYTES_LONG_XXXXXX", true)}},
  };
}

}  // namespace norvane::packet::testing
