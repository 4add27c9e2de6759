/*
 * Turns the recorded entries of one connection into readable items and notes. A message is parsed
 * as JSON and walked into one Item per leaf, each with a dotted path. Its binary blocks are split
 * into row fields, decoded by the parameter types that earlier prepare answers supplied, and
 * further into variants and data packets. Conversation keeps per-connection state: commands_ maps
 * a handle to its prepared text and parameters, and the last_ fields remember the latest request
 * so that an answer can be tied to it. Items, Headline and Describe read that state and must see
 * an entry before Learn takes the same entry in.
 */
#include "relay/decode.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <regex>

#include "packet/packet.h"
#include "remote/json.h"
#include "remote/olevariant.h"
#include "rtl/ustring.h"

namespace norvane::relay {

namespace {

using remote::DataType;
using remote::Json;

// Quoted cuts a text after this many characters, counted by lead bytes rather than by bytes.
constexpr std::size_t kShownChars = 80;
// Describe lists at most this many packet rows, then a count of the rows left out.
constexpr std::size_t kRowsInNotes = 5;

// Gives uppercase hex pairs separated by spaces for at most `max` bytes; longer input gets the
// full size appended. For example, 30 bytes with max 24 give 24 pairs, then " ... (30 bytes)".
// Empty input gives "".
std::string Hex(std::string_view bytes, std::size_t max = 24) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    if (i > 0) out += ' ';
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  if (bytes.size() > max) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Wraps a UTF-8 text in double quotes and escapes CR, LF, the quote and the backslash. Once the
// text goes past kShownChars characters, the output closes the quote and gives the total byte size
// in place of the rest.
std::string Quoted(const std::string& utf8) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    // The && only counts lead bytes (any byte not of the form 10xxxxxx), so a multibyte character
    // counts once and its continuation bytes are copied after it.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kShownChars) {
      out += "\"... (" + std::to_string(utf8.size()) + " bytes)";
      return out;
    }
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// %.17g gives enough significant digits for the text to read back to the same double, so equal
// values compare equal as text and different ones differ.
std::string Number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Groups the wire data types into the words used in paths and error notes; an unlisted type shows
// its numeric code, for example "type 12".
std::string TypeName(DataType t) {
  switch (t) {
    case DataType::kString:
    case DataType::kAnsiString:
      return "string";
    case DataType::kInteger:
    case DataType::kSmallInt:
    case DataType::kInt64:
      return "integer";
    case DataType::kDouble:
      return "double";
    case DataType::kBoolean:
      return "boolean";
    case DataType::kBlob:
      return "blob";
    case DataType::kOleVariant:
      return "OleVariant";
    case DataType::kJsonValue:
      return "JSON";
    case DataType::kDateTime:
    case DataType::kTimeStamp:
      return "date-time";
    default:
      return "type " + std::to_string(static_cast<int>(t));
  }
}

// Gives one text per alternative of a packet cell through a visitor. Narrow strings pass through U
// and then Utf8, and UTF-16 strings through Utf8. A BCD that BcdToDecimal rejects is shown as hex
// of its 18 raw bytes.
std::string CellText(const packet::Cell& cell) {
  struct {
    std::string operator()(packet::Null) const { return "null"; }
    std::string operator()(packet::Unchanged) const { return "unchanged"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(double v) const { return Number(v); }
    std::string operator()(const packet::Bcd& v) const {
      try {
        return packet::BcdToDecimal(v);
      } catch (const std::exception&) {
        return "BCD " + Hex(std::string_view(reinterpret_cast<const char*>(v.bytes), 18));
      }
    }
    std::string operator()(const packet::SqlTimestamp& v) const {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%03u", v.year, v.month, v.day,
                    v.hour, v.minute, v.second, v.fraction);
      return buf;
    }
    std::string operator()(const std::string& v) const { return Utf8(U(std::string_view(v))); }
    std::string operator()(const std::u16string& v) const { return Utf8(v); }
  } visit;
  return std::visit(visit, cell);
}

// Marks column type codes whose values come from a clock; PacketItems tags the cells of these
// columns Varies::kTime.
bool IsTimeCode(packet::TypeCode code) {
  return code == packet::kDate || code == packet::kTime || code == packet::kTimestamp ||
         code == packet::kSqlTimestamp || code == packet::kSqlTimestampOffset;
}

// The items of a data packet, under `path`.
void PacketItems(const std::string& path, std::string_view bytes, std::vector<Item>& out) {
  packet::Packet p;
  // An unreadable packet yields a single item that holds the raw bytes and the reader's message,
  // and nothing more.
  try {
    p = packet::ReadPacket(bytes);
  } catch (const std::exception& e) {
    out.push_back({path + " data packet", std::string(bytes),
                   "data packet that cannot be read: " + std::string(e.what()), Item::Varies::kNo});
    return;
  }
  // The header item's value is the column list: each name followed by its type word in eight hex
  // digits, joined by ", ".
  std::string columns;
  for (const packet::Column& c : p.columns) {
    char word[12];
    std::snprintf(word, sizeof word, "%08X", c.type_word);
    columns += (columns.empty() ? "" : ", ") + c.name + " " + word;
  }
  out.push_back({path + " data packet", columns,
                 std::to_string(p.columns.size()) + " columns (" + columns + "), " +
                     std::to_string(p.rows.size()) + " rows",
                 Item::Varies::kNo});
  // Adds one item per cell, with the path "<path> row <r> <column>"; Describe looks for " row " to
  // group these cells into row lines. Cells beyond the column count are skipped. Text cells are
  // compared raw but shown quoted.
  for (std::size_t r = 0; r < p.rows.size(); ++r) {
    for (std::size_t c = 0; c < p.rows[r].cells.size() && c < p.columns.size(); ++c) {
      const std::string text = CellText(p.rows[r].cells[c]);
      const bool is_text = std::holds_alternative<std::string>(p.rows[r].cells[c]) ||
                           std::holds_alternative<std::u16string>(p.rows[r].cells[c]);
      out.push_back({path + " row " + std::to_string(r) + " " + p.columns[c].name, text,
                     is_text ? Quoted(text) : text,
                     IsTimeCode(p.columns[c].code()) ? Item::Varies::kTime
                     : is_text                       ? Item::Varies::kText
                                                     : Item::Varies::kNo});
    }
  }
}

// Handles a blob holding a variant stream. A stream that carries a data packet is expanded by
// PacketItems; any other variant becomes one item. If decoding throws, the item shows the raw
// bytes in hex.
void VariantItems(const std::string& path, const std::string& bytes, std::vector<Item>& out) {
  try {
    const remote::VariantStream v = remote::DecodeVariantStream(std::string_view(bytes));
    if (v.is_packet) {
      PacketItems(path, v.packet, out);
      return;
    }
    std::string shown;
    switch (v.value.type) {
      case remote::kVarEmpty:
        shown = "variant: empty";
        break;
      case remote::kVarNull:
        shown = "variant: null";
        break;
      case remote::kVarOleStr:
        shown = "variant string " + Quoted(Utf8(v.value.text));
        break;
      case remote::kVarDouble:
      case remote::kVarSingle:
      case remote::kVarDate:
        shown = "variant " + Number(v.value.real);
        break;
      default:
        // An array variant (kVarArray bit set) is shown as hex of the whole blob; any other type
        // is shown by its integer member.
        shown = "variant of type " + std::to_string(v.value.type) + ": " +
                ((v.value.type & remote::kVarArray) != 0 ? Hex(bytes)
                                                         : std::to_string(v.value.integer));
    }
    out.push_back({path, bytes, shown, Item::Varies::kNo});
  } catch (const std::exception&) {
    out.push_back({path, bytes, "bytes " + Hex(bytes), Item::Varies::kNo});
  }
}

// The items of one row field.
void FieldItems(const std::string& path, const std::optional<remote::ParamDesc>& param,
                const remote::RawField& raw, std::size_t begin, std::size_t end,
                std::vector<Item>& out) {
  // first marks where this field's items begin. A failure can then drop partial items, and the
  // byte span can be stamped on all of them at the end.
  const std::size_t first = out.size();
  try {
    if (!param) {
      // No description: the field's form tells what it can.
      switch (raw.form) {
        case remote::RawField::Form::kNull:
          out.push_back({path, "null", "null"});
          break;
        case remote::RawField::Form::kJson:
          out.push_back({path, std::string(raw.bytes), std::string(raw.bytes)});
          break;
        case remote::RawField::Form::kOverflow:
          out.push_back({path, std::string(raw.bytes),
                         "long value: " + std::to_string(raw.bytes.size()) +
                             " bytes here, the rest in more_blob pieces"});
          break;
        default: {
          // With no bytes only the header is left: the flag picks header 60 or 20, and the note
          // lists the values each one could stand for.
          if (raw.bytes.empty()) {
            out.push_back({path, raw.flag ? "60" : "20",
                           raw.flag ? "header 60: 0, true or an empty text"
                                    : "header 20: false or an empty text"});
            break;
          }
          // Any other undescribed form is shown as at most 8 hex bytes, together with its reading
          // as a field string.
          std::string text = Utf8(remote::DecodeFieldString(raw.bytes));
          out.push_back({path, std::string(raw.bytes),
                         Hex(raw.bytes, 8) + " (as text " + Quoted(text) + ")"});
        }
      }
    } else {
      // The field is decoded by its declared type, and the alternative that results picks the
      // item. Blobs go through VariantItems and may expand into packet items. Dates, times and
      // timestamps are tagged kTime, and strings kText.
      const remote::FieldValue v = remote::DecodeField(param->type, raw);
      const std::string name = path;
      if (std::holds_alternative<std::monostate>(v)) {
        out.push_back({name, "null", "null"});
      } else if (const auto* b = std::get_if<bool>(&v)) {
        out.push_back({name, *b ? "true" : "false", *b ? "true" : "false"});
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out.push_back({name, std::to_string(*i), std::to_string(*i)});
      } else if (const auto* d = std::get_if<double>(&v)) {
        out.push_back({name, Number(*d), Number(*d)});
      } else if (const auto* s = std::get_if<UString>(&v)) {
        const std::string text = Utf8(*s);
        out.push_back({name, text, Quoted(text), Item::Varies::kText});
      } else if (const auto* blob = std::get_if<remote::Blob>(&v)) {
        VariantItems(name, blob->bytes, out);
      } else if (const auto* json = std::get_if<remote::JsonText>(&v)) {
        out.push_back({name, json->text, json->text});
      } else if (const auto* ts = std::get_if<remote::Timestamp>(&v)) {
        out.push_back({name, std::to_string(ts->milliseconds),
                       "time " + std::to_string(ts->milliseconds) + " ms", Item::Varies::kTime});
      } else if (const auto* date = std::get_if<remote::WireDate>(&v)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date->year, date->month, date->day);
        out.push_back({name, buf, buf, Item::Varies::kTime});
      } else if (const auto* tod = std::get_if<remote::TimeOfDay>(&v)) {
        out.push_back({name, std::to_string(tod->milliseconds),
                       std::to_string(tod->milliseconds) + " ms", Item::Varies::kTime});
      } else if (const auto* inc = std::get_if<remote::Incomplete>(&v)) {
        out.push_back({name, inc->head,
                       "long value: " + std::to_string(inc->head.size()) +
                           " bytes here, the rest in more_blob pieces"});
      } else {
        // Alternatives not handled above fall back to hex of the raw bytes.
        out.push_back({name, std::string(raw.bytes), Hex(raw.bytes)});
      }
    }
  } catch (const std::exception& e) {
    // Items already pushed for this field (for example by VariantItems) are dropped and replaced
    // by one error item. That item names the expected type and shows the raw bytes.
    out.resize(first);
    out.push_back({path, std::string(raw.bytes),
                   "cannot be read as " + (param ? TypeName(param->type) : std::string("a value")) +
                       ": " + e.what() + " (bytes " + Hex(raw.bytes) + ")"});
  }
  // Every item of the field, the error item included, gets the field's absolute byte span [begin,
  // end).
  for (std::size_t k = first; k < out.size(); ++k) {
    out[k].begin = begin;
    out[k].end = end;
  }
}

// Walks the fields of one binary row; offset is the row's position in the message, so the spans
// come out absolute. Field i takes the i-th parameter description when params has one, which adds
// the name and type to its path. Fields past the list stay undescribed.
void RowItems(std::string_view row, std::size_t offset,
              const std::vector<remote::ParamDesc>* params, std::vector<Item>& out) {
  remote::RowReader reader(row);
  for (std::size_t i = 0; !reader.AtEnd(); ++i) {
    const std::size_t begin = reader.position();
    remote::RawField raw;
    try {
      raw = reader.NextRaw();
    } catch (const std::exception& e) {
      // A field that cannot be split ends the row: one item covers the rest, from this field's
      // start to the row's end.
      out.push_back({"row field " + std::to_string(i), std::string(row.substr(begin)),
                     "cannot be read: " + std::string(e.what()), Item::Varies::kNo, offset + begin,
                     offset + row.size()});
      return;
    }
    std::optional<remote::ParamDesc> param;
    std::string path = "row field " + std::to_string(i);
    if (params != nullptr && i < params->size()) {
      param = (*params)[i];
      path += " " + Utf8((*params)[i].name) + " (" + TypeName((*params)[i].type) + ")";
    }
    FieldItems(path, param, raw, offset + begin, offset + reader.position(), out);
  }
}

// Descends recursively through a parsed message and emits items with JSON-style paths such as
// ".result[0].handle[0]"; Items strips the leading dot. Each non-empty binary block takes the next
// pair from blocks, in the order the walk meets the blocks.
struct Walk {
  // Holds the byte ranges of binary blocks as found by the framer; only .first is read, as a
  // block's offset in the message. next_block is the next unused pair.
  const std::vector<std::pair<std::size_t, std::size_t>>* blocks;
  std::size_t next_block = 0;
  const std::vector<remote::ParamDesc>* row_params = nullptr;
  bool rows = false;  // data blocks under this message are parameter rows
  std::vector<Item>* out;

  void Value(const Json& v, const std::string& path) {
    switch (v.type()) {
      case Json::Type::kObject:
        for (const auto& [key, member] : v.AsObject()) Value(member, path + "." + Utf8(key));
        return;
      case Json::Type::kArray: {
        const auto& a = v.AsArray();
        for (std::size_t i = 0; i < a.size(); ++i) {
          Value(a[i], path + "[" + std::to_string(i) + "]");
        }
        return;
      }
      case Json::Type::kBinary: {
        const remote::BinaryBlock& b = v.AsBinary();
        std::size_t offset = 0;
        // An empty block uses up no pair. When the pairs run out, the offset stays 0.
        if (!b.payload.empty() && next_block < blocks->size()) {
          offset = (*blocks)[next_block++].first;
        }
        out->push_back({path + " count", std::to_string(b.count), std::to_string(b.count)});
        if (b.payload.empty()) return;
        // Only blocks under a key named data, in a message that Items marked as rows, are split
        // into row fields. Other blocks stay whole as one bytes item with their span.
        if (rows && path.ends_with(".data")) {
          RowItems(b.payload, offset, row_params, *out);
        } else {
          out->push_back({path + " bytes", b.payload, Hex(b.payload), Item::Varies::kNo, offset,
                          offset + b.payload.size()});
        }
        return;
      }
      case Json::Type::kString: {
        const std::string text = Utf8(v.AsString());
        out->push_back({path, text, Quoted(text), Item::Varies::kText});
        return;
      }
      case Json::Type::kInteger: {
        const std::string n = std::to_string(v.AsInt());
        Item::Varies varies = Item::Varies::kNo;
        // The first element of a handle array is a command handle the server numbers itself, so it
        // is tagged kHandle.
        if (path.ends_with(".handle[0]")) varies = Item::Varies::kHandle;
        out->push_back({path, n, n, varies});
        return;
      }
      case Json::Type::kBool:
        out->push_back({path, v.AsBool() ? "true" : "false", v.AsBool() ? "true" : "false"});
        return;
      case Json::Type::kNull:
        out->push_back({path, "null", "null"});
        return;
    }
  }
};

// Skips leading whitespace and 0xB7 bytes before parsing; any parse error gives nullopt.
std::optional<Json> Parse(const std::string& bytes) {
  std::size_t start = 0;
  while (start < bytes.size() &&
         (bytes[start] == ' ' || bytes[start] == '\t' || bytes[start] == '\r' ||
          bytes[start] == '\n' || static_cast<unsigned char>(bytes[start]) == 0xB7)) {
    ++start;
  }
  try {
    return remote::ParseJson(std::string_view(bytes).substr(start));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives "" when the method member is absent or is not a string.
std::string MethodOf(const Json& m) {
  const Json* method = m.Find(u"method");
  return method != nullptr && method->IsString() ? Utf8(method->AsString()) : "";
}

}  // namespace

// Gives the explanation for each Varies kind, and "" for kNo.
const char* VariesReason(Item::Varies varies) {
  switch (varies) {
    case Item::Varies::kHandle:
      return "a command handle (each server numbers the commands of a session itself; replay "
             "sends the live handles)";
    case Item::Varies::kSession:
      return "the connection handle";
    case Item::Varies::kTime:
      return "a date or time (taken from the clock when the answer is made)";
    case Item::Varies::kText:
      return "dates, times or sale codes inside a text (taken from the clock and the "
             "database's counters)";
    case Item::Varies::kNo:
      break;
  }
  return "";
}

// Texts over 64 KiB come back unchanged. Dates such as 1/2/24 or 2024-01-02 become <date>, and
// times such as 9:05 or 09:05:07.123 become <time>. A labelled code such as "Sale:   -42" becomes
// "Sale: <code>". The leading group and (?![0-9]) keep a match out of longer digit runs, so
// "12024-01-02" stays as it is.
std::string WithoutVaryingParts(const std::string& text) {
  if (text.size() > 64 * 1024) return text;
  // A digit run is replaced only whole: what stands before it is kept in the first group.
  static const std::regex kDate(
      R"((^|[^0-9])(\d{1,2}/\d{1,2}/\d{2,4}|\d{4}-\d{2}-\d{2})(?![0-9]))");
  static const std::regex kTime(R"((^|[^0-9])\d{1,2}:\d{2}(:\d{2}(\.\d{1,3})?)?(?![0-9]))");
  static const std::regex kCode(
      "(C\xC3\xB3"
      "digo da venda interna|ID Venda|Venda|Pedido|Sale): *-?\\d+");
  // Dates are replaced before times, so "2024-01-02 10:30" ends as "<date> <time>".
  std::string out = std::regex_replace(text, kDate, "$1<date>");
  out = std::regex_replace(out, kTime, "$1<time>");
  return std::regex_replace(out, kCode, "$1: <code>");
}

// A non-message entry becomes one hex item over all its bytes, and a message that is not a JSON
// object becomes one "message" item. Otherwise the entry is framed again to find where its binary
// blocks lie. Those offsets are used only when framing yields exactly one unit; otherwise blocks
// get offset 0.
std::vector<Item> Conversation::Items(const Entry& entry) const {
  std::vector<Item> out;
  if (entry.kind != Entry::Kind::kMessage) {
    out.push_back(
        {"bytes", entry.bytes, Hex(entry.bytes), Item::Varies::kNo, 0, entry.bytes.size()});
    return out;
  }
  const std::optional<Json> m = Parse(entry.bytes);
  if (!m || !m->IsObject()) {
    out.push_back({"message", entry.bytes, "not readable as a message", Item::Varies::kNo, 0,
                   entry.bytes.size()});
    return out;
  }
  Framer framer(entry.direction == Direction::kToServer ? Framer::Side::kFromClient
                                                        : Framer::Side::kFromServer);
  std::vector<Unit> units;
  framer.Feed(entry.bytes, units);
  std::vector<std::pair<std::size_t, std::size_t>> none;
  Walk walk{units.size() == 1 ? &units[0].blocks : &none, 0, nullptr, false, &out};
  const std::string method = MethodOf(*m);
  // An execute request carries parameter rows. They are typed by the command that its first
  // param's handle names, when a prepare answer taught that handle.
  if (entry.direction == Direction::kToServer && method == "execute") {
    walk.rows = true;
    const Json* params = m->Find(u"params");
    if (params != nullptr && params->IsArray() && !params->AsArray().empty()) {
      const Json* handle = params->AsArray()[0].Find(u"handle");
      if (handle != nullptr && handle->IsArray() && !handle->AsArray().empty() &&
          handle->AsArray()[0].IsInt()) {
        auto it = commands_.find(handle->AsArray()[0].AsInt());
        if (it != commands_.end()) walk.row_params = &it->second.params;
      }
    }
  } else if (entry.direction == Direction::kToClient && m->FirstKey() == u"result" &&
             last_method_ == "execute") {
    // An execute answer carries result rows. They are typed by the executed handle's parameters
    // only when the execute named a handle: with last_method_ execute, a non-empty
    // last_command_text_ means an unprepared execute.
    walk.rows = true;
    auto it = commands_.find(last_handle_);
    if (it != commands_.end() && last_command_text_.empty()) walk.row_params = &it->second.params;
  }
  walk.Value(*m, "");
  // After the walk, the leading dot is dropped. The first result of a connect answer is tagged as
  // the session handle. For an unprepared execute, result[2].table[0].fields[0] is tagged as a
  // command handle.
  for (Item& item : out) {
    if (item.path.starts_with(".")) item.path.erase(0, 1);
    if (entry.direction == Direction::kToClient && last_method_ == "connect" &&
        item.path == "result[0]") {
      item.varies = Item::Varies::kSession;
    }
    if (last_method_ == "execute" && !last_command_text_.empty() &&
        item.path == "result[2].table[0].fields[0]") {
      item.varies = Item::Varies::kHandle;
    }
  }
  return out;
}

std::string Conversation::CommandText(std::int64_t handle) const {
  auto it = commands_.find(handle);
  return it == commands_.end() ? "" : it->second.text;
}

// Handshakes are named by direction, and other non-message kinds give "", so Describe adds no
// headline. Requests are named by method, with command text, handle or user. Answers are named by
// the last request that Learn took in, so the request must have been learnt first.
std::string Conversation::Headline(const Entry& entry) const {
  if (entry.kind == Entry::Kind::kHandshake) {
    return entry.direction == Direction::kToServer ? "handshake query" : "handshake answer";
  }
  if (entry.kind != Entry::Kind::kMessage) return "";
  const std::optional<Json> m = Parse(entry.bytes);
  if (!m) return "not readable as a message";
  if (entry.direction == Direction::kToServer) {
    const std::string method = MethodOf(*m);
    if (method.empty()) {
      return m->FirstKey() == u"data" ? "a piece of a long argument" : "client message";
    }
    const Json* params = m->Find(u"params");
    if (method == "prepare" && params != nullptr && params->IsArray() &&
        params->AsArray().size() >= 4 && params->AsArray()[3].IsString()) {
      return "prepare " + Utf8(params->AsArray()[3].AsString());
    }
    if (method == "execute" && params != nullptr && params->IsArray() &&
        !params->AsArray().empty()) {
      const Json& first = params->AsArray()[0];
      if (const Json* h = first.Find(u"handle");
          h != nullptr && h->IsArray() && !h->AsArray().empty() && h->AsArray()[0].IsInt()) {
        const std::string text = CommandText(h->AsArray()[0].AsInt());
        return "execute " +
               (text.empty() ? "handle " + std::to_string(h->AsArray()[0].AsInt()) : text);
      }
      if (const Json* f = first.Find(u"fields");
          f != nullptr && f->IsArray() && f->AsArray().size() >= 4 && f->AsArray()[3].IsString()) {
        return "execute " + Utf8(f->AsArray()[3].AsString()) + " (unprepared)";
      }
    }
    if (method == "connect") {
      const Json* user = nullptr;
      if (params != nullptr && params->IsArray() && !params->AsArray().empty()) {
        user = params->AsArray()[0].Find(u"DSAuthenticationUser");
      }
      return "connect" + (user != nullptr && user->IsString() ? " as " + Utf8(user->AsString())
                                                              : std::string());
    }
    return method;
  }
  // about starts as the last request's method. For prepare or execute it adds the prepared or
  // unprepared text, or else the text learnt for the executed handle.
  std::string about = last_method_;
  if (last_method_ == "prepare" || last_method_ == "execute") {
    const std::string text =
        !last_command_text_.empty() ? last_command_text_ : CommandText(last_handle_);
    if (!text.empty()) about += " " + text;
  }
  if (m->FirstKey() == u"error") {
    // Since FirstKey is error, Find on it returns that member.
    const Json& e = *m->Find(u"error");
    const Json* message = e.Find(u"message");
    return "error answer to " + about + ": " +
           (message != nullptr && message->IsString() ? Quoted(Utf8(message->AsString())) : "");
  }
  if (m->FirstKey() == u"more_blob") return "the server asks for the rest of a long argument";
  if (m->FirstKey() == u"data") return "rows of the table answered before";
  return "answer to " + about;
}

// Gives Headline and then, for messages, a selection of items. Undescribed row fields, packet
// headers and short bytes items appear whole. Packet cells are grouped into one line per row, at
// most kRowsInNotes lines, followed by a count of the rest.
std::vector<std::string> Conversation::Describe(const Entry& entry) const {
  std::vector<std::string> notes;
  const std::string headline = Headline(entry);
  if (!headline.empty()) notes.push_back(headline);
  if (entry.kind != Entry::Kind::kMessage) return notes;
  std::size_t rows_shown = 0;
  std::string current_row;
  std::string row_line;
  for (const Item& item : Conversation::Items(entry)) {
    // A cell path such as "result[0] row 3 NAME" gives row_at 9. name_at is the space after the
    // row number, so row is "result[0] row 3", the line starts "  row 3:" and the cell adds "
    // NAME=...".
    const auto row_at = item.path.find(" row ");
    if (row_at == std::string::npos && !row_line.empty()) {
      // A packet's rows end where the next value of the message begins.
      if (rows_shown++ < kRowsInNotes) notes.push_back(row_line);
      row_line.clear();
      current_row.clear();
    }
    if (item.path.starts_with("row field") && row_at == std::string::npos) {
      notes.push_back(item.path + ": " + item.shown);
    } else if (item.path.ends_with(" data packet")) {
      notes.push_back(item.path + ": " + item.shown);
    } else if (row_at != std::string::npos) {
      const std::size_t name_at = item.path.find(' ', row_at + 5);
      const std::string row = item.path.substr(0, name_at);
      if (row != current_row) {
        if (!row_line.empty() && rows_shown++ < kRowsInNotes) notes.push_back(row_line);
        current_row = row;
        row_line = "  " + row.substr(row_at + 1) + ":";
      }
      row_line += " " + item.path.substr(name_at + 1) + "=" + item.shown;
    } else if (item.path.ends_with(" bytes") && item.shown.size() < 200) {
      notes.push_back(item.path + ": " + item.shown);
    }
  }
  if (!row_line.empty() && rows_shown++ < kRowsInNotes) notes.push_back(row_line);
  // rows_shown counts every finished row line, pushed or not. With 8 rows, 5 lines appear, then "
  // ... 3 more rows".
  if (rows_shown > kRowsInNotes) {
    notes.push_back("  ... " + std::to_string(rows_shown - kRowsInNotes) + " more rows");
  }
  return notes;
}

// last_prepared_ is reset first, so it names a handle only right after the prepare answer that
// gave it. A request with a method replaces the last-request state. A prepare records its text, an
// execute its handle or its unprepared text, and command_close forgets a handle. Of the answers,
// only a result answering a prepare teaches anything: its handle and parameters are stored under
// the prepared text.
void Conversation::Learn(const Entry& entry) {
  last_prepared_ = -1;
  if (entry.kind != Entry::Kind::kMessage) return;
  const std::optional<Json> m = Parse(entry.bytes);
  if (!m || !m->IsObject()) return;
  if (entry.direction == Direction::kToServer) {
    const std::string method = MethodOf(*m);
    if (method.empty()) return;  // a piece of a long argument: the execute goes on
    last_method_ = method;
    last_command_text_.clear();
    last_handle_ = -1;
    const Json* params = m->Find(u"params");
    if (params == nullptr || !params->IsArray() || params->AsArray().empty()) return;
    const auto& p = params->AsArray();
    if (method == "prepare" && p.size() >= 4 && p[3].IsString()) {
      last_command_text_ = Utf8(p[3].AsString());
    } else if (method == "execute") {
      if (const Json* h = p[0].Find(u"handle");
          h != nullptr && h->IsArray() && !h->AsArray().empty() && h->AsArray()[0].IsInt()) {
        last_handle_ = h->AsArray()[0].AsInt();
      } else if (const Json* f = p[0].Find(u"fields"); f != nullptr && f->IsArray() &&
                                                       f->AsArray().size() >= 4 &&
                                                       f->AsArray()[3].IsString()) {
        last_command_text_ = Utf8(f->AsArray()[3].AsString());
      }
    } else if (method == "command_close" && p[0].IsInt()) {
      commands_.erase(p[0].AsInt());
    }
    return;
  }
  if (last_method_ != "prepare" || m->FirstKey() != u"result") return;
  try {
    const Json& result = m->At(u"result");
    std::int64_t handle = -1;
    std::vector<remote::ParamDesc> params;
    for (const Json& part : result.AsArray()) {
      // When several parts carry a handle or parameters, the last one seen wins. A handle is the
      // first element of the part's handle array.
      if (const Json* h = part.Find(u"handle")) handle = h->At(std::size_t{0}).AsInt();
      if (const Json* p = part.Find(u"parameters")) params = remote::ParamListFromJson(*p);
    }
    // If no part gave a handle, nothing is stored and last_prepared_ stays -1.
    if (handle >= 0) {
      commands_[handle] = Command{last_command_text_, std::move(params)};
      last_prepared_ = handle;
    }
  } catch (const std::exception&) {
    // An answer of another shape teaches nothing.
  }
}

}  // namespace norvane::relay
