/*
 * Turns four provider calls of a server session into typed results over RemoteClient::CallValues.
 * Each method passes one value per parameter of the server method, in parameter order, with
 * std::monostate in the output slots. It then picks its outputs from the reply by the same
 * positions. Data packets travel inside OleVariant blobs, unwrapped by PacketOf and wrapped by
 * PacketValue.
 */
#include "client/provider_client.h"

#include "remote/olevariant.h"

namespace norvane {

namespace {

// The data packet an OleVariant value carries, if any; taken out of the value, not copied.
std::optional<std::string> PacketOf(remote::FieldValue& v) {
  // A null or any other non-blob value gives nullopt; the blob's bytes are moved into the decoder,
  // so the reply value is left emptied.
  auto* blob = std::get_if<remote::Blob>(&v);
  if (blob == nullptr) return std::nullopt;
  remote::VariantStream s = remote::DecodeVariantStream(std::move(blob->bytes));
  if (!s.is_packet) return std::nullopt;
  return std::move(s.packet);
}

// A value that is not an integer, such as a null output, reads as 0; an int64 is narrowed to 32
// bits by the cast.
int32_t IntOf(const remote::FieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<int32_t>(*i);
  return 0;
}

remote::FieldValue PacketValue(std::string_view packet) {
  return remote::Blob{remote::EncodePacketStream(packet)};
}

}  // namespace

std::vector<std::string> ProviderClient::GetProviderNames() {
  const std::vector<remote::FieldValue> reply =
      session_.CallValues("AS_GetProviderNames", {std::monostate{}});
  std::vector<std::string> names;
  // The names arrive as the last value of the reply; an empty reply, or a last value that is not a
  // text, gives no names.
  const auto* text = reply.empty() ? nullptr : std::get_if<UString>(&reply.back());
  if (text == nullptr) return names;
  // A comma list; a name holding a comma or a space would be quoted.
  const std::string all = Utf8(*text);
  std::string current;
  bool quoted = false;
  // Quote marks only toggle quoting and are dropped, so the text "a,b",c gives the two names a,b
  // and c.
  for (char c : all) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // A trailing comma keeps an empty last name, so a,b, gives three names, while an empty text
  // gives none.
  if (!current.empty() || !names.empty()) names.push_back(current);
  return names;
}

ProviderClient::Records ProviderClient::GetRecords(const std::string& provider, int32_t count,
                                                   int32_t options,
                                                   const std::string& command_text) {
  std::vector<remote::FieldValue> reply = session_.CallValues(
      "AS_GetRecords", {U(provider), int64_t{count}, std::monostate{}, int64_t{options},
                        U(command_text), std::monostate{}, std::monostate{}, std::monostate{}});
  Records r;
  // CallValues returns one slot per parameter of the server method, so at() throws if it has fewer
  // than eight; slot 2 holds the rows sent and slot 7 the packet.
  r.recs_out = IntOf(reply.at(2));
  r.packet = PacketOf(reply.at(7));
  return r;
}

ProviderClient::Applied ProviderClient::ApplyUpdates(const std::string& provider,
                                                     std::string_view delta, int32_t max_errors) {
  std::vector<remote::FieldValue> reply = session_.CallValues(
      "AS_ApplyUpdates", {U(provider), PacketValue(delta), int64_t{max_errors}, std::monostate{},
                          std::monostate{}, std::monostate{}});
  Applied a;
  a.error_count = IntOf(reply.at(3));
  a.error_packet = PacketOf(reply.at(5));
  return a;
}

std::string ProviderClient::RowRequest(const std::string& provider, std::string_view row,
                                       int32_t request_type) {
  std::vector<remote::FieldValue> reply = session_.CallValues(
      "AS_RowRequest",
      {U(provider), PacketValue(row), int64_t{request_type}, std::monostate{}, std::monostate{}});
  std::optional<std::string> packet = PacketOf(reply.at(4));
  // With no packet in slot 4 the result is an empty string.
  return packet ? std::move(*packet) : std::string();
}

}  // namespace norvane
