// BCD values from and to decimal text; dates and times as the packets count them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "packet/packet.h"
#include "packet/packet_choices.h"

namespace norvane::packet {

namespace {

constexpr int kMaxDigits = 32;
constexpr double kMsPerDay = 86400000.0;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void NotDecimal(std::string_view text, const char* why) {
  std::string shown(text.substr(0, 64));
  if (text.size() > 64) shown += "...";
  throw PacketError("BCD: \"" + shown + "\" " + why);
}

}  // namespace

Bcd BcdFromDecimal(std::string_view text, int max_scale) {
  if (max_scale < 0) throw PacketError("BCD: negative maximum scale " + std::to_string(max_scale));
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const std::size_t int_begin = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  std::string_view int_part = text.substr(int_begin, i - int_begin);
  std::string_view frac;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    frac = text.substr(frac_begin, i - frac_begin);
  }
  if (i != text.size()) NotDecimal(text, "is no decimal number");
  if (int_part.empty() && frac.empty()) NotDecimal(text, "is no decimal number (no digits)");

  while (!int_part.empty() && int_part.front() == '0') int_part.remove_prefix(1);
  const std::size_t scale_limit = static_cast<std::size_t>(max_scale);
  std::string_view kept = frac.substr(0, std::min(frac.size(), scale_limit));
  // Half away from zero: the sign is apart, so the magnitude rounds up on a 5 or more.
  const bool round_up = frac.size() > scale_limit && frac[scale_limit] >= '5';
  bool carry_into_int = false;
  if (round_up) {
    while (!kept.empty() && kept.back() == '9') kept.remove_suffix(1);  // they become 0 and go
    carry_into_int = kept.empty();
  } else {
    while (!kept.empty() && kept.back() == '0') kept.remove_suffix(1);
  }
  if (int_part.size() + kept.size() > static_cast<std::size_t>(kMaxDigits))
    NotDecimal(text, "needs more than 32 digits");

  // Digits, most significant first.
  std::uint8_t digits[kMaxDigits + 1] = {};
  std::size_t n = 0;
  for (char c : int_part) digits[n++] = static_cast<std::uint8_t>(c - '0');
  std::size_t n_int = n;
  if (carry_into_int) {
    std::size_t k = n_int;
    while (k > 0 && digits[k - 1] == 9) digits[--k] = 0;
    if (k > 0) {
      ++digits[k - 1];
    } else {  // all nines (or no integer digits): one more leading digit
      for (std::size_t j = n_int; j > 0; --j) digits[j] = digits[j - 1];
      digits[0] = 1;
      ++n_int;
      n = n_int;
    }
  }
  for (char c : kept) digits[n++] = static_cast<std::uint8_t>(c - '0');
  if (round_up && !carry_into_int) ++digits[n - 1];  // the last kept digit was not a 9
  if (n > static_cast<std::size_t>(kMaxDigits)) NotDecimal(text, "needs more than 32 digits");

  const std::size_t scale = kept.size();
  bool nonzero = false;
  for (std::size_t j = 0; j < n; ++j) nonzero = nonzero || digits[j] != 0;
  if (n == 0) n = 1;  // zero: one digit 0

  Bcd out;
  out.bytes[0] = static_cast<std::uint8_t>(n);
  out.bytes[1] = static_cast<std::uint8_t>(scale | (negative && nonzero ? 0x80u : 0u));
  for (std::size_t j = 0; j < n; ++j)
    out.bytes[2 + j / 2] =
        static_cast<std::uint8_t>(out.bytes[2 + j / 2] | (j % 2 == 0 ? digits[j] << 4 : digits[j]));
  return out;
}

std::string BcdToDecimal(const Bcd& value) {
  const std::size_t precision = value.bytes[0];
  if (precision > static_cast<std::size_t>(kMaxDigits))
    throw PacketError("BCD: precision " + std::to_string(precision) + " above 32");
  if (choice::kRefuseSpecialBcd && (value.bytes[1] & 0x40) != 0)
    throw PacketError("BCD: special value (sign byte bit 6) has no decimal text");
  const bool negative = (value.bytes[1] & 0x80) != 0;
  const std::size_t scale = value.bytes[1] & 0x3F;
  char digits[kMaxDigits];
  bool nonzero = false;
  for (std::size_t j = 0; j < precision; ++j) {
    const unsigned byte = value.bytes[2 + j / 2];
    const unsigned d = j % 2 == 0 ? byte >> 4 : byte & 15;
    if (d > 9)
      throw PacketError("BCD: nibble " + std::to_string(d) + " of digit " + std::to_string(j + 1) +
                        " is not a decimal digit");
    digits[j] = static_cast<char>('0' + d);
    nonzero = nonzero || d != 0;
  }
  std::string out;
  out.reserve(precision + scale + 3);
  if (negative && nonzero) out += '-';
  const std::size_t n_int = precision > scale ? precision - scale : 0;
  std::size_t first = 0;
  while (first < n_int && digits[first] == '0') ++first;
  if (first == n_int)
    out += '0';
  else
    out.append(digits + first, n_int - first);
  if (scale > 0) {
    out += '.';
    if (scale > precision) out.append(scale - precision, '0');
    out.append(digits + n_int, precision - n_int);
  }
  return out;
}

// --- dates and times -------------------------------------------------------------

namespace {

// Whole days (truncated toward zero, as TDateTime counts) and milliseconds of the day
// (from the absolute fraction, rounded; may be 86 400 000).
void Split(double tdatetime, double& days, double& ms) {
  if (!std::isfinite(tdatetime) || std::fabs(tdatetime) > 1e9)
    throw PacketError("date-time value " + std::to_string(tdatetime) + " is out of range");
  days = std::trunc(tdatetime);
  ms = std::round(std::fabs(tdatetime - days) * kMsPerDay);
}

}  // namespace

std::int32_t DayNumberFromDateTime(double tdatetime) {
  double days = 0, ms = 0;
  Split(tdatetime, days, ms);
  return static_cast<std::int32_t>(days) + kDayNumberOffset;
}

double TimestampFromDateTime(double tdatetime) {
  double days = 0, ms = 0;
  Split(tdatetime, days, ms);
  return (days + kDayNumberOffset) * kMsPerDay + ms;
}

double DateTimeFromTimestamp(double timestamp) {
  if (!std::isfinite(timestamp) || std::fabs(timestamp) > 1e17)
    throw PacketError("timestamp " + std::to_string(timestamp) + " is out of range");
  double day_number = std::floor(timestamp / kMsPerDay);
  double ms = timestamp - day_number * kMsPerDay;
  if (ms < 0) {
    day_number -= 1;
    ms += kMsPerDay;
  } else if (ms >= kMsPerDay) {
    day_number += 1;
    ms -= kMsPerDay;
  }
  const double days = day_number - kDayNumberOffset;
  // A negative TDateTime keeps a positive fraction: -1.25 is the day before 1899-12-30 at 06:00.
  return days >= 0 ? days + ms / kMsPerDay : days - ms / kMsPerDay;
}

double DateTimeFromDayNumber(std::int32_t day_number) {
  return static_cast<double>(day_number) - kDayNumberOffset;
}

}  // namespace norvane::packet
