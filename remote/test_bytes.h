// Test helper: bytes written as hex ("7B 22 ...") or mixed with literal text.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace norvane::remote::testing {

// "23 61 62 63" -> the 4 bytes. Spaces are ignored.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(static_cast<unsigned char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Shows bytes as hex, for readable failure messages.
inline std::string ToHex(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace norvane::remote::testing
