/*
 * Converts text between UTF-8, UTF-16 and Windows-1252. AssignU decodes UTF-8 into a buffer sized
 * for the worst case, copying eight-byte ASCII runs at once, checking each multi-byte sequence and
 * putting one U+FFFD for each byte that starts no valid one. Utf8 goes the other way, rejoining
 * surrogate pairs before AppendUtf8 encodes each code point. The code-page routines use
 * kCp1252High in both directions. Utf8ToWindows1252 repeats AssignU's decoding but writes
 * code-page bytes directly, one per UTF-16 unit the text would have.
 */
#include "rtl/ustring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rtl/code_page.h"

namespace norvane {

namespace {

// Takes a code point no larger than U+10FFFF, and Utf8 never passes it a surrogate; for example
// U+20AC falls in the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

UString U(std::string_view utf8) {
  UString out;
  AssignU(out, utf8);
  return out;
}

void AssignU(UString& out, std::string_view utf8) {
  // Never more UTF-16 units than bytes: room for all of them, cut to size at the end.
  out.resize(utf8.size());
  char16_t* w = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    if (n - i >= 8) {
      uint64_t chunk = 0;
      std::memcpy(&chunk, p + i, 8);
      // The mask keeps the top bit of each of the eight bytes, so zero means all are ASCII; memcpy
      // reads them whatever their alignment.
      if ((chunk & 0x8080808080808080ull) == 0) {
        for (size_t k = 0; k < 8; ++k) w[k] = p[i + k];
        w += 8;
        i += 8;
        continue;
      }
    }
    const uint8_t b0 = p[i];
    if (b0 < 0x80) {
      *w++ = b0;
      ++i;
      continue;
    }
    // len stays 0 for a continuation byte or for 0xF8..0xFF, and that fails the check below.
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    }
    bool ok = len > 0 && i + static_cast<size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      const uint8_t b = p[i + static_cast<size_t>(k)];
      // A bad continuation byte fails only the lead byte: i moves on by one, so the next byte is
      // read afresh, e.g. E2 41 gives U+FFFD then A.
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin is indexed by length: C0 80 decodes to 0, below 0x80, so C0 becomes U+FFFD and the
      // lone 80 becomes another.
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      *w++ = u'\uFFFD';
      ++i;
      continue;
    }
    if (cp < 0x10000) {
      *w++ = static_cast<char16_t>(cp);
    } else {
      // Example: U+1F600 leaves 0xF600, whose top ten bits 0x3D and low ten bits 0x200 give the
      // pair D83D DE00.
      cp -= 0x10000;
      *w++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *w++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    i += static_cast<size_t>(len);
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

std::string Utf8(UStringView text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate joins only with a low one right after it: D83D DE00 becomes 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600, and the low unit is skipped.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

UString FromLatin1(std::string_view bytes) {
  UString out;
  out.reserve(bytes.size());
  for (char b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

namespace {

// Windows-1252 characters of the bytes 0x80..0x9F; the five unassigned bytes keep their value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

UString FromWindows1252(std::string_view bytes) {
  UString out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

std::string ToWindows1252(UStringView text) {
  std::string out(text.size(), '\0');
  ToWindows1252(text, out.data());
  return out;
}

namespace {

char Windows1252Byte(char16_t c) {
  // Below 0x80 and in 0xA0..0xFF the byte equals the unit; every other unit must be found in the
  // table.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  // A linear search of the 32 entries: a unit found at index i is byte 0x80 + i, and a C1 control
  // the table does not keep, such as U+0080, falls through to '?'.
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

void ToWindows1252(UStringView text, char* out) {
  // Eight units at a time: a run of ASCII is copied as it is, anything else unit by unit.
  size_t i = 0;
  for (; text.size() - i >= 8; i += 8, out += 8) {
    char16_t any = 0;
    // OR-ing the eight units leaves a bit at or above 0x80 set if any of them is not ASCII.
    for (size_t k = 0; k < 8; ++k) any = static_cast<char16_t>(any | text[i + k]);
    if ((any & 0xFF80) == 0) {
      for (size_t k = 0; k < 8; ++k) out[k] = static_cast<char>(text[i + k]);
    } else {
      for (size_t k = 0; k < 8; ++k) out[k] = Windows1252Byte(text[i + k]);
    }
  }
  for (; i < text.size(); ++i) *out++ = Windows1252Byte(text[i]);
}

size_t Utf8ToWindows1252(std::string_view utf8, std::string& out, size_t max_units) {
  // Never more units than bytes.
  const size_t room = std::min(utf8.size(), max_units);
  // out only grows, so a buffer kept between calls may hold stale bytes past the returned count;
  // callers read only that prefix.
  if (out.size() < room) out.resize(room);
  char* w = out.data();
  char* const end = w + room;
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n && w != end) {
    // Runs of ASCII, eight bytes at a time, are the same bytes in the code page.
    if (n - i >= 8 && end - w >= 8) {
      uint64_t chunk = 0;
      std::memcpy(&chunk, p + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        std::memcpy(w, p + i, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const uint8_t b0 = p[i];
    if (b0 < 0x80) {
      *w++ = static_cast<char>(b0);
      ++i;
      continue;
    }
    // The sequence is read as AssignU reads it: a bad byte is one U+FFFD, which the code
    // page cannot hold.
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    }
    bool ok = len > 0 && i + static_cast<size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      const uint8_t b = p[i + static_cast<size_t>(k)];
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      *w++ = '?';
      ++i;
      continue;
    }
    if (cp < 0x10000) {
      *w++ = Windows1252Byte(static_cast<char16_t>(cp));
    } else {
      // Two units, neither of them in the code page.
      *w++ = '?';
      // When max_units cuts a pair in two, only its first '?' is written, as ToWindows1252 of the
      // cut UTF-16 text would give.
      if (w != end) *w++ = '?';
    }
    i += static_cast<size_t>(len);
  }
  return static_cast<size_t>(w - out.data());
}

}  // namespace norvane
