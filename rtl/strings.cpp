// Positions, pieces and comparison of text (rtl/sysutils.h).
#include <cctype>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rtl/sysutils.h"

namespace norvane {

namespace {

// The first place of `sub` (two units or more) in `text`, or npos. The places where both the
// first and the last unit of `sub` match are found eight at a time; only those are compared
// whole. The request texts are JSON, where the quote that begins most markers is everywhere.
size_t FindUnits(UStringView text, UStringView sub) {
  const size_t m = sub.size();
  if (m > text.size()) return UStringView::npos;
  const size_t starts = text.size() - m + 1;  // candidate places: [0, starts)
  const char16_t* s = text.data();
  const char16_t head = sub.front();
  const char16_t tail = sub.back();
  auto whole = [&](size_t at) {
    return std::char_traits<char16_t>::compare(s + at + 1, sub.data() + 1, m - 2) == 0;
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i heads = _mm_set1_epi16(static_cast<short>(head));
  const __m128i tails = _mm_set1_epi16(static_cast<short>(tail));
  for (; i + 8 <= starts; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, heads), _mm_cmpeq_epi16(b, tails))));
    while (mask != 0) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (whole(i + bit / 2)) return i + bit / 2;
      mask &= ~(3u << bit);
    }
  }
#endif
  for (; i < starts; ++i) {
    if (s[i] == head && s[i + m - 1] == tail && whole(i)) return i;
  }
  return UStringView::npos;
}

}  // namespace

int Pos(UStringView sub, UStringView text) {
  if (sub.empty()) return 0;
  const size_t at = sub.size() == 1 ? text.find(sub.front()) : FindUnits(text, sub);
  return at == UStringView::npos ? 0 : static_cast<int>(at) + 1;
}

UString Copy(UStringView text, int index, int count) {
  if (index < 1) index = 1;
  const auto start = static_cast<size_t>(index - 1);
  if (count <= 0 || start >= text.size()) return {};
  return UString(text.substr(start, static_cast<size_t>(count)));
}

UString Trim(UStringView text) { return TrimRight(TrimLeft(text)); }

UString TrimLeft(UStringView text) {
  size_t i = 0;
  while (i < text.size() && text[i] <= u' ') ++i;
  return UString(text.substr(i));
}

UString TrimRight(UStringView text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] <= u' ') --n;
  return UString(text.substr(0, n));
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace norvane
