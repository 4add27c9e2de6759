/*
 * Sets a transcript of recorded connections against the choices this server makes, then prints one
 * numbered section per choice followed by what the transcript showed. Explain groups entries by
 * connection and runs each connection through its own Conversation, calling Headline and Items on
 * an entry before Learn. Findings go into Seen counters. Data packets found in row fields go to
 * RowPoints, which reads each packet, writes its rows again as this server would and compares the
 * bytes field by field. The sections are printed afterwards in a fixed order, each with its Seen
 * lines or a note when nothing was seen.
 */
#include "relay/explain.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "packet/packet.h"
#include "packet/packet_choices.h"
#include "relay/decode.h"
#include "relay/framer.h"
#include "remote/json.h"
#include "remote/messages.h"
#include "remote/olevariant.h"
#include "remote/row.h"
#include "remote/wire_choices.h"
#include "rtl/ustring.h"

namespace norvane::relay {

namespace {

using remote::Json;

// Skips leading whitespace and 0xB7 bytes, then parses; a parse failure gives nullopt.
std::optional<Json> Parse(const std::string& bytes) {
  std::size_t start = 0;
  while (start < bytes.size() &&
         (bytes[start] == ' ' || bytes[start] == '\r' || bytes[start] == '\n' ||
          bytes[start] == '\t' || static_cast<unsigned char>(bytes[start]) == 0xB7)) {
    ++start;
  }
  try {
    return remote::ParseJson(std::string_view(bytes).substr(start));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives every byte as an uppercase hex pair, separated by spaces, with no length limit.
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Cuts by bytes: a text longer than n keeps its first n bytes and gets "..." appended.
std::string Short(const std::string& text, std::size_t n = 160) {
  return text.size() <= n ? text : text.substr(0, n) + "...";
}

// Gives "name=value". Integers and booleans are written plainly, doubles through std::to_string
// (six decimals), strings in quotes without escaping, and integer arrays as "[1,2,3]".
std::string AttributeText(const packet::Attribute& a) {
  std::string v;
  if (const auto* i = std::get_if<std::int64_t>(&a.value)) v = std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&a.value)) v = *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&a.value)) v = std::to_string(*d);
  if (const auto* s = std::get_if<std::string>(&a.value)) v = "\"" + *s + "\"";
  if (const auto* arr = std::get_if<std::vector<std::int32_t>>(&a.value)) {
    for (std::int32_t x : *arr) v += (v.empty() ? "[" : ",") + std::to_string(x);
    v += "]";
  }
  return a.name + "=" + v;
}

// Counts of things seen, each with the first few examples.
struct Seen {
  // Texts are counted by exact match, so identical findings merge into one line with "(n times)".
  // std::map prints them sorted by text, not in the order they were seen.
  std::map<std::string, int> counts;
  void Add(const std::string& what) { ++counts[what]; }
  // When nothing was counted, one line with `none` is printed in place of the findings.
  void Print(std::FILE* out, const char* none) const {
    if (counts.empty()) {
      std::fprintf(out, "   transcript: %s\n", none);
      return;
    }
    for (const auto& [what, n] : counts) {
      std::fprintf(out, "   transcript: %s%s\n", what.c_str(),
                   n > 1 ? (" (" + std::to_string(n) + " times)").c_str() : "");
    }
  }
};

// The data packets carried in the row fields of a message's binary blocks, in either
// direction (a provider's answer, a phone's delta).
void PacketsIn(const Json& j, std::vector<std::string>& out) {
  // Only big and tiny raw fields can hold a variant stream; each one that decodes to a packet adds
  // its bytes. A field that fails to decode is skipped. A block that fails to split keeps the
  // packets found before the failure. Arrays and objects are searched recursively.
  if (j.IsBinary()) {
    try {
      remote::RowReader r(j.AsBinary().payload);
      while (!r.AtEnd()) {
        const remote::RawField f = r.NextRaw();
        if (f.form != remote::RawField::Form::kBig && f.form != remote::RawField::Form::kTiny) {
          continue;
        }
        try {
          const remote::VariantStream v = remote::DecodeVariantStream(f.bytes);
          if (v.is_packet) out.push_back(v.packet);
        } catch (const std::exception&) {
          // A string or blob field that is no variant stream.
        }
      }
    } catch (const std::exception&) {
      // A block that is no row (a table's pieces, a long value's piece).
    }
  } else if (j.IsArray()) {
    for (const Json& x : j.AsArray()) PacketsIn(x, out);
  } else if (j.IsObject()) {
    for (const auto& [k, x] : j.AsObject()) PacketsIn(x, out);
  }
}

// The lead byte decides the length: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4, and
// each following byte must be 10xxxxxx. For example, C3 A9 passes, while a lone E9 fails because
// E9>>4 is 14, which asks for three bytes.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// What the transcript shows, and whether this server does the same.
std::string Agreement(const std::string& theirs, const std::string& mine) {
  // For example, ("1","1") gives "1 (as this server)" and ("2","1") gives "2 (this server: 1)".
  return theirs + (theirs == mine ? " (as this server)" : " (this server: " + mine + ")");
}

// What the transcript shows of the row-level choices in its data packets.
struct RowPoints {
  // Each Seen collects the findings for one section of the printout, from section 13 on, plus
  // unreadable packets under section 12.
  Seen unreadable, single, boolean, bcd, ansi, error_status, fixed, names;

  // Kept as a set rather than counted: section 18 prints only how many there are and one example.
  std::set<std::string> varying_text;                          // "who: column"
  // Keyed by side ("phone" or "server"), so follow-up packets from each side pick up their own
  // columns.
  std::map<std::string, std::vector<packet::Column>> columns;  // of the last packet, by side

  // Reads one packet. A packet without metadata reuses the side's last columns, and a packet with
  // metadata replaces them. If reading fails, the packet is noted and nothing else is checked.
  void Look(const std::string& who, const std::string& bytes) {
    packet::Packet p;
    try {
      // A follow-up packet without metadata goes with the columns of the packet before it.
      const auto last = columns.find(who);
      p = packet::ReadPacket(bytes, last != columns.end() ? &last->second : nullptr);
      if (p.has_metadata) columns[who] = p.columns;
    } catch (const std::exception& e) {
      unreadable.Add(who + ": a packet this server cannot read: " + e.what());
      return;
    }
    // An error packet is one with a column named ERROR_RECORDNO; each of its rows reports its
    // status against 0.
    const bool error_packet = std::any_of(p.columns.begin(), p.columns.end(),
                                          [](const auto& c) { return c.name == "ERROR_RECORDNO"; });
    for (const packet::Column& c : p.columns) {
      const packet::TypeCode code = c.code();
      if (c.Find("FIELDNAME") != nullptr) {
        names.Add(who + ": column " + c.name + " named by its FIELDNAME attribute");
      }
      // Looks at text columns: ANSI, UTF-16 and fixed-size bytes. A varying column without SUBTYPE
      // FixedChar matches this server's form and is only listed. A fixed-size or FixedChar column
      // is counted as different, for example "server: column CODE fixed, 10 bytes (this server:
      // varying, no subtype)".
      if (code == packet::kAnsi || code == packet::kUtf16 ||
          (code == packet::kBytes && !c.varying())) {
        const packet::Attribute* sub = c.Find("SUBTYPE");
        const bool fixed_char = sub != nullptr && std::holds_alternative<std::string>(sub->value) &&
                                std::get<std::string>(sub->value) == "FixedChar";
        if (c.varying() && !fixed_char) {
          varying_text.insert(who + ": " + c.name);
        } else {
          fixed.Add(who + ": column " + c.name + " " +
                    (c.varying() ? std::string("varying")
                                 : "fixed, " + std::to_string(c.size()) + " bytes") +
                    (fixed_char ? ", SUBTYPE FixedChar" : "") +
                    " (this server: varying, no subtype)");
        }
      }
    }
    // The rows again as this server writes them, field by field, to set each field's bytes
    // against the recorded ones (both lay their rows out alike once the packet reads).
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // per field: offset, size
    // spans holds one entry per cell, rows in order and columns within a row: the cell's offset
    // and size in the writer's output.
    std::string mine;
    std::size_t end = 0;
    try {
      packet::PacketWriter w(p.columns, {}, false);
      for (const packet::Row& row : p.rows) {
        w.BeginRow(row.status);
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
          // at is the writer's size before the cell, so w.size() - at is the number of bytes the
          // cell took.
          const std::size_t at = w.size();
          packet::Cell cell = row.cells[c];
          // A BCD cell is rebuilt from its decimal text, with the low six bits of its second byte
          // passed along, so the rewritten bytes are in the form this server writes.
          if (const auto* b = std::get_if<packet::Bcd>(&cell)) {
            cell = packet::BcdFromDecimal(packet::BcdToDecimal(*b), b->bytes[1] & 0x3F);
          }
          w.AddCell(cell);
          spans.emplace_back(at, w.size() - at);
        }
      }
      end = w.size();
      mine = w.Finish();
    } catch (const std::exception& e) {
      unreadable.Add(who + ": rows this server would not write so: " + e.what());
      return;
    }
    // Both end with the last row; offsets are taken from there.
    auto theirs_at = [&](std::size_t offset, std::size_t n) {
      // An offset is measured back from the writer's end of rows. A field at 90 of 4 bytes, with
      // end 100, is read as the 4 bytes starting 10 bytes before the end of each buffer. Headers
      // of different lengths therefore do not shift the fields.
      return std::string_view(bytes).substr(bytes.size() - (end - offset), n);
    };
    auto own_at = [&](std::size_t offset, std::size_t n) {
      return std::string_view(mine).substr(mine.size() - (end - offset), n);
    };
    // field runs over spans in the same order in which they were filled.
    std::size_t field = 0;
    for (std::size_t r = 0; r < p.rows.size(); ++r) {
      const packet::Row& row = p.rows[r];
      if (error_packet) {
        error_status.Add(who + ": an error packet's row with status " +
                         Agreement(std::to_string(row.status), "0"));
      }
      for (std::size_t c = 0; c < row.cells.size(); ++c, ++field) {
        const packet::Column& col = p.columns[c];
        const packet::Cell& cell = row.cells[c];
        const auto [at, n] = spans[field];
        // Null and unchanged cells are skipped; their spans are not compared.
        if (std::holds_alternative<packet::Null>(cell) ||
            std::holds_alternative<packet::Unchanged>(cell)) {
          continue;
        }
        const std::string_view theirs = theirs_at(at, n);
        const std::string_view own = own_at(at, n);
        // For a Single, the bytes after the first four are the filler; they are shown as hex, the
        // recorded against the rewritten.
        if (col.code() == packet::kSingle) {
          single.Add(who + ": " + col.name + " takes " + std::to_string(n) + " bytes, filler " +
                     Agreement(Hex(theirs.substr(std::min<std::size_t>(4, theirs.size()))),
                               Hex(own.substr(std::min<std::size_t>(4, own.size())))));
        } else if (col.code() == packet::kBool && std::get<bool>(cell)) {
          // Only true values are reported, since section 14 is about how true is written.
          boolean.Add(who + ": " + col.name + " true as " + Agreement(Hex(theirs), Hex(own)));
        } else if (col.code() == packet::kBcd || col.code() == packet::kFmtBcd) {
          // The first byte is taken as a digit count and decides how many bytes are shown: 2 +
          // (digits + 1) / 2, so a first byte of 5 shows 5 bytes.
          const auto spelled = [](std::string_view b) {
            if (b.empty()) return std::string();
            const std::size_t digits = static_cast<unsigned char>(b[0]);
            return Hex(b.substr(0, std::min<std::size_t>(b.size(), 2 + (digits + 1) / 2)));
          };
          bcd.Add(who + ": " + col.name + (col.code() == packet::kBcd ? " (BCD) " : " (FMT-BCD) ") +
                  packet::BcdToDecimal(std::get<packet::Bcd>(cell)) + " as " +
                  Agreement(spelled(theirs), spelled(own)));
        } else if (col.code() == packet::kAnsi ||
                   (col.code() == packet::kBytes && col.Find("SUBTYPE") != nullptr &&
                    std::holds_alternative<std::string>(col.Find("SUBTYPE")->value) &&
                    std::get<std::string>(col.Find("SUBTYPE")->value) == "Text")) {
          // Reached for ANSI columns and for bytes columns with SUBTYPE Text, whose cells hold
          // narrow strings.
          const std::string& v = std::get<std::string>(cell);
          if (!v.empty() && v.back() == '\0') {
            ansi.Add(who + ": " + col.name +
                     " a value ending in a 00 byte (the provider drops "
                     "trailing 00 bytes)");
          }
          std::string high;
          for (unsigned char ch : v) {
            if (ch >= 0x80)
              high += (high.empty() ? "" : " ") + Hex(std::string(1, static_cast<char>(ch)));
          }
          // Only values with bytes of 0x80 or above say anything about the code page; pure ASCII
          // values are skipped here.
          if (high.empty()) continue;
          const std::string as_1252 = Utf8(FromWindows1252(v));
          // Bytes that pass ValidUtf8 are reported as UTF-8 next to their differing Windows-1252
          // reading; others are reported as read by Windows-1252, as this server does. For
          // example, C3 A9 is one UTF-8 character but two Windows-1252 ones.
          if (ValidUtf8(v)) {
            ansi.Add(who + ": " + col.name + " \"" + Short(v, 40) + "\": bytes " + Short(high, 40) +
                     " are UTF-8 (this server reads Windows-1252: \"" + Short(as_1252, 40) + "\")");
          } else {
            ansi.Add(who + ": " + col.name + " bytes " + Short(high, 40) +
                     " read as Windows-1252: \"" + Short(as_1252, 40) + "\" (as this server)");
          }
        }
      }
    }
  }
};

}  // namespace

// Reads all entries first and prints only afterwards, so each section shows findings from every
// connection.
void Explain(const std::vector<Entry>& entries, std::FILE* out) {
  Seen handshake, connect_keys, connect_answer, refusal_close, get_database, handles, compact,
      reply_header, client_inline, server_inline, client_pieces, server_pieces, more_blob_asks,
      errors, packets, params, error_names;
  RowPoints rows;
  // One Conversation per connection id. Entries keep their order within each connection, so a
  // conversation sees only its own messages, in sequence.
  std::map<int, Conversation> conversations;
  std::map<int, std::vector<const Entry*>> by_connection;
  for (const Entry& e : entries) by_connection[e.connection].push_back(&e);

  for (const auto& [id, list] : by_connection) {
    Conversation& conv = conversations[id];
    // query records that a handshake query was seen on this connection. refused records that the
    // last connect got an error, so the next end entry reports which side closed first.
    bool query = false;
    bool refused = false;
    std::string last_request;
    std::string getdatabase_answer;
    std::string provider;  // of the last provider call
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Entry& e = *list[i];
      if (e.kind == Entry::Kind::kEnd && refused) {
        refusal_close.Add(
            std::string(e.direction == Direction::kToClient ? "the server" : "the phone") +
            " closed first after a refused login");
        refused = false;
      }
      if (e.kind == Entry::Kind::kHandshake) {
        if (e.direction == Direction::kToServer) {
          query = true;
        } else {
          handshake.Add("the server answered " + Hex(e.bytes));
        }
      }
      if (e.kind == Entry::Kind::kRaw && e.direction == Direction::kToClient) {
        handshake.Add("the server's stream could not be read (starts " + Hex(e.bytes.substr(0, 8)) +
                      "): communication filters?");
      }
      // Non-message entries still pass through Learn before being skipped, which resets
      // last_prepared_.
      if (e.kind != Entry::Kind::kMessage) {
        conv.Learn(e);
        continue;
      }
      if (i > 0 && list[i - 1]->kind == Entry::Kind::kOpen) {
        // The first message of a connection came without the query.
      }
      const std::optional<Json> m = Parse(e.bytes);
      // A message that does not parse is also learnt from and then skipped.
      if (!m) {
        conv.Learn(e);
        continue;
      }
      // Parse skipped a leading 0xB7 byte; here it is counted.
      if (static_cast<unsigned char>(e.bytes[0]) == 0xB7) reply_header.Add("0xB7 before a reply");
      // The compact form the codec writes: no whitespace, counts not padded.
      bool compact_form = remote::WriteJson(*m) == e.bytes;
      // A phone's blob piece may carry a space-padded count, which WriteJson does not produce.
      // Such a piece still counts as compact when BlobChunk with padding gives the same bytes.
      if (!compact_form && e.direction == Direction::kToServer && m->FirstKey() == u"data" &&
          m->At(u"data").IsBinary()) {
        remote::BinaryBlock piece = m->At(u"data").AsBinary();
        piece.padded = true;
        compact_form = remote::BlobChunk(piece) == e.bytes;
      }
      // Headline is called before Learn(e) at the end of the loop, so an answer is named after the
      // request that came before it.
      if (!compact_form) {
        compact.Add(std::string(DirectionName(e.direction)) + " " +
                    (m->FirstKey() == u"data" ? "blob piece" : conv.Headline(e)) +
                    " not in the compact form");
      }
      const std::string first_key = Utf8(m->FirstKey());
      if (e.direction == Direction::kToServer) {
        const Json* method = m->Find(u"method");
        last_request = method != nullptr && method->IsString() ? Utf8(method->AsString()) : "";
        // A ProviderName in the first row field of a request is kept as the provider named for
        // later execute answers.
        for (const Item& item : conv.Items(e)) {
          if (item.path.starts_with("row field 0 ProviderName")) provider = item.value;
        }
        if (last_request == "connect") {
          // A connect with no handshake query before it on this connection is counted. query is
          // then set, so it is counted only once.
          if (!query) handshake.Add("a phone skipped the handshake query");
          query = true;
          std::string keys;
          const Json& p = m->At(u"params").At(std::size_t{0});
          if (p.IsObject()) {
            for (const auto& [k, v] : p.AsObject()) keys += (keys.empty() ? "" : ",") + Utf8(k);
          }
          connect_keys.Add(keys);
        }
        if (first_key == "data") {
          const remote::BinaryBlock& b = m->At(u"data").AsBinary();
          // After the first '[', a space before the first comma means the count was padded, as in
          // [ 12,...]; a count of 0 or less marks the last piece.
          const std::size_t after = e.bytes.find('[');
          const bool padded = e.bytes.find(' ', after) < e.bytes.find(',', after);
          client_pieces.Add("phone: a piece of " + std::to_string(b.payload.size()) +
                            " bytes, count " + (padded ? "space-padded" : "not padded") +
                            (b.count <= 0 ? ", last" : ""));
        }
      } else {
        if (last_request == "connect") {
          if (first_key == "error") {
            refused = true;
            errors.Add("connect: " + Short(remote::WriteJson(*m), 400));
          } else {
            // A successful connect answer is compared byte for byte with ConnectReply.
            connect_answer.Add(e.bytes + (e.bytes == remote::ConnectReply()
                                              ? " (as this server)"
                                              : " (this server: " + remote::ConnectReply() + ")"));
          }
        } else if (first_key == "error") {
          // Keeps the headline up to its first colon, for example "error answer to execute X".
          errors.Add(conv.Headline(e).substr(0, conv.Headline(e).find(':')) + ": " +
                     Short(remote::WriteJson(*m), 400));
        }
        // A GetDatabase answer may be followed by a data message with the rest. The two are joined
        // before being compared with GetDatabaseReply(0) and GetDatabaseReply(1).
        if (last_request == "execute" &&
            conv.Headline(e).find("GetDatabase") != std::string::npos) {
          getdatabase_answer = e.bytes;
          if (i + 1 < list.size() && list[i + 1]->direction == Direction::kToClient &&
              list[i + 1]->bytes.starts_with("{\"data\"")) {
            getdatabase_answer += list[i + 1]->bytes;
          }
          const bool same = getdatabase_answer == remote::GetDatabaseReply(0) ||
                            getdatabase_answer == remote::GetDatabaseReply(1);
          get_database.Add(same ? "the same bytes as this server's answer"
                                : "differs from this server's answer: " +
                                      Short(getdatabase_answer, 300));
        }
        if (last_request == "prepare" && first_key == "result") {
          // The handle is read from the first result part only, as the first element of its handle
          // array.
          const Json* h = m->At(u"result").At(std::size_t{0}).Find(u"handle");
          if (h != nullptr) {
            handles.Add(conv.Headline(e) + " got handle " +
                        std::to_string(h->At(std::size_t{0}).AsInt()));
          }
          for (const Json& part : m->At(u"result").AsArray()) {
            if (const Json* p = part.Find(u"parameters")) {
              // A prepare answer's headline is "answer to prepare <text>"; its first 18 characters
              // are "answer to prepare ", so substr(18) leaves the command text.
              params.Add(conv.Headline(e).substr(18) + ": " + remote::WriteJson(*p));
            }
          }
        }
        if (first_key == "more_blob") {
          const Json& a = m->At(u"more_blob");
          std::string text = "the server asked " + remote::WriteJson(a);
          // A five-element ask is compared element by element with this server's fixed values:
          // element 1 against 1, element 2 against 0 and element 4 against 0.
          if (a.IsArray() && a.AsArray().size() == 5) {
            const auto at = [&](std::size_t k) { return remote::WriteJson(a.At(k)); };
            text += ": blob id " + Agreement(at(1), "1") + ", row " + Agreement(at(2), "0") +
                    ", row handle " + Agreement(at(4), "0");
          } else {
            text += " (this server: [handle,1,0,ordinal,0])";
          }
          more_blob_asks.Add(text);
        }
        // The server's pieces are the results of more_blob requests; a count of 0 or less marks
        // the last piece.
        if (last_request == "more_blob" && first_key == "result") {
          const remote::BinaryBlock& b = m->At(u"result").At(std::size_t{0}).At(u"data").AsBinary();
          server_pieces.Add("server: a piece of " + std::to_string(b.payload.size()) + " bytes" +
                            (b.count <= 0 ? ", last" : ""));
        }
      }
      {
        // Packets from either direction go to RowPoints, tagged by side.
        std::vector<std::string> found;
        PacketsIn(*m, found);
        for (const std::string& bytes : found) {
          rows.Look(e.direction == Direction::kToServer ? "phone" : "server", bytes);
        }
      }
      if (e.direction == Direction::kToClient && first_key == "error") {
        const Json* name = m->At(u"error").Find(u"name");
        error_names.Add("name " + (name != nullptr ? remote::WriteJson(*name) : "(none)") +
                        " for " + conv.Headline(e).substr(0, conv.Headline(e).find(':')));
      }
      // Long values and data packets in rows.
      for (const Item& item : conv.Items(e)) {
        // FieldItems shows the inline head of a long value as "long value: ..."; value holds the
        // inline bytes, whose size is reported here.
        if (item.shown.starts_with("long value: ")) {
          (e.direction == Direction::kToServer ? client_inline : server_inline)
              .Add(std::string(e.direction == Direction::kToServer ? "phone" : "server") + ": " +
                   std::to_string(item.value.size()) + " bytes inline, then more_blob");
        }
      }
      if (e.direction == Direction::kToClient && first_key == "result" &&
          last_request == "execute") {
        // call is the headline after its last dot, so "answer to execute A.Echo" gives "Echo";
        // with no dot, rfind's npos + 1 is 0 and the whole headline is kept. For each data packet
        // item, the packet is read again from the second result part's data block.
        const std::string call = conv.Headline(e).substr(conv.Headline(e).rfind('.') + 1) +
                                 (provider.empty() ? "" : " of " + provider);
        for (const Item& item : conv.Items(e)) {
          if (!item.path.ends_with(" data packet")) continue;
          // The packet again, whole, for its header and attributes.
          const remote::BinaryBlock& b = m->At(u"result").At(std::size_t{1}).At(u"data").AsBinary();
          remote::RowReader r(b.payload);
          while (!r.AtEnd()) {
            const remote::RawField f = r.NextRaw();
            if (f.form != remote::RawField::Form::kBig && f.form != remote::RawField::Form::kTiny) {
              continue;
            }
            try {
              const remote::VariantStream v = remote::DecodeVariantStream(f.bytes);
              if (!v.is_packet) continue;
              const packet::Packet p = packet::ReadPacket(v.packet);
              std::string text = call + ": version " + std::to_string(p.major) + "." +
                                 std::to_string(p.minor) + ", properties " +
                                 std::to_string(p.properties);
              for (const packet::Attribute& a : p.dataset_attributes) {
                text += ", " + AttributeText(a);
              }
              for (const packet::Column& c : p.columns) {
                char word[12];
                std::snprintf(word, sizeof word, "%08X", c.type_word);
                text += "\n      " + c.name + " " + word + " flags " + std::to_string(c.flags);
                for (const packet::Attribute& a : c.attributes) text += " " + AttributeText(a);
              }
              packets.Add(text);
            } catch (const std::exception&) {
            }
          }
        }
      }
      // Learn comes last, after every Headline and Items call for this entry.
      conv.Learn(e);
    }
  }

  // Each section prints this server's choice, taken where possible from the choice constants,
  // followed by that section's findings.
  std::fprintf(out, "Points where this server chose a reading, and what the transcript shows\n\n");
  std::fprintf(out,
               "1. Handshake: a phone may skip the query 05 05 05 05 05; this server answers "
               "06 00 00 00 00 (no communication filters) (remote/reader.h)\n");
  handshake.Print(out, "no handshake");
  std::fprintf(out,
               "2. Login properties: this server reads only DSAuthenticationUser, "
               "DSAuthenticationPassword and CommunicationProtocol; the keys and their order as "
               "sent:\n");
  connect_keys.Print(out, "no login");
  std::fprintf(out,
               "3. Answer to a login: this server sends %s (choice::kProductName \"%s\", "
               "kProtocolVersion %lld)\n",
               remote::ConnectReply().c_str(), std::string(remote::choice::kProductName).c_str(),
               static_cast<long long>(remote::choice::kProtocolVersion));
  connect_answer.Print(out, "no successful login");
  std::fprintf(out,
               "4. After a refused login this server keeps the connection open; the phones "
               "close it themselves\n");
  refusal_close.Print(out, "no refused login");
  std::fprintf(out,
               "5. Metadata answer (GetDatabase): product version \"%s\", 17 columns, the "
               "parameter row 60 (choice::kGetDatabaseProductVersion)\n",
               std::string(remote::choice::kGetDatabaseProductVersion).c_str());
  get_database.Print(out, "no GetDatabase call");
  std::fprintf(out,
               "6. Command handles: the lowest free slot, GetDatabase taking 0 on a fresh "
               "connection\n");
  handles.Print(out, "no prepare");
  std::fprintf(out,
               "7. Parameter descriptions of each prepared method (precision, scale, size "
               "and flags 0; 256 for value classes)\n");
  params.Print(out, "no prepare");
  std::fprintf(out,
               "8. Compact messages: this codec writes no whitespace and pads only the "
               "phones' blob-piece counts (choice::kWhitespaceInsideBlockHeader, "
               "kPaddedCountWidth %d); 0xB7 before a reply is skipped\n",
               remote::choice::kPaddedCountWidth);
  compact.Print(out, "every message in the compact form");
  reply_header.Print(out, "no 0xB7 byte");
  std::fprintf(out,
               "9. Inline size of long values: this server puts up to %zu bytes inline "
               "(choice::kMaxInlineField); the phones' own limit is open\n",
               remote::choice::kMaxInlineField);
  client_inline.Print(out, "no long value from the phone");
  server_inline.Print(out, "no long value from the server");
  std::fprintf(out,
               "10. Pieces of long values: this server sends pieces of up to %zu bytes "
               "(choice::kResultBlobPiece); the phones' pieces (kDefaultBlobPiece %zu, "
               "counts padded to %d characters):\n",
               remote::choice::kResultBlobPiece, remote::choice::kDefaultBlobPiece,
               remote::choice::kPaddedCountWidth);
  server_pieces.Print(out, "no piece from the server");
  client_pieces.Print(out, "no piece from the phone");
  more_blob_asks.Print(out, "the server asked for no piece");
  std::fprintf(out,
               "11. Error texts (remote/messages.h): name, code and message of each error "
               "answer\n");
  errors.Print(out, "no error answer");
  // The Single filler is kSingleRowBytes minus the 4 bytes of the float.
  std::fprintf(out,
               "12. Data packets of each provider: version, header properties, column type "
               "words, flags and attributes (provider/field_map.cpp; "
               "packet/packet_choices.h: a true boolean written as FF bytes, Single with "
               "%zu filler bytes, BCD in normalized form)\n",
               packet::choice::kSingleRowBytes - 4);
  packets.Print(out, "no data packet");
  rows.unreadable.Print(out, "every data packet reads and its rows write back alike");
  std::fprintf(
      out,
      "13. Single (4-byte float) values in rows take %zu bytes: the float, then filler "
      "bytes %s (packet/packet_choices.h kSingleRowBytes, kSingleFiller)\n",
      packet::choice::kSingleRowBytes,
      Hex(std::string(packet::choice::kSingleRowBytes - 4, packet::choice::kSingleFiller)).c_str());
  rows.single.Print(out, "not shown in this transcript");
  std::fprintf(out,
               "14. Booleans in rows: true written as all bytes %02X, any non-zero read as true "
               "(packet/packet_choices.h kTrueByte)\n",
               packet::choice::kTrueByte);
  rows.boolean.Print(out, "not shown in this transcript");
  std::fprintf(out,
               "15. BCD and FMT-BCD values (money, numeric): %zu bytes, written in normalized "
               "form (no leading or trailing zero digits), precision at most the column's WIDTH "
               "(packet/packet_choices.h kBcdRowBytes; the money type in "
               "provider/field_map.cpp)\n",
               packet::choice::kBcdRowBytes);
  rows.bcd.Print(out, "not shown in this transcript");
  std::fprintf(out,
               "16. Code page of ANSI strings and memos: this server writes and reads them as "
               "Windows-1252 (provider/field_map.cpp; the codec neither converts nor checks, "
               "packet/packet_choices.h)\n");
  rows.ansi.Print(out, "not shown in this transcript (no value outside ASCII)");
  std::fprintf(out,
               "17. Status byte of an error packet's rows: this server writes 0, rows are matched "
               "by ERROR_RECORDNO (provider/resolver.cpp)\n");
  rows.error_status.Print(out, "not shown in this transcript");
  std::fprintf(out,
               "18. Fixed-size text columns (char(n)): this server sends them as varying ANSI "
               "strings without a subtype (provider/field_map.cpp FixedText; fixed strings are "
               "read as exactly `size` bytes, packet/packet_choices.h)\n");
  // When any varying text column was seen, the fixed lines are printed only if there are some.
  // Otherwise fixed prints its own note.
  if (!rows.varying_text.empty()) {
    std::fprintf(out, "   transcript: %zu text columns varying (as this server), e.g. %s\n",
                 rows.varying_text.size(), rows.varying_text.begin()->c_str());
    if (!rows.fixed.counts.empty()) rows.fixed.Print(out, "");
  } else {
    rows.fixed.Print(out, "not shown in this transcript (no text column)");
  }
  std::fprintf(out,
               "19. Column names of 32 bytes or more: cut to %zu bytes on the wire with the full "
               "name in a FIELDNAME attribute, which the reader prefers (packet/packet_choices.h "
               "kMaxWireNameBytes)\n",
               packet::choice::kMaxWireNameBytes);
  rows.names.Print(out, "not shown in this transcript (no FIELDNAME attribute)");
  std::fprintf(out,
               "20. The name in error objects: this server gives the class of the error "
               "(remote/messages.h ErrorReply); phones ignore it\n");
  error_names.Print(out, "no error answer");
}

}  // namespace norvane::relay
