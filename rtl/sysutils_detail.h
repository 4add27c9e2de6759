// Small helpers shared by the sources behind rtl/sysutils.h; not part of its interface.
#pragma once

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane::sysutils_detail {

inline bool IsAsciiLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

inline char16_t ToUpperAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c;
}

// EConvertError with the platform's message: "'<text>' <what>".
[[noreturn]] inline void ThrowConvert(UStringView text, const char* what) {
  throw EConvertError("'" + Utf8(text) + "' " + what);
}

}  // namespace norvane::sysutils_detail
