/*
 * Holds one TCP session with the server: the constructor connects and runs the login sequence.
 * After that, every call goes through Prepare, which asks once per method for a handle and
 * parameter list and caches them. CallValues encodes one value per parameter into a row and sends
 * it. It then serves the server's requests for the rest of long arguments and decodes the reply
 * row, fetching long results piece by piece. Every message is read through ReadMessage, so
 * requests and replies must stay in turn on the one socket.
 */
#include "client/remote_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/socket_io.h"
#include "remote/messages.h"
#include "remote/protocol_error.h"

namespace norvane {

namespace {

using remote::Json;

std::string Narrow(const UString& s) { return Utf8(s); }

}  // namespace

RemoteClient::RemoteClient(ClientOptions options)
    : options_(std::move(options)),
      reader_(options_.max_message_bytes, remote::MessageReader::Role::kClient) {
  std::string error;
  fd_ = net::ConnectTcp(options_.host, options_.port, error);
  if (fd_ < 0) throw Exception(error);
  // If the login sequence fails, the socket is closed here and fd_ set to -1 before rethrowing, as
  // a throwing constructor runs no destructor.
  try {
    Connect();
  } catch (...) {
    net::CloseSocket(fd_);
    fd_ = -1;
    throw;
  }
}

RemoteClient::~RemoteClient() {
  // A session without a socket sends nothing; otherwise a failed disconnect send is swallowed so
  // that it does not escape the destructor.
  if (fd_ < 0) return;
  try {
    Send(remote::DisconnectRequest());
  } catch (...) {
    // Closing anyway.
  }
  net::CloseSocket(fd_);
}

void RemoteClient::Send(const std::string& bytes) {
  if (!net::SendAll(fd_, bytes)) {
    throw Exception(std::string("Connection lost while sending: ") + std::strerror(errno));
  }
}

void RemoteClient::SendRaw(const std::string& bytes) { Send(bytes); }

// Loops until reader_ yields a message: handshake results are skipped and a framing error throws.
// Any other result means more bytes are needed, read at most 16 KiB per turn. A peer that closes,
// or a failed receive, gives nullopt rather than an exception.
std::optional<Json> RemoteClient::ReadMessage() {
  while (true) {
    remote::ReadResult r = reader_.Next();
    if (r.kind == remote::ReadResult::Kind::kMessage) return std::move(r.message);
    if (r.kind == remote::ReadResult::Kind::kHandshake) continue;
    if (r.kind == remote::ReadResult::Kind::kError) throw Exception("Bad reply: " + r.error);
    char buf[16384];
    const net::Received got = net::ReceiveSome(fd_, buf, sizeof buf);
    if (got.kind != net::Received::Kind::kData) return std::nullopt;
    reader_.Feed(std::string_view(buf, got.bytes));
  }
}

Json RemoteClient::ReadReply() {
  std::optional<Json> m = ReadMessage();
  if (!m) throw Exception("The server closed the connection");
  // A missing or mistyped message, name or code becomes an empty text or 0 in the RemoteError.
  if (const Json* e = m->Find(u"error")) {
    const Json* name = e->Find(u"name");
    const Json* code = e->Find(u"code");
    const Json* message = e->Find(u"message");
    throw RemoteError(message != nullptr && message->IsString() ? Narrow(message->AsString()) : "",
                      name != nullptr && name->IsString() ? Narrow(name->AsString()) : "",
                      code != nullptr && code->IsInt() ? code->AsInt() : 0);
  }
  return std::move(*m);
}

// Replies are read in the order of the requests: the connect reply, then the GetDatabase result
// and the row object after it. The reader close (1, 0) is sent without a reply being read here.
void RemoteClient::Connect() {
  Send(remote::HandshakeQuery());
  const std::vector<std::pair<UString, UString>> props = {
      {u"DriverName", u"DataSnap"},
      {u"HostName", U(options_.host)},
      {u"Port", U(std::to_string(options_.port))},
      {u"CommunicationProtocol", u"tcp/ip"},
      {u"DatasnapContext", u"datasnap/"},
      {u"DSAuthenticationUser", U(options_.user)},
      {u"DSAuthenticationPassword", U(options_.password)},
  };
  Send(remote::ConnectRequest(props));
  ReadReply();
  // As the mobile application's connection does right after connecting.
  Send(remote::ExecuteUnpreparedRequest(u"Dbx.MetaData", u"GetDatabase"));
  ReadReply();
  ReadMessage();  // the row object that follows the GetDatabase result
  Send(remote::ReaderCloseRequest(1, 0));
}

// The cache is keyed by the bare method name, while the request names server_class.method; a reply
// without a handle or parameters leaves the defaults of Prepared.
const RemoteClient::Prepared& RemoteClient::Prepare(const std::string& method) {
  auto it = prepared_.find(method);
  if (it != prepared_.end()) return it->second;
  Send(remote::PrepareRequest(U(options_.server_class + "." + method)));
  const Json reply = ReadReply();
  const Json& result = reply.At(u"result");
  Prepared p;
  for (const Json& part : result.AsArray()) {
    if (const Json* h = part.Find(u"handle")) p.handle = h->At(0).AsInt();
    if (const Json* params = part.Find(u"parameters"))
      p.params = remote::ParamListFromJson(*params);
  }
  return prepared_[method] = std::move(p);
}

std::optional<UString> RemoteClient::Call(const std::string& method,
                                          const std::vector<CallArg>& args) {
  const Prepared& p = Prepare(method);
  std::vector<remote::FieldValue> values;
  size_t next_arg = 0;
  // values gets one entry per parameter, in parameter order, as CallValues indexes it. Return and
  // out parameters, and those past the given args, get a null without using up an arg. For
  // parameters (in text, return text) and args {x}, values is {x, null}.
  for (const remote::ParamDesc& d : p.params) {
    if (d.direction == remote::Direction::kReturn || d.direction == remote::Direction::kOut ||
        next_arg >= args.size()) {
      values.emplace_back();
      continue;
    }
    const CallArg& a = args[next_arg++];
    // A numeric parameter takes a double as it is, or a text that strtod must parse to its end, so
    // an empty text or trailing characters throw. An arg of any other kind sends 0.
    if (d.type == remote::DataType::kDouble) {
      double v = 0;
      if (const auto* x = std::get_if<double>(&a)) {
        v = *x;
      } else if (const auto* t = std::get_if<UString>(&a)) {
        const std::string text = Narrow(*t);
        char* end = nullptr;
        v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') throw Exception("'" + text + "' is not a number");
      }
      values.emplace_back(v);
    } else if (d.type == remote::DataType::kJsonValue) {
      if (const auto* j = std::get_if<JsonArg>(&a)) {
        values.emplace_back(remote::JsonText{j->text});
      } else if (const auto* t = std::get_if<UString>(&a)) {
        values.emplace_back(remote::JsonText{t->empty() ? std::string("null") : Narrow(*t)});
      } else {
        values.emplace_back(remote::JsonText{"null"});
      }
    } else if (const auto* s = std::get_if<UString>(&a)) {
      values.emplace_back(*s);
    } else {
      values.emplace_back();
    }
  }
  const std::vector<remote::FieldValue> reply = CallValues(method, values);
  // The result comes from the first return parameter: its text, an empty text when that value is
  // not a string, or nullopt when there is no return parameter.
  for (size_t i = 0; i < p.params.size() && i < reply.size(); ++i) {
    if (p.params[i].direction != remote::Direction::kReturn) continue;
    if (const auto* s = std::get_if<UString>(&reply[i])) return *s;
    return UString();
  }
  return std::nullopt;
}

std::vector<remote::FieldValue> RemoteClient::CallValues(
    const std::string& method, const std::vector<remote::FieldValue>& args) {
  const Prepared& p = Prepare(method);
  remote::RowWriter row;
  // Output parameters and positions past args are written as nulls, so args is indexed by
  // parameter position, output slots included.
  for (size_t i = 0; i < p.params.size(); ++i) {
    const remote::ParamDesc& d = p.params[i];
    const bool input =
        d.direction == remote::Direction::kIn || d.direction == remote::Direction::kInOut;
    if (!input || i >= args.size()) {
      row.AddNull();
    } else {
      row.Add(d.type, args[i]);
    }
  }
  Send(remote::ExecuteRequest(
      p.handle, p.params.empty() ? std::nullopt : std::optional<std::string_view>(row.bytes())));
  // The server may ask for the rest of long arguments before it answers.
  std::map<int64_t, std::pair<std::vector<remote::BinaryBlock>, size_t>> pieces;  // next to send
  // Arguments too long for the row leave their remainder in overflows(); each is cut into pieces,
  // kept by parameter ordinal with the index of the next piece to send.
  for (const auto& o : row.overflows()) {
    pieces[static_cast<int64_t>(o.ordinal)] = {
        remote::BlobPieces(o.rest(), remote::choice::kDefaultBlobPiece, true), 0};
  }
  Json reply;
  while (true) {
    std::optional<Json> m = ReadMessage();
    if (!m) throw Exception("The server closed the connection");
    // Element 3 of a more_blob request names the parameter; an unknown one is ignored. One piece
    // goes out per request, or all that remain with send_pieces_unasked. With three pieces,
    // requests send pieces 0, 1 and 2 in turn, and later requests send nothing.
    if (const Json* more = m->Find(u"more_blob")) {
      auto it = pieces.find(more->At(3).AsInt());
      if (it == pieces.end()) continue;
      auto& [all, next] = it->second;
      const size_t end = options_.send_pieces_unasked ? all.size() : std::min(next + 1, all.size());
      for (; next < end; ++next) Send(remote::BlobChunk(all[next]));
      continue;
    }
    if (const Json* e = m->Find(u"error")) {
      const Json* message = e->Find(u"message");
      const Json* name = e->Find(u"name");
      const Json* code = e->Find(u"code");
      throw RemoteError(
          message != nullptr && message->IsString() ? Narrow(message->AsString()) : "",
          name != nullptr && name->IsString() ? Narrow(name->AsString()) : "",
          code != nullptr && code->IsInt() ? code->AsInt() : 0);
    }
    reply = std::move(*m);
    break;
  }
  std::vector<remote::FieldValue> out(p.params.size());
  const Json* data = nullptr;
  // Of the result parts the last one holding data is used; with none, every output stays null.
  for (const Json& part : reply.At(u"result").AsArray()) {
    if (const Json* d = part.Find(u"data")) data = d;
  }
  if (data == nullptr) return out;
  remote::RowReader reader(data->AsBinary().payload);
  for (size_t i = 0; i < p.params.size() && !reader.AtEnd(); ++i) {
    remote::FieldValue v = reader.Next(p.params[i].type);
    if (const auto* part = std::get_if<remote::Incomplete>(&v)) {
      // The value continues: fetch the rest piece by piece.
      std::string encoded = part->head;
      // Each request fetches the next piece of parameter i until a block with a count of 0 or less
      // arrives; max_message_bytes bounds the gathered text.
      while (true) {
        Send(remote::MoreBlobRequest(p.handle, static_cast<int64_t>(i)));
        const Json piece = ReadReply();
        const remote::BinaryBlock& b = piece.At(u"result").At(0).At(u"data").AsBinary();
        encoded += b.payload;
        if (encoded.size() > options_.max_message_bytes) {
          throw Exception(
              "The server's value is longer than the largest message this client reads");
        }
        if (b.count <= 0) break;
      }
      v = remote::DecodeCompleted(p.params[i].type, std::move(encoded));
    }
    out[i] = std::move(v);
  }
  return out;
}

}  // namespace norvane
