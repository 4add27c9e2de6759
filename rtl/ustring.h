// Text as the rest of the system sees it: sequences of UTF-16 code units, as the
// mobile clients and the request format count them. Positions used by the routines
// of this library are 1-based, like the request format's own positions.
#pragma once

#include <string>
#include <string_view>

namespace norvane {

using UString = std::u16string;
using UStringView = std::u16string_view;

// UTF-8 -> UTF-16. Invalid UTF-8 sequences become U+FFFD, one per bad byte.
UString U(std::string_view utf8);
// The same into `out`, whose storage is reused: for converting many texts one after another.
void AssignU(UString& out, std::string_view utf8);
// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string Utf8(UStringView text);
// Latin-1 bytes -> UTF-16 (each byte is the code point of the same value).
UString FromLatin1(std::string_view bytes);
// The back office's single-byte code page (Windows-1252) <-> UTF-16. Bytes 0x80..0x9F
// map to their Windows-1252 characters (the five unassigned ones keep their value);
// characters the code page cannot hold become '?'.
UString FromWindows1252(std::string_view bytes);
std::string ToWindows1252(UStringView text);
// The same into a buffer of text.size() bytes (one byte per UTF-16 unit).
void ToWindows1252(UStringView text, char* out);

}  // namespace norvane
