#include "order_service/request_text.h"

#include "rtl/sysutils.h"

namespace norvane {

UString ExtractField(UStringView text, UStringView opening, UStringView closing, int skip) {
  const int p = Pos(opening, text);
  // The closing marker is deliberately searched from the start of the text, not from p: the
  // request format relies on each key occurring once and in its fixed order.
  const int q = Pos(closing, text);
  const int n = q - p - skip;
  if (n <= 0) return {};
  return Copy(text, p + skip, n);
}

UString ExtractField(UStringView text, UStringView opening, UStringView closing) {
  return ExtractField(text, opening, closing, static_cast<int>(opening.size()));
}

TChars::TChars(std::initializer_list<char16_t> chars) {
  for (char16_t c : chars) {
    if (c <= 255) bits_.set(c);
  }
}

TChars TChars::Range(char16_t first, char16_t last) {
  TChars set;
  for (unsigned c = first; c <= last && c <= 255; ++c) set.bits_.set(c);
  return set;
}

UString FilterChars(UStringView s, const TChars& valid) {
  UString out;
  for (char16_t c : s) {
    if (valid.Contains(c)) out.push_back(c);
  }
  return out;
}

RequestDate ExtractRequestDate(UStringView request) {
  static constexpr UStringView kDataMarker = u"\"data\":\"";
  static constexpr int kDateLength = 12;
  const int p = Pos(kDataMarker, request);
  RequestDate date;
  date.Dt = Copy(request, p + static_cast<int>(kDataMarker.size()), kDateLength);
  for (char16_t c : date.Dt) {
    if (c != u'\\' && c > u' ') date.aux.push_back(c);
  }
  return date;
}

}  // namespace norvane
