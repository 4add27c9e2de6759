/*
 * Turns a provider's packets into CSV or JSON text and runs the fetch and apply-changes commands
 * over a RemoteClient. FetchRows can first call setup methods, then asks ProviderClient for
 * packets in a loop. It reads each packet with the first packet's columns and either writes
 * CsvRows per packet or gathers the rows for one PacketToJson document at the end. CsvRows
 * classifies each column once; AppendCell writes each value into the growing line, and
 * QuoteFieldFrom then quotes it in place. CellText handles one value alone and is the fallback for
 * the less common cell types. ApplyChanges turns a JSON changes document into a delta using column
 * types fetched from the provider, sends it, and reports the failed rows.
 */
#include "tools/cli/provider_commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/provider_client.h"
#include "platform/process.h"
#include "provider/packet_json.h"
#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace norvane {

namespace {

void AppendBase64(std::string& out, std::string_view bytes) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = out.size();
  // Reserves the whole encoding up front: every started group of 3 bytes becomes 4 characters, so
  // 1 byte gives 4 and 4 bytes give 8.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Only full groups are handled here; the loop stops with 0, 1 or 2 bytes left.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out[at++] = kDigits[(n >> k) & 63];
  }
  // A tail of one or two bytes is zero-padded into a 24-bit group and the missing characters
  // become '='; 0xFF alone gives 63, 48 and so "/w==".
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out[at++] = kDigits[(n >> 18) & 63];
    out[at++] = kDigits[(n >> 12) & 63];
    out[at++] = i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out[at++] = '=';
  }
}

std::string Base64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string DateTimeText(double tdatetime) {
  const DateParts p = DecodeDateTime(TDateTime{tdatetime});
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

// The shortest "%.*g" form that reads back to the same double. No precision below the digit
// count of the shortest form that reads back (std::to_chars finds it) can read back, so the
// search starts there; it rarely takes a second step.
void AppendNumber(std::string& out, double d) {
  char buf[64];
  // Infinities and NaN are written by printf "%.17g" and skip the round-trip search.
  if (!std::isfinite(d)) {
    const int n = std::snprintf(buf, sizeof buf, "%.17g", d);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  const std::to_chars_result shortest =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  int digits = 0;
  // Counts the mantissa digits of the shortest scientific form, with sign, point and exponent
  // excluded: 0.1 + 0.2 gives "3.0000000000000004e-01", which has 17 digits.
  for (const char* c = buf; c < shortest.ptr && *c != 'e'; ++c) digits += *c >= '0' && *c <= '9';
  // Example: 100.0 has the one-digit shortest form "1e+02", and general format at precision 1
  // picks exponent notation because the exponent 2 is not below the precision, so "1e+02" is
  // written rather than "100".
  for (int precision = std::max(digits, 1); precision <= 17; ++precision) {
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    // Any double reads back exactly at 17 significant digits, so that step writes without the
    // check and the loop always returns.
    if (back == d || precision == 17) {
      out.append(buf, r.ptr);
      return;
    }
  }
}

// A 32-bit value with the digits it holds (15.9, not 15.899999618530273): the shortest "%.*g"
// form of at most 9 digits that reads back to the same single.
void AppendSingle(std::string& out, float f) {
  char buf[64];
  if (!std::isfinite(f)) {
    AppendNumber(out, static_cast<double>(f));
    return;
  }
  const std::to_chars_result shortest =
      std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  int digits = 0;
  for (const char* c = buf; c < shortest.ptr && *c != 'e'; ++c) digits += *c >= '0' && *c <= '9';
  // The same search as AppendNumber, but the digit count comes from the float's own shortest form
  // and the read-back is done as a float. For example, 15.9f gives "1.59e+01", which has 3 digits,
  // and precision 3 of its double value gives "15.9".
  for (int precision = std::max(digits, 1); precision <= 9; ++precision) {
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f),
                                                 std::chars_format::general, precision);
    float back = 0;
    std::from_chars(buf, r.ptr, back);
    if (back == f) {
      out.append(buf, r.ptr);
      return;
    }
  }
  // When no precision up to 9 reads back as the same float, the value is written by AppendNumber
  // as a double.
  AppendNumber(out, static_cast<double>(f));
}

std::string NumberText(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

std::string SingleText(float f) {
  std::string out;
  AppendSingle(out, f);
  return out;
}

// Each Windows-1252 byte in UTF-8, as FromWindows1252 and Utf8 make it.
struct Windows1252Utf8 {
  // Builds each entry by passing that single byte through FromWindows1252 and Utf8, so the fast
  // path writes the same bytes the general conversion would; each row holds up to 4 bytes.
  Windows1252Utf8() {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const std::string utf8 = Utf8(FromWindows1252(std::string_view(&byte, 1)));
      length[b] = static_cast<uint8_t>(utf8.size());
      std::memcpy(bytes[b], utf8.data(), utf8.size());
    }
  }
  char bytes[256][4] = {};
  uint8_t length[256] = {};
};

void AppendWindows1252AsUtf8(std::string& out, std::string_view text) {
  // A function-local static, so the 256 conversions run only on first use.
  static const Windows1252Utf8 table;
  size_t plain = 0;  // the run of ASCII bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) continue;
    // ASCII bytes are not copied one by one: each high byte flushes the pending ASCII run with one
    // append and then writes its table entry.
    out.append(text.data() + plain, i - plain);
    out.append(table.bytes[b], table.length[b]);
    plain = i + 1;
  }
  // Copies the ASCII run after the last high byte, or the whole text when it has no high byte.
  out.append(text.data() + plain, text.size() - plain);
}

bool IsBinary(const packet::Column& c) {
  const packet::Attribute* subtype = c.Find("SUBTYPE");
  // A bytes column counts as binary unless it has a string SUBTYPE other than "Binary" or
  // "Graphics". A missing subtype, or one that is not a string, means binary, while a "Text" memo
  // blob is written as text.
  const auto* text = subtype != nullptr ? std::get_if<std::string>(&subtype->value) : nullptr;
  return c.code() == packet::kBytes &&
         (text == nullptr || *text == "Binary" || *text == "Graphics");
}

// Quotes the field that begins at `start` of `out` when it holds a comma, a quote, CR or LF.
void QuoteFieldFrom(std::string& out, size_t start) {
  bool special = false;
  // Scans only from `start`, so earlier fields and separators already in `out` are left alone.
  for (size_t i = start; i < out.size() && !special; ++i) {
    const char c = out[i];
    special = c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  if (!special) return;
  // The field is copied out and rewritten after an opening quote with each quote doubled: say "hi"
  // becomes "say ""hi""".
  const std::string text = out.substr(start);
  out.resize(start);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string CsvField(const std::string& text) {
  std::string out = text;
  QuoteFieldFrom(out, 0);
  return out;
}

// How a column's values are written, told once per packet.
enum class CellKind { kBinary, kDate, kTimestamp, kSingle, kOther };

// Called once per column per packet, so SUBTYPE is looked up once per column instead of once per
// cell.
CellKind KindOf(const packet::Column& column) {
  if (IsBinary(column)) return CellKind::kBinary;
  switch (column.code()) {
    case packet::kDate:
      return CellKind::kDate;
    case packet::kTimestamp:
      return CellKind::kTimestamp;
    case packet::kSingle:
      return CellKind::kSingle;
    default:
      return CellKind::kOther;
  }
}

// One value as CellText writes it, appended to `out`.
void AppendCell(std::string& out, CellKind kind, const packet::Cell& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) {
    if (kind == CellKind::kBinary) {
      AppendBase64(out, *s);
      return;
    }
    // Trailing NUL bytes are dropped before the conversion; NULs inside the text are kept.
    std::string_view text = *s;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    AppendWindows1252AsUtf8(out, text);
    return;
  }
  if (const auto* d = std::get_if<double>(&cell)) {
    if (kind == CellKind::kTimestamp) {
      out += DateTimeText(packet::DateTimeFromTimestamp(*d));
    } else if (kind == CellKind::kSingle) {
      AppendSingle(out, static_cast<float>(*d));
    } else {
      AppendNumber(out, *d);
    }
    return;
  }
  if (const auto* i = std::get_if<std::int64_t>(&cell)) {
    if (kind == CellKind::kDate) {
      // The day number becomes a date-time, and only its first 10 characters, YYYY-MM-DD, are
      // kept.
      out += DateTimeText(packet::DateTimeFromDayNumber(static_cast<int32_t>(*i))).substr(0, 10);
    } else {
      char buf[24];
      const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, *i);
      out.append(buf, r.ptr);
    }
    return;
  }
  // Null writes nothing, which leaves an empty field.
  if (std::holds_alternative<packet::Null>(cell)) return;
  // Other cell types, such as wide text, BCD, booleans and SQL time stamps, go through CellText
  // with a default-constructed column.
  packet::Column column;  // the rest does not depend on the column
  out += CellText(column, cell);
}

// A progress line on a terminal, rewritten in place.
class Progress {
 public:
  // `to_` is null unless `to` is a terminal, which turns every Update into a no-op, so redirected
  // output gets no carriage-return lines.
  Progress(std::FILE* to, std::string provider)
      : to_(to != nullptr && platform::IsTerminal(to) ? to : nullptr),
        provider_(std::move(provider)),
        start_(std::chrono::steady_clock::now()) {}
  void Update(int64_t rows, int64_t packets, size_t bytes, bool done) {
    if (to_ == nullptr) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Without a row count from the server the bar cannot show a share: it moves one step per
    // packet and fills when the rows run out.
    char bar[21];
    // With 3 packets the bar reads "===>" followed by 16 spaces. After 20 packets it starts over
    // with '>' in the first place.
    for (int i = 0; i < 20; ++i)
      bar[i] = done ? '#' : (i == packets % 20 ? '>' : (i < packets % 20 ? '=' : ' '));
    bar[20] = '\0';
    // The leading '\r' returns to the line start so that each update overwrites the last; only the
    // final call, with `done` set, ends the line with a newline.
    std::fprintf(to_, "\r%s [%s] %lld rows, %lld packets, %.1f MiB, %.1f s%s", provider_.c_str(),
                 bar, static_cast<long long>(rows), static_cast<long long>(packets),
                 static_cast<double>(bytes) / (1024.0 * 1024.0), seconds, done ? "\n" : "");
    // Flushed every time because no newline is written until the end.
    std::fflush(to_);
  }

 private:
  std::FILE* to_;
  std::string provider_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string CellText(const packet::Column& column, const packet::Cell& cell) {
  // Narrow strings become base64 in binary columns; otherwise trailing NULs are dropped and the
  // bytes are read as Windows-1252.
  if (const auto* s = std::get_if<std::string>(&cell)) {
    if (IsBinary(column)) return Base64(*s);
    std::string_view text = *s;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return Utf8(FromWindows1252(text));
  }
  if (const auto* w = std::get_if<std::u16string>(&cell)) return Utf8(*w);
  if (const auto* i = std::get_if<std::int64_t>(&cell)) {
    if (column.code() == packet::kDate)
      return DateTimeText(packet::DateTimeFromDayNumber(static_cast<int32_t>(*i))).substr(0, 10);
    return std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&cell)) {
    if (column.code() == packet::kTimestamp) return DateTimeText(packet::DateTimeFromTimestamp(*d));
    if (column.code() == packet::kSingle) return SingleText(static_cast<float>(*d));
    return NumberText(*d);
  }
  if (const auto* b = std::get_if<packet::Bcd>(&cell)) return packet::BcdToDecimal(*b);
  if (const auto* flag = std::get_if<bool>(&cell)) return *flag ? "true" : "false";
  if (const auto* t = std::get_if<packet::SqlTimestamp>(&cell)) {
    char buf[64];
    // The fraction is padded to three digits, so a fraction of 7 prints as ".007".
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", t->year, t->month, t->day,
                  t->hour, t->minute, t->second, t->fraction);
    return buf;
  }
  return "";  // null (or unchanged)
}

std::string CsvRows(const packet::Packet& packet, bool header) {
  std::string out;
  if (header) {
    for (size_t i = 0; i < packet.columns.size(); ++i) {
      if (i > 0) out += ',';
      out += CsvField(packet.columns[i].name);
    }
    out += "\r\n";
  }
  std::vector<CellKind> kinds;
  kinds.reserve(packet.columns.size());
  for (const packet::Column& c : packet.columns) kinds.push_back(KindOf(c));
  for (const packet::Row& row : packet.rows) {
    const size_t row_start = out.size();
    // Cells are matched to columns by position, so a row must not have more cells than the packet
    // has columns.
    for (size_t i = 0; i < row.cells.size(); ++i) {
      if (i > 0) out += ',';
      const size_t start = out.size();
      // Each value is appended first and then quoted in place from `start`, so no temporary string
      // is built per field.
      AppendCell(out, kinds[i], row.cells[i]);
      QuoteFieldFrom(out, start);
    }
    out += "\r\n";
    // Example: a 60-byte first row in a 100-row packet reserves 60 * 101 * 9 / 8 = 6817 more bytes
    // beyond what is already written.
    if (&row == &packet.rows.front()) {
      // Rows are about the size of the first: room for all of them at once.
      out.reserve(out.size() + (out.size() - row_start) * (packet.rows.size() + 1) * 9 / 8);
    }
  }
  return out;
}

int FetchRows(RemoteClient& client, const std::string& provider, const FetchOptions& options,
              std::FILE* out, std::FILE* progress) {
  // Each method in calls_first is called in order, in the same session, before any rows are
  // requested, with one empty UString for each input parameter.
  for (const std::string& method : options.calls_first) {
    const auto& params = client.Parameters(method);
    std::vector<CallArg> empty;
    for (const auto& p : params) {
      if (p.direction == remote::Direction::kIn) empty.emplace_back(UString());
    }
    client.Call(method, empty);
  }
  ProviderClient providers(client);
  Progress bar(progress, provider);
  packet::Packet all;  // JSON output gathers the rows into one document
  int64_t rows = 0, packets = 0;
  size_t bytes = 0;
  for (bool first = true;; first = false) {
    // The first request asks for the column descriptions; the later ones carry on.
    const ProviderClient::Records r =
        providers.GetRecords(provider, options.packet_rows, first ? 1 : 0);
    if (!r.packet) break;
    // Only the first packet carries column descriptions; later ones are read against the columns
    // saved from it in `all`.
    packet::Packet packet = packet::ReadPacket(*r.packet, first ? nullptr : &all.columns);
    if (first) all.columns = packet.columns;
    ++packets;
    rows += r.recs_out;
    // Progress counts the raw packet bytes, not the CSV or JSON text written.
    bytes += r.packet->size();
    if (options.json) {
      // JSON moves each packet's rows into one document; CSV writes each packet as it arrives,
      // with the header only for the first.
      for (packet::Row& row : packet.rows) all.rows.push_back(std::move(row));
    } else {
      const std::string text = CsvRows(packet, first);
      std::fwrite(text.data(), 1, text.size(), out);
    }
    // With packet_rows 500 and 1200 rows, the packets hold 500, 500 and 200, and the short one
    // ends the loop. With -1, the first packet ends it.
    const bool done = options.packet_rows < 0 || r.recs_out != options.packet_rows;
    bar.Update(rows, packets, bytes, done);
    if (done) break;
  }
  if (options.json) {
    const std::string text = provider::PacketToJson(all);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
  }
  return 0;
}

int ApplyChanges(RemoteClient& client, const std::string& provider, const std::string& changes,
                 int32_t max_errors, std::FILE* out) {
  ProviderClient providers(client);
  std::string delta = changes;
  // Changes that begin with these four bytes are sent unchanged as a binary delta; anything else
  // is parsed as JSON.
  const bool binary =
      changes.size() >= 4 && std::memcmp(changes.data(), "\x96\x19\xE0\xBD", 4) == 0;
  if (!binary) {
    // A JSON document names columns: their packet types come from the provider itself.
    const ProviderClient::Records meta = providers.GetRecords(provider, 0, 1);
    if (!meta.packet) throw Exception(provider + " sent no column descriptions");
    delta = provider::DeltaFromJson(changes, packet::ReadPacket(*meta.packet).columns);
  }
  const ProviderClient::Applied applied = providers.ApplyUpdates(provider, delta, max_errors);
  if (!applied.error_packet) {
    std::fprintf(out, "%s: every change applied\n", provider.c_str());
    return 0;
  }
  // Each error row is printed from its first and third columns, both through CellText.
  const packet::Packet errors = packet::ReadPacket(*applied.error_packet);
  std::fprintf(out, "%s: %d row(s) failed\n", provider.c_str(), applied.error_count);
  for (const packet::Row& row : errors.rows) {
    std::fprintf(out, "  delta row %s: %s\n", CellText(errors.columns[0], row.cells[0]).c_str(),
                 CellText(errors.columns[2], row.cells[2]).c_str());
  }
  // Exit code 4 means some rows failed; FetchRows returns 0.
  return 4;
}

}  // namespace norvane
