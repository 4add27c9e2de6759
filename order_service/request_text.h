// Cutting values out of a request text. The mobile application sends a JSON-shaped text whose
// keys stand in a fixed order; it is never parsed as JSON. Values are found by searching for
// fixed markers and counting characters from them, so the exact rules below are part of the
// wire format. Positions are 1-based and count UTF-16 code units; searches are exact and
// case-sensitive. All routines are pure and may be called from any thread.
#pragma once

#include <bitset>
#include <initializer_list>

#include "rtl/ustring.h"

namespace norvane {

// The value between an opening and a closing marker:
//   p = position of the first `opening` in `text` (0 when absent),
//   q = position of the first `closing` in `text`, searched from the START of the text,
//   n = q - p - skip; empty when n <= 0, otherwise the n characters from position p + skip
//   (cut short at the end of the text).
// So a missing closing marker, or one that first occurs before the opening marker, gives an
// empty value, and a missing opening marker reads from position `skip`. Never throws.
UString ExtractField(UStringView text, UStringView opening, UStringView closing, int skip);
// The same with skip = length of `opening`: the text right after the opening marker up to the
// character before the closing marker.
UString ExtractField(UStringView text, UStringView opening, UStringView closing);

// A set of 8-bit character codes (0 to 255).
class TChars {
 public:
  constexpr TChars() = default;
  // Codes above 255 cannot be members and are ignored.
  TChars(std::initializer_list<char16_t> chars);
  // Every code from `first` to `last` inclusive (empty when first > last).
  static TChars Range(char16_t first, char16_t last);
  // Exact members, for constant sets.
  constexpr explicit TChars(const std::bitset<256>& bits) : bits_(bits) {}

  // False for every code above 255.
  bool Contains(char16_t c) const { return c <= 255 && bits_[c]; }

 private:
  std::bitset<256> bits_;
};

// The ten decimal digits '0' to '9' (codes 48 to 57), built from the low 64 bits so that the
// set is a compile-time constant.
inline constexpr TChars kDigits{std::bitset<256>(0x3FFULL << 48)};

// The characters of `s` that are members of `valid`, in their order. A character whose code is
// above 255 is never kept, so with kDigits signs, spaces and non-Latin digits are all dropped.
UString FilterChars(UStringView s, const TChars& valid);

// The date texts of a request.
struct RequestDate {
  UString Dt;   // the 12 characters after the first `"data":"` (fewer if the text ends)
  UString aux;  // Dt without backslashes and without characters of code 32 or less
};

// p = position of the first `"data":"` (0 when absent); Dt = the 12 characters from position
// p + 8, empty when that lies past the end. An escaped date such as 15\/01\/2024 fills the 12
// characters exactly and gives aux 15/01/2024. Without the key, Dt is read from position 8.
RequestDate ExtractRequestDate(UStringView request);

}  // namespace norvane
