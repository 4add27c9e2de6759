#include "rest/rest_service.h"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "host/method_list.h"
#include "json/json.h"
#include "net/peer_address.h"
#include "order_service/resend_guard.h"
#include "packet/packet.h"
#include "provider/packet_json.h"
#include "remote/olevariant.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"

namespace norvane::rest {

namespace {

// RouteOf compares this prefix case-insensitively; the segment after it must name
// kServerClassName.
constexpr std::string_view kPathPrefix = "/datasnap/rest/";

// A request that cannot be answered with a result: the status and the error's message.
struct Refusal {
  int status;
  std::string message;
};

[[noreturn]] void Refuse(int status, std::string message) {
  throw Refusal{status, std::move(message)};
}

// no-store keeps a call's result from being served again from a cache.
HttpResponse JsonResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

// Writes {"error":"..."} with the message escaped by AppendString. A 401 also gets
// WWW-Authenticate so that the client is asked for Basic credentials in kRealm.
HttpResponse ErrorResponse(int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  body += '}';
  HttpResponse r = JsonResponse(status, std::move(body));
  if (status == 401)
    r.headers.emplace_back("WWW-Authenticate", std::string("Basic realm=\"") + kRealm + "\"");
  return r;
}

// ---- text forms -------------------------------------------------------------------------

bool ValidUtf8(std::string_view s) { return Utf8(U(s)) == s; }

// ENCODED_LEN counts a terminating NUL, so one byte more is allocated and then dropped: 3 bytes
// give 5 allocated and 4 kept.
std::string ToBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// text.size()/4*3 + 3 leaves room for the decoded bytes; e.g. 8 characters get 9 bytes for at most
// 6. Any invalid character, or decoding that stops before the end of the text, gives nullopt.
std::optional<std::string> FromBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// JSON has no NaN or infinities, so these go out as strings. Finite values use to_chars' shortest
// form that reads back the same double, e.g. 0.1 gives "0.1".
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    json::AppendString(out, std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  char buf[64];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The whole text must parse: from_chars takes an optional '-' and digits, and rejects '+', spaces
// and values outside int64.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Same rule as WholeNumber for doubles: trailing characters or an out-of-range value give nullopt.
std::optional<double> RealNumber(std::string_view text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::nullopt;
  return v;
}

// ---- arguments --------------------------------------------------------------------------

// Text, whole and floating-point inputs must be given; the others may be left out.
bool Optional(const RemoteParam& p) {
  // Handle refuses a request that gives none of the String, Integer or Double inputs; JsonValue,
  // Blob and OleVariant inputs left out stay empty RemoteValues.
  return p.type != RemoteType::String && p.type != RemoteType::Integer &&
         p.type != RemoteType::Double;
}

// Produces 400 "Parameter <name> of <method>: <why>" by throwing a Refusal.
[[noreturn]] void BadArgument(const RemoteMethod& m, const RemoteParam& p, const std::string& why) {
  Refuse(400, std::string("Parameter ") + p.name + " of " + m.name + ": " + why);
}

// The range is that of int32 but the value stays int64, the integer form RemoteValue holds.
// "2147483648" is refused, "-2147483648" accepted.
std::int64_t Int32Argument(const RemoteMethod& m, const RemoteParam& p, std::string_view text) {
  const std::optional<std::int64_t> v = WholeNumber(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    BadArgument(m, p, "expected a whole number of 32 bits");
  }
  return *v;
}

// An OleVariant parameter gets the decoded bytes wrapped as a variant packet stream; a Blob gets
// them as they are.
RemoteValue PacketArgument(const RemoteMethod& m, const RemoteParam& p, std::string_view base64) {
  const std::optional<std::string> bytes = FromBase64(base64);
  if (!bytes) BadArgument(m, p, "expected a data packet in base64");
  if (p.type == RemoteType::OleVariant) return BlobBytes{remote::EncodePacketStream(*bytes)};
  return BlobBytes{*bytes};
}

// An input from a path segment (already percent-decoded).
RemoteValue ArgumentFromText(const RemoteMethod& m, const RemoteParam& p, const std::string& text) {
  switch (p.type) {
    case RemoteType::String:
      return U(text);
    case RemoteType::Integer:
      return Int32Argument(m, p, text);
    case RemoteType::Double: {
      const std::optional<double> v = RealNumber(text);
      if (!v) BadArgument(m, p, "expected a number");
      return *v;
    }
    case RemoteType::JsonValue:
      try {
        json::Parse(text);
      } catch (const json::FormError& e) {
        BadArgument(m, p, e.what());
      }
      return JsonText{text};
    case RemoteType::Blob:
    case RemoteType::OleVariant:
      if (text.empty()) return {};
      return PacketArgument(m, p, text);
  }
  // Reached only for a type the switch does not list.
  return {};
}

// An input from the body's array.
RemoteValue ArgumentFromJson(const RemoteMethod& m, const RemoteParam& p, const json::Value& v) {
  using Kind = json::Value::Kind;
  // null gives an empty value for every parameter type and still counts as given in Handle.
  if (v.kind == Kind::Null) return {};
  switch (p.type) {
    case RemoteType::String:
      // Strings and numbers are passed as their text; booleans become "true" or "false".
      // BadArgument throws, so no case falls through to the next.
      if (v.kind == Kind::String || v.kind == Kind::Number) return U(v.text);
      if (v.kind == Kind::Bool) return U(v.boolean ? "true" : "false");
      BadArgument(m, p, "expected a string");
    case RemoteType::Integer:
      if (v.kind != Kind::Number && v.kind != Kind::String)
        BadArgument(m, p, "expected a whole number");
      // A JSON string of digits is accepted as well as a number: "42" and 42 give the same
      // argument.
      return Int32Argument(m, p, v.text);
    case RemoteType::Double: {
      const std::optional<double> d =
          v.kind == Kind::Number || v.kind == Kind::String ? RealNumber(v.text) : std::nullopt;
      if (!d) BadArgument(m, p, "expected a number");
      return *d;
    }
    case RemoteType::JsonValue:
      // The JSON value is written back out with json::Write and passed as text.
      return JsonText{json::Write(v)};
    case RemoteType::Blob:
    case RemoteType::OleVariant:
      if (v.kind != Kind::String) BadArgument(m, p, "expected a data packet in base64");
      return PacketArgument(m, p, v.text);
  }
  return {};
}

// ---- results ----------------------------------------------------------------------------

void AppendVariant(std::string& out, const remote::OleVariant& v) {
  // An array with no decoded elements is written as its raw element bytes in base64; otherwise its
  // elements are written as a JSON array, recursing for nested values.
  if ((v.type & remote::kVarArray) != 0) {
    if (v.elements.empty()) {
      json::AppendString(out, ToBase64(v.raw_elements));
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.elements.size(); ++i) {
      if (i > 0) out += ',';
      AppendVariant(out, v.elements[i]);
    }
    out += ']';
    return;
  }
  switch (v.type) {
    case remote::kVarSmallInt:
    case remote::kVarInteger:
    case remote::kVarShortInt:
    case remote::kVarByte:
    case remote::kVarWord:
    case remote::kVarLongWord:
    case remote::kVarInt64:
      // All integer variant types share the int64 field and are written as plain numbers.
      out += std::to_string(v.integer);
      return;
    case remote::kVarBoolean:
      out += v.integer != 0 ? "true" : "false";
      return;
    case remote::kVarSingle:
    case remote::kVarDouble:
      AppendDouble(out, v.real);
      return;
    case remote::kVarCurrency: {
      // Four decimals exactly, as the value counts ten-thousandths.
      const std::uint64_t magnitude = v.integer < 0 ? 0 - static_cast<std::uint64_t>(v.integer)
                                                    : static_cast<std::uint64_t>(v.integer);
      char buf[64];
      // The magnitude is taken unsigned so the int64 minimum negates without overflow; -12345
      // ten-thousandths prints "-1.2345".
      std::snprintf(buf, sizeof buf, "%s%llu.%04llu", v.integer < 0 ? "-" : "",
                    static_cast<unsigned long long>(magnitude / 10000),
                    static_cast<unsigned long long>(magnitude % 10000));
      out += buf;
      return;
    }
    case remote::kVarDate: {
      // The real field holds a TDateTime. It is written as local date and time with milliseconds
      // and no zone, e.g. "2000-01-02T03:04:05.006".
      const DateParts d = DecodeDateTime(TDateTime{v.real});
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year, d.month, d.day,
                    d.hour, d.minute, d.second, d.millisecond);
      json::AppendString(out, buf);
      return;
    }
    case remote::kVarOleStr:
      json::AppendString(out, Utf8(v.text));
      return;
    // Variant types not listed above are written as null.
    default:
      out += "null";
  }
}

// The JSON of one result or output value. `columns` gives the columns of the provider the
// call named, for packets that come without them.
void AppendValue(std::string& out, const RemoteParam& p, const RemoteValue& value,
                 const std::function<std::vector<packet::Column>()>& columns) {
  // The answer depends on which alternative the value holds. JSON text is parsed and written
  // again, and it falls back to a JSON string if it does not parse. Blobs are base64 except for
  // OleVariant parameters, which are decoded as a variant or a data packet.
  if (const auto* s = std::get_if<UString>(&value)) {
    json::AppendString(out, Utf8(*s));
  } else if (const auto* d = std::get_if<double>(&value)) {
    AppendDouble(out, *d);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*i);
  } else if (const auto* j = std::get_if<JsonText>(&value)) {
    try {
      out += json::Write(json::Parse(j->text));
    } catch (const json::FormError&) {
      json::AppendString(out, j->text);
    }
  } else if (const auto* b = std::get_if<BlobBytes>(&value)) {
    if (p.type != RemoteType::OleVariant) {
      json::AppendString(out, ToBase64(b->bytes));
      return;
    }
    const remote::VariantStream stream = remote::DecodeVariantStream(b->bytes);
    if (!stream.is_packet) {
      AppendVariant(out, stream.value);
      return;
    }
    // columns() runs only for a packet result, so a provider is looked up only then. An empty list
    // reads the packet with no known columns.
    const std::vector<packet::Column> known = columns();
    out +=
        provider::PacketToJson(packet::ReadPacket(stream.packet, known.empty() ? nullptr : &known));
  } else {
    // An empty value (a left-out input or a null) is written as null.
    out += "null";
  }
}

// ---- requests ---------------------------------------------------------------------------

struct Credentials {
  std::string user, password;
};

// "Basic " matches in any case and spaces after it are skipped. The decoded text splits at its
// first colon, so the user cannot hold a colon but the password can. A missing header, another
// scheme, bad base64 or no colon all give nullopt.
std::optional<Credentials> BasicCredentials(const std::string* header) {
  if (header == nullptr) return std::nullopt;
  const std::string_view h = *header;
  if (h.size() < 6 || !SameTextAscii(h.substr(0, 6), "Basic ")) return std::nullopt;
  std::string_view encoded = h.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  const std::optional<std::string> pair = FromBase64(encoded);
  if (!pair) return std::nullopt;
  const size_t colon = pair->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{pair->substr(0, colon), pair->substr(colon + 1)};
}

// The session id a request's Pragma names, if any.
std::optional<std::string> SessionId(const HttpRequest& request) {
  const std::string pragma = request.HeaderList("Pragma");
  size_t start = 0;
  while (start < pragma.size()) {
    size_t comma = pragma.find(',', start);
    if (comma == std::string::npos) comma = pragma.size();
    std::string_view item = std::string_view(pragma).substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    constexpr std::string_view kKey = "dssession=";
    if (item.size() > kKey.size() && SameTextAscii(item.substr(0, kKey.size()), kKey)) {
      return std::string(item.substr(kKey.size()));
    }
    start = comma + 1;
  }
  return std::nullopt;
}

// The method the path names and its path parameters, decoded.
struct Route {
  const RemoteMethod* method = nullptr;
  std::vector<std::string> params;
};

// The query is dropped and the rest is split on '/', each segment percent-decoded and checked as
// UTF-8. "/datasnap/rest/TServerMethods1/EchoString/a/b" gives method EchoString and params
// {"a","b"}; a trailing slash adds an empty final parameter.
Route RouteOf(const std::string& target) {
  std::string_view path = target;
  path = path.substr(0, path.find('?'));
  if (path.size() < kPathPrefix.size() ||
      !SameTextAscii(path.substr(0, kPathPrefix.size()), kPathPrefix)) {
    Refuse(404, "Not found: calls are /datasnap/rest/" + std::string(kServerClassName) +
                    "/<method>/<parameters>");
  }
  path.remove_prefix(kPathPrefix.size());
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view raw =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    std::optional<std::string> decoded = PercentDecode(raw);
    if (!decoded) {
      Refuse(400, "Path segment " + std::to_string(segments.size() + 1) +
                      " has a malformed percent-encoding");
    }
    if (!ValidUtf8(*decoded)) {
      Refuse(400, "Path segment " + std::to_string(segments.size() + 1) + " is not UTF-8 text");
    }
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The loop pushes before it can break, so segments always holds at least one element here.
  if (!SameTextAscii(segments[0], kServerClassName))
    Refuse(404, "Class " + segments[0] + " not found");
  if (segments.size() < 2 || segments[1].empty()) Refuse(404, "No method named in the path");
  Route route;
  // The name matches in any case; if several published names were to match, the last one found
  // would be used.
  for (const RemoteMethod& m : PublishedMethods()) {
    if (SameTextAscii(segments[1], m.name)) route.method = &m;
  }
  if (route.method == nullptr) {
    Refuse(404, "Method " + segments[1] + " not found in " + kServerClassName);
  }
  // Segments after the class and the method become the path parameters, in order.
  route.params.assign(std::make_move_iterator(segments.begin() + 2),
                      std::make_move_iterator(segments.end()));
  return route;
}

bool IsApplyUpdates(const RemoteMethod& m) { return std::string_view(m.name) == "AS_ApplyUpdates"; }

// The parameters a request gives, in order: for AS_ApplyUpdates the provider and the
// error limit (the changes are the body), for every other method its inputs.
std::vector<size_t> RequestInputs(const RemoteMethod& m) {
  std::vector<size_t> inputs;
  for (size_t i = 0; i < m.params.size(); ++i) {
    const RemoteParam& p = m.params[i];
    if (IsApplyUpdates(m) && p.type != RemoteType::String && p.type != RemoteType::Integer)
      continue;
    if (p.direction == RemoteDirection::In || p.direction == RemoteDirection::InOut)
      inputs.push_back(i);
  }
  return inputs;
}

// A 20-minute timeout gives "dssession=<id>,dssessionexpires=1200000", the expiry counted in
// milliseconds.
std::string PragmaOf(const RestSession& session, std::chrono::milliseconds timeout) {
  return "dssession=" + session.id + ",dssessionexpires=" + std::to_string(timeout.count());
}

}  // namespace

// The session manager makes each new session's TServerMethods1 through the lambda, which reads
// options_ when a session is created.
HttpService::HttpService(ServiceOptions options)
    : options_(std::move(options)),
      sessions_(
          options_.session_timeout,
          [this] {
            return TServerMethods1::Create(
                {options_.program_folder, options_.console, options_.resend_window_seconds});
          },
          options_.session_caps) {}

HttpService::~HttpService() { Stop(); }

// A second Start while running does nothing. The TcpServer is made once and reused if the service
// is started again after a stop. Sessions start after the server.
void HttpService::Start(std::uint16_t port) {
  if (Started()) return;
  if (!server_) {
    server_ = std::make_unique<net::TcpServer>([this](net::TcpConnection& tcp) { Serve(tcp); },
                                               options_.pool_size);
  }
  server_->Start(port);
  sessions_.Start();
}

// Stop starts the stop and then waits until now + bound for it to finish.
net::StopReport HttpService::Stop(std::chrono::milliseconds bound) {
  BeginStop();
  return FinishStop(std::chrono::steady_clock::now() + bound);
}

std::size_t HttpService::BeginStop() { return server_ ? server_->BeginStop() : 0; }

// Sessions stop only after the server has finished with its connections or reached the deadline,
// so calls still running keep their sessions until then.
net::StopReport HttpService::FinishStop(std::chrono::steady_clock::time_point deadline) {
  net::StopReport report;
  if (server_) report = server_->FinishStop(deadline);
  sessions_.Stop();
  return report;
}

void HttpService::HurryStop() {
  if (server_) server_->HurryStop();
}

bool HttpService::Started() const { return server_ && server_->Started(); }

std::uint16_t HttpService::Port() const { return server_ ? server_->Port() : 0; }

void HttpService::Serve(net::TcpConnection& tcp) {
  HttpLimits limits;
  limits.max_body_bytes = options_.max_body_bytes;
  // Only the body limit is taken from the options; the other limits keep HttpLimits' defaults.
  HttpConnection connection(tcp.fd(), limits);
  // The answer of the last call on this connection reached the client once it sends its
  // next request here, or closes the connection in order. A client whose response was
  // lost sends again on a new connection, and a next request of the same session does
  // not show that the last answer arrived: only this connection does.
  std::optional<Unheard> unheard;
  // Credentials come in the head: a request without valid ones is refused before its body
  // is read, so that a client that has not logged in makes the service hold nothing.
  const std::string address = net::PeerAddress(tcp.fd());
  // The same credential check Handle makes, run on the head alone, with the peer address looked up
  // once per connection.
  connection.CheckHeads([this, &address](
                            const HttpRequest& head) -> std::optional<HttpConnection::Refusal> {
    if (!options_.credentials_configured) return HttpConnection::Refusal{401, kNoCredentials};
    const std::optional<Credentials> credentials = BasicCredentials(head.Header("Authorization"));
    if (!credentials || !options_.authenticate(address, credentials->user, credentials->password)) {
      return HttpConnection::Refusal{401, kRejectedCredentials};
    }
    return std::nullopt;
  });
  while (true) {
    HttpRead read = connection.Next();
    // The last answer counts as heard only if a new request arrives or the client closes in order.
    // A timeout, an abrupt close or a refused request leaves it unconfirmed, and unheard is
    // cleared in every case.
    if (unheard && (read.kind == HttpRead::Kind::kRequest || read.orderly)) Heard(*unheard);
    unheard.reset();
    if (read.kind == HttpRead::Kind::kClosed) return;
    if (read.kind == HttpRead::Kind::kRefused) {
      // A request cut short by the stop is not the client's fault.
      HttpResponse refusal =
          tcp.Stopping() ? ErrorResponse(503, kStopping) : ErrorResponse(read.status, read.reason);
      refusal.close = true;
      // LingeringClose follows only when the refusal was written.
      if (connection.Send(refusal)) connection.LingeringClose();
      return;
    }
    HttpResponse response;
    try {
      // Handle sets `unheard` when the call leaves an unconfirmed resend row.
      response = Handle(read.request, tcp, unheard);
    } catch (const std::exception& e) {
      // Refusals are answered inside Handle; other exceptions that escape it become 500.
      response = ErrorResponse(500, e.what());
    }
    // The answer of a call that ran while the service stops is the connection's last.
    if (!read.request.KeepAlive() || tcp.Stopping()) response.close = true;
    if (!connection.Send(response) || response.close) return;
  }
}

// Acquires the session again for the same user; a session that has since gone leaves nothing to
// confirm.
void HttpService::Heard(const Unheard& unheard) {
  SessionLease lease = sessions_.Acquire(unheard.session_id, unheard.user);
  if (lease) AnswerReceived(*lease->instance);
}

HttpResponse HttpService::Handle(const HttpRequest& request, net::TcpConnection& tcp,
                                 std::optional<Unheard>& unheard) {
  std::optional<SessionLease> lease;
  try {
    // Only POST and PUT bodies are read for arguments; a GET takes its inputs from the path alone.
    const bool with_body = request.method == "POST" || request.method == "PUT";
    if (!with_body && request.method != "GET") {
      HttpResponse r = ErrorResponse(405, "Calls are GET, POST or PUT requests");
      r.headers.emplace_back("Allow", "GET, POST, PUT");
      return r;
    }
    // Nothing below runs for a client that has not proved who it is.
    if (!options_.credentials_configured) return ErrorResponse(401, kNoCredentials);
    // Checked again for each request, so no argument is read and no session touched for a request
    // without valid credentials.
    const std::optional<Credentials> credentials =
        BasicCredentials(request.Header("Authorization"));
    if (!credentials || !options_.authenticate(net::PeerAddress(tcp.fd()), credentials->user,
                                               credentials->password)) {
      return ErrorResponse(401, kRejectedCredentials);
    }

    const Route route = RouteOf(request.target);
    const RemoteMethod& method = *route.method;
    const std::vector<size_t> inputs = RequestInputs(method);
    // One slot per parameter, so output slots stay empty unless they are InOut.
    std::vector<RemoteValue> args(method.params.size());
    std::vector<bool> given(method.params.size(), false);
    // A method with 2 inputs called as /.../M/a/b/c is refused: "M takes 2 parameters, the request
    // gives 3".
    if (route.params.size() > inputs.size()) {
      Refuse(400, std::string(method.name) + " takes " + std::to_string(inputs.size()) +
                      " parameters, the request gives " + std::to_string(route.params.size()));
    }
    for (size_t k = 0; k < route.params.size(); ++k) {
      const size_t i = inputs[k];
      args[i] = ArgumentFromText(method, method.params[i], route.params[k]);
      given[i] = true;
    }
    std::string_view changes;
    if (IsApplyUpdates(method)) {
      // The changes document must be a non-empty POST or PUT body; it is handed on unparsed.
      if (!with_body || request.body.empty()) {
        Refuse(400, "AS_ApplyUpdates takes the changes document as the body of a POST request");
      }
      changes = request.body;
    } else if (with_body && !request.body.empty()) {
      json::Value body;
      try {
        body = json::Parse(request.body);
      } catch (const json::FormError& e) {
        Refuse(400, std::string("The body is not JSON: ") + e.what());
      }
      if (body.kind != json::Value::Kind::Array)
        Refuse(400, "The body must be a JSON array of parameters");
      // Body items go on from where the path parameters stopped: one path parameter and [x,y] fill
      // inputs 0, 1 and 2.
      const size_t total = route.params.size() + body.items.size();
      if (total > inputs.size()) {
        Refuse(400, std::string(method.name) + " takes " + std::to_string(inputs.size()) +
                        " parameters, the request gives " + std::to_string(total));
      }
      for (size_t k = 0; k < body.items.size(); ++k) {
        const size_t i = inputs[route.params.size() + k];
        args[i] = ArgumentFromJson(method, method.params[i], body.items[k]);
        given[i] = true;
      }
    }
    // Each required input (String, Integer or Double) left out refuses the request by name.
    for (size_t i : inputs) {
      if (!given[i] && !Optional(method.params[i])) {
        Refuse(400, std::string(method.name) + " needs the parameter " + method.params[i].name);
      }
    }

    // The session: the one the client names, or a new one.
    if (const std::optional<std::string> id = SessionId(request)) {
      // A session is acquired only for the user who holds it; an unknown or expired id gives 403.
      SessionLease found = sessions_.Acquire(*id, credentials->user);
      if (!found) return ErrorResponse(403, kUnknownSession);
      lease.emplace(std::move(found));
    } else {
      SessionLease created = sessions_.Create(credentials->user);
      // Create fails when the session caps are reached, which is answered 503.
      if (!created) return ErrorResponse(503, kTooManySessions);
      lease.emplace(std::move(created));
    }
    // The lease is kept until Handle returns, so the session stays held for the whole call.
    TServerMethods1& instance = *(*lease)->instance;
    const std::string pragma = PragmaOf(**lease, sessions_.Timeout());
    // A stop waits for the call; one that gives up on it interrupts the instance's
    // connections and the call rolls back. No call starts once the service is stopping.
    const net::CallScope call(tcp, [&instance] { instance.Interrupt(); });
    // started() is false once the service is stopping, and then no call is made.
    if (!call.started()) return ErrorResponse(503, kStopping);

    std::string body = "{\"result\":[";
    try {
      if (IsApplyUpdates(method)) {
        // The first and third parameters of AS_ApplyUpdates are read as the provider name and the
        // error limit.
        const UString provider_name = std::get<UString>(args[0]);
        const std::vector<packet::Column> columns =
            instance.FindProvider(provider_name).PacketColumns();
        std::string delta;
        try {
          delta = provider::DeltaFromJson(changes, columns);
        } catch (const json::FormError& e) {
          HttpResponse r = ErrorResponse(400, e.what());
          r.headers.emplace_back("Pragma", pragma);
          return r;
        }
        const std::int64_t max_errors = std::get<std::int64_t>(args[2]);
        const provider::ApplyResult applied =
            instance.AS_ApplyUpdates(provider_name, delta, static_cast<std::int32_t>(max_errors));
        // The result array is [errors, error_count], where errors is null when no error packet
        // came back.
        if (applied.error_packet) {
          body += provider::ErrorsToJson(packet::ReadPacket(*applied.error_packet),
                                         applied.error_count);
        } else {
          body += "null";
        }
        body += "," + std::to_string(applied.error_count);
      } else {
        const RemoteValue result = method.invoke(instance, args);
        // An unconfirmed resend row marks the answer unheard, to be confirmed by Serve once the
        // connection shows it arrived.
        if (instance.Resend().unconfirmed_row != 0) {
          unheard = Unheard{(*lease)->id, (*lease)->user};
        }
        // Packet results get their columns from a provider only when the first parameter is named
        // ProviderName and holds a string.
        const auto columns = [&]() -> std::vector<packet::Column> {
          const auto* name = std::get_if<UString>(&args[0]);
          if (name == nullptr || std::string_view(method.params[0].name) != "ProviderName")
            return {};
          return instance.FindProvider(*name).PacketColumns();
        };
        bool first = true;
        const auto separate = [&] {
          if (!first) body += ',';
          first = false;
        };
        // The result comes first, then each Out and InOut parameter in declaration order, e.g.
        // [result, out1, out2].
        if (method.HasResult()) {
          separate();
          // The result is described by the last parameter.
          AppendValue(body, method.params.back(), result, columns);
        }
        for (size_t i = 0; i < method.params.size(); ++i) {
          const RemoteDirection d = method.params[i].direction;
          if (d != RemoteDirection::Out && d != RemoteDirection::InOut) continue;
          separate();
          AppendValue(body, method.params[i], args[i], columns);
        }
      }
    } catch (const std::exception& e) {
      // The method raised: its message goes back, the session stays.
      HttpResponse r = ErrorResponse(500, e.what());
      r.headers.emplace_back("Pragma", pragma);
      return r;
    }
    body += "]}";
    HttpResponse r = JsonResponse(200, std::move(body));
    r.headers.emplace_back("Pragma", pragma);
    return r;
  } catch (const Refusal& refusal) {
    return ErrorResponse(refusal.status, refusal.message);
  }
}

}  // namespace norvane::rest
