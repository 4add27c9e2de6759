// The choices this codec makes where peers differ or the wire format leaves a point open.
// Change a choice here, not in the code that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norvane::remote::choice {

// Whitespace (space, tab, CR, LF) is accepted between all tokens, also around the ':'
// and '[' of a binary block and before its count; after the comma that follows the
// count, exactly |N| raw bytes are taken with no whitespace skipped, since a raw
// payload may begin with a whitespace byte.
inline constexpr bool kWhitespaceInsideBlockHeader = true;

// Nesting of arrays and objects deeper than this is refused. Real messages nest about
// six levels; the bound keeps the parser's recursion shallow on hostile input.
inline constexpr int kMaxNestingDepth = 64;

// Numbers are integers with an optional sign; a '+' sign is accepted like '-'.
// Fractions and exponents are refused.
inline constexpr bool kAcceptPlusSign = true;

// GetDatabase reply (clients do not check the column descriptions' precision, flags and
// direction values nor the one-field parameter row).
inline constexpr std::string_view kGetDatabaseProductVersion = "2008";
inline constexpr std::string_view kProductName = "DataSnap";
inline constexpr std::int64_t kProtocolVersion = 2;

// The largest value a row field may carry inline (the length field is 16 bits).
// Longer strings and blobs get the overflow header and travel in more_blob pieces.
inline constexpr std::size_t kMaxInlineField = 65535;
// Size of one more_blob piece this codec produces by default: what a client sends of
// its own long arguments, the size of the mobile clients' row buffer.
inline constexpr std::size_t kDefaultBlobPiece = 32 * 1024;
// Size of one more_blob piece of a long result the server sends. The wire format bounds the
// inline part of a value (16-bit length), not a piece: a piece's count is any integer and
// a reader takes |count| raw bytes after the comma, whatever its own buffer size (which
// only decides where a client cuts its own arguments). A data packet of megabytes then
// travels in a few round trips instead of one per 32 KiB; the bound keeps one reply's
// buffer at a size any client holds easily.
inline constexpr std::size_t kResultBlobPiece = 1024 * 1024;

// Client blob chunks are written with the count left-aligned in a 9-character field
// padded with spaces, as the mobile clients write them; servers' chunks are not padded.
inline constexpr int kPaddedCountWidth = 9;

// Bit 0x40 of a tiny header (60+n) means "more follows" for strings: a tiny string or
// blob field with that bit is treated like an overflowed (50 hh ll) value.
inline constexpr bool kTinyMoreFollowsIsOverflow = true;

// Integer data types narrower than Int64 are range-checked on decoding (a value of
// type Integer outside Int32 is refused rather than truncated).
inline constexpr bool kRangeCheckNarrowIntegers = true;

// A binary block's count may be negative (last table block, final blob chunk): |N|
// bytes follow. A count larger than the message limit is refused at once, and a
// non-zero count followed by ']' (no payload) is malformed.

// Variant stream form 1 (never written) is read as an empty variant.

// After a refused connect the codec gives the error reply; whether the host then
// closes the socket is the host's choice (the mobile clients close it themselves).

}  // namespace norvane::remote::choice
