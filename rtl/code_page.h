// Text read as UTF-8 (as SQLite holds it) written in the back office's single-byte code page
// (Windows-1252), without the UTF-16 text in between.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvane {

// The bytes ToWindows1252(U(utf8)) gives, cut to at most `max_units` UTF-16 units (a pair
// cut in two leaves its first unit, a '?'), written to the start of `out`, which grows when
// it is too short and is never shrunk (a buffer kept from text to text). Returns how many
// bytes were written.
std::size_t Utf8ToWindows1252(std::string_view utf8, std::string& out,
                              std::size_t max_units = static_cast<std::size_t>(-1));

}  // namespace norvane
