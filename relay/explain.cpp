#include "relay/explain.h"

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

std::string Short(const std::string& text, std::size_t n = 160) {
  return text.size() <= n ? text : text.substr(0, n) + "...";
}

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
  std::map<std::string, int> counts;
  void Add(const std::string& what) { ++counts[what]; }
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

}  // namespace

void Explain(const std::vector<Entry>& entries, std::FILE* out) {
  Seen handshake, connect_keys, connect_answer, refusal_close, get_database, handles, compact,
      reply_header, client_inline, server_inline, client_pieces, server_pieces, more_blob_asks,
      errors, packets, params;
  std::map<int, Conversation> conversations;
  std::map<int, std::vector<const Entry*>> by_connection;
  for (const Entry& e : entries) by_connection[e.connection].push_back(&e);

  for (const auto& [id, list] : by_connection) {
    Conversation& conv = conversations[id];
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
      if (e.kind != Entry::Kind::kMessage) {
        conv.Learn(e);
        continue;
      }
      if (i > 0 && list[i - 1]->kind == Entry::Kind::kOpen) {
        // The first message of a connection came without the query.
      }
      const std::optional<Json> m = Parse(e.bytes);
      if (!m) {
        conv.Learn(e);
        continue;
      }
      if (static_cast<unsigned char>(e.bytes[0]) == 0xB7) reply_header.Add("0xB7 before a reply");
      // The compact form the codec writes: no whitespace, counts not padded.
      bool compact_form = remote::WriteJson(*m) == e.bytes;
      if (!compact_form && e.direction == Direction::kToServer && m->FirstKey() == u"data" &&
          m->At(u"data").IsBinary()) {
        remote::BinaryBlock piece = m->At(u"data").AsBinary();
        piece.padded = true;
        compact_form = remote::BlobChunk(piece) == e.bytes;
      }
      if (!compact_form) {
        compact.Add(std::string(DirectionName(e.direction)) + " " +
                    (m->FirstKey() == u"data" ? "blob piece" : conv.Headline(e)) +
                    " not in the compact form");
      }
      const std::string first_key = Utf8(m->FirstKey());
      if (e.direction == Direction::kToServer) {
        const Json* method = m->Find(u"method");
        last_request = method != nullptr && method->IsString() ? Utf8(method->AsString()) : "";
        for (const Item& item : conv.Items(e)) {
          if (item.path.starts_with("row field 0 ProviderName")) provider = item.value;
        }
        if (last_request == "connect") {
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
            connect_answer.Add(e.bytes + (e.bytes == remote::ConnectReply()
                                              ? " (as this server)"
                                              : " (this server: " + remote::ConnectReply() + ")"));
          }
        } else if (first_key == "error") {
          errors.Add(conv.Headline(e).substr(0, conv.Headline(e).find(':')) + ": " +
                     Short(remote::WriteJson(*m), 400));
        }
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
          const Json* h = m->At(u"result").At(std::size_t{0}).Find(u"handle");
          if (h != nullptr) {
            handles.Add(conv.Headline(e) + " got handle " +
                        std::to_string(h->At(std::size_t{0}).AsInt()));
          }
          for (const Json& part : m->At(u"result").AsArray()) {
            if (const Json* p = part.Find(u"parameters")) {
              params.Add(conv.Headline(e).substr(18) + ": " + remote::WriteJson(*p));
            }
          }
        }
        if (first_key == "more_blob") {
          more_blob_asks.Add("the server asked " + remote::WriteJson(m->At(u"more_blob")) +
                             " (this server: [handle,1,0,ordinal,0])");
        }
        if (last_request == "more_blob" && first_key == "result") {
          const remote::BinaryBlock& b = m->At(u"result").At(std::size_t{0}).At(u"data").AsBinary();
          server_pieces.Add("server: a piece of " + std::to_string(b.payload.size()) + " bytes" +
                            (b.count <= 0 ? ", last" : ""));
        }
      }
      // Long values and data packets in rows.
      for (const Item& item : conv.Items(e)) {
        if (item.shown.starts_with("long value: ")) {
          (e.direction == Direction::kToServer ? client_inline : server_inline)
              .Add(std::string(e.direction == Direction::kToServer ? "phone" : "server") + ": " +
                   std::to_string(item.value.size()) + " bytes inline, then more_blob");
        }
      }
      if (e.direction == Direction::kToClient && first_key == "result" &&
          last_request == "execute") {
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
      conv.Learn(e);
    }
  }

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
  std::fprintf(out,
               "12. Data packets of each provider: version, header properties, column type "
               "words, flags and attributes (provider/field_map.cpp; "
               "packet/packet_choices.h: a true boolean written as FF bytes, Single with "
               "%zu filler bytes, BCD in normalized form)\n",
               packet::choice::kSingleRowBytes - 4);
  packets.Print(out, "no data packet");
}

}  // namespace norvane::relay
