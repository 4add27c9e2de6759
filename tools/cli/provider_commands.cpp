#include "tools/cli/provider_commands.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "client/provider_client.h"
#include "platform/process.h"
#include "provider/packet_json.h"
#include "rtl/datetime.h"
#include "rtl/ustring.h"

namespace norvane {

namespace {

std::string Base64(std::string_view bytes) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kDigits[(n >> k) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string DateTimeText(double tdatetime) {
  const DateParts p = DecodeDateTime(TDateTime{tdatetime});
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

std::string NumberText(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // The shortest form that reads back to the same double.
  for (int precision = 1; precision <= 17; ++precision) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
    if (std::strtod(shorter, nullptr) == d) return shorter;
  }
  return buf;
}

// A 32-bit value with the digits it holds (15.9, not 15.899999618530273).
std::string SingleText(float f) {
  for (int precision = 1; precision <= 9; ++precision) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, static_cast<double>(f));
    if (std::strtof(shorter, nullptr) == f) return shorter;
  }
  return NumberText(static_cast<double>(f));
}

bool IsBinary(const packet::Column& c) {
  const packet::Attribute* subtype = c.Find("SUBTYPE");
  const auto* text = subtype != nullptr ? std::get_if<std::string>(&subtype->value) : nullptr;
  return c.code() == packet::kBytes &&
         (text == nullptr || *text == "Binary" || *text == "Graphics");
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A progress line on a terminal, rewritten in place.
class Progress {
 public:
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
    for (int i = 0; i < 20; ++i)
      bar[i] = done ? '#' : (i == packets % 20 ? '>' : (i < packets % 20 ? '=' : ' '));
    bar[20] = '\0';
    std::fprintf(to_, "\r%s [%s] %lld rows, %lld packets, %.1f MiB, %.1f s%s", provider_.c_str(),
                 bar, static_cast<long long>(rows), static_cast<long long>(packets),
                 static_cast<double>(bytes) / (1024.0 * 1024.0), seconds, done ? "\n" : "");
    std::fflush(to_);
  }

 private:
  std::FILE* to_;
  std::string provider_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string CellText(const packet::Column& column, const packet::Cell& cell) {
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
  for (const packet::Row& row : packet.rows) {
    for (size_t i = 0; i < row.cells.size(); ++i) {
      if (i > 0) out += ',';
      out += CsvField(CellText(packet.columns[i], row.cells[i]));
    }
    out += "\r\n";
  }
  return out;
}

int FetchRows(RemoteClient& client, const std::string& provider, const FetchOptions& options,
              std::FILE* out, std::FILE* progress) {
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
    packet::Packet packet = packet::ReadPacket(*r.packet, first ? nullptr : &all.columns);
    if (first) all.columns = packet.columns;
    ++packets;
    rows += r.recs_out;
    bytes += r.packet->size();
    if (options.json) {
      for (packet::Row& row : packet.rows) all.rows.push_back(std::move(row));
    } else {
      const std::string text = CsvRows(packet, first);
      std::fwrite(text.data(), 1, text.size(), out);
    }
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
  const packet::Packet errors = packet::ReadPacket(*applied.error_packet);
  std::fprintf(out, "%s: %d row(s) failed\n", provider.c_str(), applied.error_count);
  for (const packet::Row& row : errors.rows) {
    std::fprintf(out, "  delta row %s: %s\n", CellText(errors.columns[0], row.cells[0]).c_str(),
                 CellText(errors.columns[2], row.cells[2]).c_str());
  }
  return 4;
}

}  // namespace norvane
