// The choices this codec makes where peers differ or the data-packet format leaves a point
// open. Change a choice here (after a capture from a real client settles it), not in the
// code that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvane::packet::choice {

// --- Values in rows ---------------------------------------------------------------

// A Single (type code 27, type word size 4) takes 8 bytes in a row: the 4-byte IEEE
// float, then 4 filler bytes (the engine moves 8). The writer fills with this byte; the
// reader ignores the filler.
inline constexpr std::size_t kSingleRowBytes = 8;
inline constexpr char kSingleFiller = '\0';

// A true boolean in a row is written as all bytes FF (FF FF for the usual size 2), as
// attributes are; the reader takes any non-zero value as true.
inline constexpr unsigned char kTrueByte = 0xFF;

// BCD and FMT-BCD values always take 18 bytes, whatever the type word's size bits say.
inline constexpr std::size_t kBcdRowBytes = 18;

// The writer writes BCD in normalized form (BcdFromDecimal): leading integer zeros
// and trailing fractional zeros dropped, precision = the digits left (at least 1, never
// below the scale). 1234.56 -> 06 02 12 34 56. Zero is precision 1, scale 0, and never
// negative. The reader (BcdToDecimal) takes normalized and padded spellings alike.
// The writer refuses a BCD whose precision exceeds the column's WIDTH (the client keeps
// only 2 + ceil(WIDTH/2) bytes and would cut digits off).
inline constexpr bool kCheckBcdPrecisionAgainstWidth = true;
// BCD bit 6 ("special") has no decimal text: BcdToDecimal refuses it.
inline constexpr bool kRefuseSpecialBcd = true;
// A negative BCD whose digits are all zero reads as "0" (no "-0").

// ANSI strings and memos are bytes in the client's code page; this codec neither
// converts nor checks them, and does not strip anything: a delta may carry an empty
// ANSI string as one 00 byte, which the provider removes itself (trailing NULs).

// Strings (codes 9, 10) and bytes (11) without the varying bit are fixed-size values of
// exactly `size` bytes (UTF-16: an even size); a writer value must have exactly that size.

// --- Header ---------------------------------------------------------------------

// The header-size field must be 24; the reader refuses other values rather than jump.
inline constexpr bool kHeaderSizeMustBe24 = true;

// Property bits the reader accepts (anything above bit 2 is refused):
//   0  follow-up without metadata, data offset 0
//   2  follow-up without metadata, data offset 24
//   3  metadata, data offset = the byte after the metadata (exactly)
//   1  metadata without a valid offset: only with row count 0 (the client refuses rows
//      there); the offset field must then be 0.
// Whenever bit 2 is clear the offset field must be 0.
// A packet carrying metadata is read with its own columns; the `columns` argument of
// ReadPacket is used only for packets without metadata, whose header column count must
// equal the number of those columns.
inline constexpr bool kMetadataPacketsUseOwnColumns = true;

// The writer refuses metadata that ends beyond 65535 bytes (the data offset is 16 bits)
// instead of writing property bits 1 without an offset.

// --- Metadata -------------------------------------------------------------------

// The reader takes column names of 1..255 bytes (the client writes at most 31, but a
// longer name is not a bounds problem); a name of length 0 is refused.
// The writer cuts names of 32 bytes or more to their first 31 bytes (a plain byte cut,
// as the engine copies into its 32-byte buffer) and puts FIELDNAME (string, roundtrip)
// FIRST among the column's attributes, unless the column already carries a FIELDNAME
// (a delta read back keeps it), which must then equal the full name.
inline constexpr std::size_t kMaxWireNameBytes = 31;

// When a column carries a FIELDNAME string attribute the reader takes the column's name
// from it (also for a short wire name); the attribute stays in the column's attributes.

// Attribute names must be 1..255 bytes; length 0 is refused on both sides.

// Attribute forms read and written (anything else is "an attribute of an unknown form"):
//   fixed   code 1 or 2, size 1/2/4/8     -> integer (code 2 size 8: the bit pattern)
//           code 3, size 1/2/4            -> boolean (any non-zero byte = true; written FF..)
//           code 4, size 8 (or 4: float)  -> double
//   varying code 9 (string), prefix 1/2/4 -> string; the counted bytes end with one 00,
//           which is dropped (a value without it is read as is)
//           code 11 (bytes), prefix 1/2/4 -> string of the raw bytes
//   array   code 1 or 2, size 2 or 4      -> int32 elements (code 2 size 2 zero-extended,
//           code 1 size 2 sign-extended, size 4 the bit pattern)
// Bit 31 (roundtrip) may be set on any of them; varying and array together are refused.

// Column flags are taken as read (no check of bits 0x10/0x20); the row status byte too.

// In a row's status bits, NULL and UNCHANGED both set, or a spare bit set, is refused.

}  // namespace norvane::packet::choice
