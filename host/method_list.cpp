/*
 * Builds the single table of methods published for TServerMethods1 and finds one from a command
 * text. Each entry pairs a name and its parameter descriptions with a lambda. The lambda converts
 * the RemoteValue arguments through the helpers below, calls the session's instance, writes out
 * and in/out values back into the argument vector at their parameter positions, and wraps the
 * result. FindPublishedMethod reads the class and method names from the text and scans that same
 * table, so dispatch and the descriptions cannot disagree.
 */
#include "host/method_list.h"

#include <cctype>

#include "order_service/order_service.h"
#include "remote/olevariant.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

// Returns a reference, so the fallback is a static that outlives the call; any non-string
// alternative, such as null, a number or a blob, reads as empty text.
const UString& Text(const RemoteValue& v) {
  static const UString kEmpty;
  if (const auto* s = std::get_if<UString>(&v)) return *s;
  return kEmpty;  // a null string argument is the empty text
}

// Accepts either numeric alternative, so an int64_t 3 gives 3.0; every other alternative gives 0.
double Number(const RemoteValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}

// A double is truncated toward zero, so 2.9 gives 2; a non-numeric value gives 0.
int32_t Int32(const RemoteValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<int32_t>(*i);
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int32_t>(*d);
  return 0;
}

// The data packet an OleVariant argument carries; refused when it carries none.
std::string PacketArgument(const RemoteValue& v, const char* what) {
  // Only a blob whose variant stream decodes as a packet is accepted; null, text or a non-packet
  // variant all throw an Exception that names the argument.
  if (const auto* b = std::get_if<BlobBytes>(&v)) {
    remote::VariantStream stream = remote::DecodeVariantStream(b->bytes);
    if (stream.is_packet) return std::move(stream.packet);
  }
  throw Exception(std::string(what) + " holds no data packet");
}

// The packet goes on as the result's stream without a copy of its bytes.
RemoteValue PacketResult(std::string&& packet) {
  return BlobBytes{remote::EncodePacketStream(std::move(packet))};
}

// A provider's parameter list, sent in and out: an array sent in is applied to a query
// object that has no parameters, so null comes back; anything else comes back as sent.
void ReturnParams(RemoteValue& params) {
  // Anything that is not a blob, or is a blob holding a packet or a non-array variant, is left
  // untouched.
  if (const auto* b = std::get_if<BlobBytes>(&params)) {
    const remote::VariantStream s = remote::DecodeVariantStream(b->bytes);
    if (!s.is_packet && (s.value.type & remote::kVarArray) != 0) params = std::monostate{};
  }
}

constexpr RemoteParam StringIn(const char* name) {
  return {name, RemoteType::String, 0, RemoteDirection::In};
}
constexpr RemoteParam StringResult() {
  return {"ReturnParameter", RemoteType::String, 0, RemoteDirection::Return};
}
constexpr RemoteParam ObjectIn(const char* name) {
  return {name, RemoteType::JsonValue, 40, RemoteDirection::In};
}
constexpr RemoteParam IntIn(const char* name) {
  return {name, RemoteType::Integer, 0, RemoteDirection::In};
}
constexpr RemoteParam IntOut(const char* name) {
  return {name, RemoteType::Integer, 0, RemoteDirection::Out};
}
constexpr RemoteParam VariantIn(const char* name) {
  return {name, RemoteType::OleVariant, 0, RemoteDirection::In};
}
constexpr RemoteParam VariantResult() {
  return {"ReturnParameter", RemoteType::OleVariant, 0, RemoteDirection::Return};
}
// Stream values declared with a value class: in and out.
constexpr RemoteParam StreamInOut(const char* name) {
  // Passes five fields where the other helpers pass four, setting flags to 256.
  return {name, RemoteType::Blob, 0, RemoteDirection::InOut, 256};
}

// The cast to unsigned char keeps std::isalnum defined for bytes above 127 when char is signed.
bool IdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

// A function-local static is built once, even with concurrent first callers, so the pointers
// FindPublishedMethod returns stay valid for the life of the process.
const std::vector<RemoteMethod>& PublishedMethods() {
  static const std::vector<RemoteMethod> methods = {
      {"EchoString",
       {StringIn("Value"), StringIn("QTD"), StringResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         // Each a[i] lines up with the i-th entry of the parameter list just above it.
         return s.EchoString(Text(a[0]), Text(a[1]));
       }},
      {"ReverseString",
       {StringIn("Value"), StringResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         return ReverseString(s, Text(a[0]));
       }},
      {"AtualizarBD",
       {StringIn("Value"), {"Qtd", RemoteType::Double, 0, RemoteDirection::In}, StringResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         return s.AtualizarBD(Text(a[0]), Number(a[1]));
       }},
      {"DSServerModuleCreate",
       {ObjectIn("Sender")},
       [](TServerMethods1& s, std::vector<RemoteValue>&) -> RemoteValue {
         s.DSServerModuleCreate();
         return {};
       }},
      {"Timer1Timer",
       {ObjectIn("Sender")},
       [](TServerMethods1& s, std::vector<RemoteValue>&) -> RemoteValue {
         s.Timer1Timer();
         return {};
       }},
      // The provider interface.
      {"AS_ApplyUpdates",
       {StringIn("ProviderName"), VariantIn("DeltaStream"), IntIn("MaxErrors"),
        IntOut("ErrorCount"), StreamInOut("OwnerDataStream"), VariantResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         // Runs as its own statement, so whatever it does with the provider name happens before
         // DeltaStream is decoded by PacketArgument.
         s.FindProvider(Text(a[0]));
         provider::ApplyResult r =
             s.AS_ApplyUpdates(Text(a[0]), PacketArgument(a[1], "DeltaStream"), Int32(a[2]));
         // a[3] is the ErrorCount output, always set here.
         a[3] = int64_t{r.error_count};
         if (!r.error_packet) return {};  // no row failed: the client merges all its changes
         return PacketResult(std::move(*r.error_packet));
       }},
      {"AS_GetRecords",
       {StringIn("ProviderName"), IntIn("Count"), IntOut("RecsOut"), IntIn("Options"),
        StringIn("CommandText"), StreamInOut("ParamReader"), StreamInOut("OwnerDataStream"),
        VariantResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         provider::FetchResult r =
             s.AS_GetRecords(Text(a[0]), Int32(a[1]), Int32(a[3]), Text(a[4]));
         // a[5] is ParamReader, returned through the in/out slot.
         ReturnParams(a[5]);
         // RecsOut stays null unless the provider reported a count.
         if (r.recs_out_set) a[2] = int64_t{r.recs_out};
         // With no packet the result is an encoded empty OleVariant, not null as in
         // AS_ApplyUpdates.
         if (!r.packet) return BlobBytes{remote::EncodeVariantStream(remote::OleVariant{})};
         return PacketResult(std::move(*r.packet));
       }},
      {"AS_DataRequest",
       {StringIn("ProviderName"), VariantIn("DataStream"), VariantResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         // The DataStream argument a[1] is never read, and the result is always null.
         s.AS_DataRequest(Text(a[0]));
         return {};
       }},
      {"AS_GetProviderNames",
       {StringResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>&) -> RemoteValue {
         return s.AS_GetProviderNames();
       }},
      {"AS_GetParams",
       {StringIn("ProviderName"), StreamInOut("OwnerDataStream"), VariantResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         s.AS_GetParams(Text(a[0]));
         return {};
       }},
      {"AS_RowRequest",
       {StringIn("ProviderName"), VariantIn("RowStream"), IntIn("RequestType"),
        StreamInOut("OwnerDataStream"), VariantResult()},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         s.FindProvider(Text(a[0]));
         return PacketResult(
             s.AS_RowRequest(Text(a[0]), PacketArgument(a[1], "RowStream"), Int32(a[2])));
       }},
      {"AS_Execute",
       {StringIn("ProviderName"), StringIn("CommandText"), StreamInOut("ParamReader"),
        StreamInOut("OwnerDataStream")},
       [](TServerMethods1& s, std::vector<RemoteValue>& a) -> RemoteValue {
         s.AS_Execute(Text(a[0]), Text(a[1]));
         // Here ParamReader sits at a[2], because this method has no Count or RecsOut parameters.
         ReturnParams(a[2]);
         return {};
       }},
  };
  return methods;
}

const RemoteMethod* FindPublishedMethod(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  text.remove_prefix(b);
  // The length check needs more than "call " itself, and the prefix matches in any case: "  CALL
  // TServerMethods1.EchoString(x)" becomes "TServerMethods1.EchoString(x)", and the scan below
  // then stops at '('.
  if (text.size() > 5 && SameTextAscii(text.substr(0, 5), "call ")) text.remove_prefix(5);
  // Identifiers joined by periods.
  size_t end = 0;
  while (end < text.size() && (IdentifierChar(text[end]) || text[end] == '.')) ++end;
  const std::string_view name = text.substr(0, end);
  // The last period splits the class from the method, so "X.TServerMethods1.EchoString" gives the
  // class "X.TServerMethods1" and is refused, and a text with no period is refused too.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  if (!SameTextAscii(name.substr(0, dot), kServerClassName)) return nullptr;
  const std::string_view method = name.substr(dot + 1);
  // A linear scan that ignores case and returns the first entry with a matching name.
  for (const RemoteMethod& m : PublishedMethods()) {
    if (SameTextAscii(method, m.name)) return &m;
  }
  return nullptr;
}

}  // namespace norvane
