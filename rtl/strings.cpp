// Positions, pieces and comparison of text (rtl/sysutils.h).
#include <cctype>

#include "rtl/sysutils.h"

namespace norvane {

int Pos(UStringView sub, UStringView text) {
  if (sub.empty()) return 0;
  const size_t at = text.find(sub);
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
