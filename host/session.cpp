#include "host/session.h"

#include <algorithm>
#include <chrono>

#include "host/memory_trim.h"
#include "host/server_container.h"
#include "net/peer_address.h"
#include "net/socket_io.h"
#include "order_service/resend_guard.h"
#include "platform/process.h"
#include "remote/messages.h"
#include "remote/protocol_error.h"
#include "remote/row.h"
#include "rtl/exception.h"

namespace norvane {

namespace {

using remote::Json;

std::atomic<size_t> g_live_instances{0};

// How long a client must stay quiet before its session gives back cached memory.
constexpr int kIdleAfterMs = 200;

std::string Narrow(const UString& s) { return Utf8(s); }

// The property of the client's connection properties, "" when absent or not text.
std::string Property(const Json& props, const char16_t* key) {
  const Json* v = props.Find(key);
  return v != nullptr && v->IsString() ? Narrow(v->AsString()) : std::string();
}

remote::DataType WireType(RemoteType t) {
  return static_cast<remote::DataType>(static_cast<int>(t));
}

std::vector<remote::ParamDesc> Describe(const RemoteMethod& m) {
  std::vector<remote::ParamDesc> out;
  for (const RemoteParam& p : m.params) {
    remote::ParamDesc d;
    d.type = WireType(p.type);
    d.subtype = p.subtype;
    d.direction = static_cast<remote::Direction>(static_cast<int>(p.direction));
    d.name = U(p.name);
    d.flags = p.flags;
    out.push_back(d);
  }
  return out;
}

RemoteValue ToArgument(const remote::FieldValue& v, RemoteType type) {
  if (const auto* s = std::get_if<UString>(&v)) return *s;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (type == RemoteType::Double) return static_cast<double>(*i);
    return *i;
  }
  if (const auto* j = std::get_if<remote::JsonText>(&v)) return JsonText{j->text};
  if (const auto* b = std::get_if<remote::Blob>(&v)) return BlobBytes{b->bytes};
  return {};
}

// Appends an output value to a reply row; a blob (a data packet, say) is handed over.
void AddOutput(remote::RowWriter& row, RemoteValue& v) {
  if (const auto* s = std::get_if<UString>(&v)) {
    row.AddString(*s);
  } else if (const auto* d = std::get_if<double>(&v)) {
    row.AddDouble(*d);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    row.AddInt(*i);
  } else if (auto* b = std::get_if<BlobBytes>(&v)) {
    row.AddBlob(std::move(b->bytes));
  } else if (const auto* j = std::get_if<JsonText>(&v)) {
    row.AddJson(j->text);
  } else {
    row.AddNull();
  }
}

// The data block among a request's parameters, if any.
const Json* DataBlock(const Json& params) {
  if (!params.IsArray()) return nullptr;
  for (const Json& p : params.AsArray()) {
    if (const Json* d = p.Find(u"data"); d != nullptr && d->IsBinary()) return d;
  }
  return nullptr;
}

}  // namespace

Session::Session(TServerContainer1& container, net::TcpConnection& connection)
    : container_(container),
      connection_(connection),
      fd_(connection.fd()),
      // Until the client has logged in, a message no longer than a connect is read.
      reader_(static_cast<size_t>(std::min(container.Options().settings.max_login_message_bytes,
                                           container.Options().settings.max_message_bytes)),
              remote::MessageReader::Role::kServer),
      login_deadline_(Clock::now() +
                      std::chrono::seconds(container.Options().settings.login_timeout_seconds)),
      message_started_(Clock::now()),
      quiet_since_(Clock::now()) {
  SetReceiveTimeout(kIdleAfterMs);
}

void Session::SetReceiveTimeout(int milliseconds) { net::SetReceiveTimeout(fd_, milliseconds); }

Session::~Session() {
  if (instance_) {
    instance_.reset();
    --g_live_instances;
  }
  MemoryFreed();
}

size_t Session::LiveInstances() { return g_live_instances.load(); }

void Session::Run() {
  while (auto message = NextMessage()) {
    // Whatever the client sends after an answer, or its orderly close, shows that the answer
    // reached it (the order service then runs the same text again as a new request). A
    // request for the rest of a long value shows only that its beginning arrived.
    const Json* method = message->Find(u"method");
    const bool more_blob =
        method != nullptr && method->IsString() && method->AsString() == u"more_blob";
    if (instance_ && !more_blob) AnswerReceived(*instance_);
    // A message read once the host is stopping is not served: the client sends it again.
    if (connection_.Stopping() || !Handle(*message)) return;
    quiet_since_ = Clock::now();  // the client's quiet time starts with the answer
  }
  if (closed_in_order_ && instance_) AnswerReceived(*instance_);
}

std::optional<Json> Session::NextMessage() {
  while (true) {
    remote::ReadResult r = reader_.Next();
    switch (r.kind) {
      case remote::ReadResult::Kind::kHandshake:
        if (!Send(remote::HandshakeAnswer())) return std::nullopt;
        continue;
      case remote::ReadResult::Kind::kMessage:
        return std::move(r.message);
      case remote::ReadResult::Kind::kError:
        // The stream cannot be read any further; the client is told why, then closed.
        SendProtocolError(2, r.error);
        return std::nullopt;
      case remote::ReadResult::Kind::kNeedMore:
        break;
    }
    // A client that stays quiet for a moment may stay quiet for a long time: then the
    // session's connections give back what they cache, so that an idle session costs
    // little memory, while a busy client keeps its caches warm. The socket's receive
    // timeout wakes the session once for that (no extra call per message); the timeout
    // is off while the session sits idle and on again when the client speaks. A wait
    // never passes the session's read deadline (ReadDeadline).
    const std::optional<Clock::time_point> deadline = ReadDeadline();
    const auto left_ms = [&deadline]() -> int {
      if (!deadline) return -1;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    };
    char buf[16384];
    const int first_ms = left_ms();
    net::Received got = net::ReceiveSome(fd_, buf, sizeof buf,
                                         first_ms >= 0 && first_ms < kIdleAfterMs ? first_ms : -1);
    if (got.kind == net::Received::Kind::kTimeout && left_ms() != 0) {
      if (instance_) {
        instance_->ReleaseIdleMemory();
        // What the allocator keeps for this thread is freed elsewhere, where a trim reaches it.
        MemoryFreed(platform::TakeThreadCachedBlocks());
      }
      SetReceiveTimeout(0);
      got = net::ReceiveSome(fd_, buf, sizeof buf, left_ms());
      if (got.kind == net::Received::Kind::kData) SetReceiveTimeout(kIdleAfterMs);
    }
    // Anything else: closed by the client, the host is stopping, or the deadline passed
    // (the connection is closed without an answer).
    if (got.kind != net::Received::Kind::kData) {
      closed_in_order_ = got.kind == net::Received::Kind::kClosed && net::PeerClosedFirst(fd_);
      return std::nullopt;
    }
    if (reader_.pending_bytes() == 0) message_started_ = Clock::now();
    reader_.Feed(std::string_view(buf, got.bytes));
  }
}

std::optional<Session::Clock::time_point> Session::ReadDeadline() const {
  const ServerSettings& s = container_.Options().settings;
  // Until its login the client has one bound from accept, whatever it sends.
  if (!authenticated_) return login_deadline_;
  if (reader_.pending_bytes() > 0 || in_call_wait_) {
    return message_started_ + std::chrono::seconds(s.message_timeout_seconds);
  }
  if (s.idle_timeout_seconds > 0) {
    return quiet_since_ + std::chrono::seconds(s.idle_timeout_seconds);
  }
  return std::nullopt;
}

net::SendDeadline Session::AnswerDeadline() const {
  return Clock::now() + std::chrono::seconds(container_.Options().settings.message_timeout_seconds);
}

bool Session::Send(const std::string& bytes) { return net::SendAll(fd_, bytes, AnswerDeadline()); }

bool Session::Send(std::initializer_list<std::string_view> parts) {
  return net::SendPieces(fd_, parts, AnswerDeadline());
}

bool Session::SendJson(const Json& message) { return Send(remote::WriteJson(message)); }

bool Session::SendProtocolError(int64_t code, const std::string& text) {
  return Send(
      remote::ErrorReply(remote::kDbxErrorClass, code, remote::RemoteErrorMessage(U(text))));
}

bool Session::SendError(int64_t code, const UString& message) {
  return Send(remote::ErrorReply(remote::kDbxErrorClass, code, message));
}

bool Session::Handle(const Json& request) {
  try {
    if (request.FirstKey() != u"method") {
      return SendProtocolError(2, "a request must begin with \"method\"");
    }
    const UString method = request.At(u"method").AsString();
    const Json* found = request.Find(u"params");
    const Json params = found != nullptr ? *found : Json::Arr();
    if (method == u"connect") return Connect(params);
    if (!authenticated_) {
      // Nothing runs before a successful connect.
      Send(remote::CredentialsRejectedReply());
      return false;
    }
    if (method == u"disconnect") return false;
    if (method == u"command_close") {
      if (params.IsArray() && !params.AsArray().empty() && params.At(0).IsInt()) {
        commands_.erase(params.At(0).AsInt());
      }
      return true;  // never answered
    }
    if (method == u"reader_close") return true;  // never answered
    if (method == u"prepare") return Prepare(params);
    if (method == u"execute") return Execute(params);
    if (method == u"more_blob") return MoreBlob(params);
    if (method == u"vendor_property") return Send(remote::VendorPropertyReply());
    if (method == u"txbegin") return SendJson(Json::Obj({{u"result", Json::Arr({Json::Int(0)})}}));
    if (method == u"txend") return SendJson(Json::Obj({{u"result", Json::Arr()}}));
    return SendProtocolError(2, "unknown request " + Narrow(method));
  } catch (const remote::ProtocolError& e) {
    // A message of the right framing but the wrong shape: answered, the session stays.
    return SendProtocolError(2, std::string() + e.what());
  }
}

bool Session::Connect(const Json& params) {
  const Json& props = params.At(0);
  const bool valid = container_.DSAuthenticationManager1UserAuthenticate(
      Property(props, u"CommunicationProtocol"), net::PeerAddress(connection_.fd()),
      Property(props, u"DSAuthenticationUser"), Property(props, u"DSAuthenticationPassword"));
  if (!valid) {
    Send(remote::CredentialsRejectedReply());
    return false;  // no session to call: the connection is closed
  }
  authenticated_ = true;
  connection_.MarkLoggedIn();
  user_ = Property(props, u"DSAuthenticationUser");
  reader_.set_max_message_size(
      static_cast<size_t>(container_.Options().settings.max_message_bytes));
  return Send(remote::ConnectReply());
}

int64_t Session::AllocateHandle(Command command) {
  int64_t h = 0;
  while (commands_.count(h) != 0) ++h;
  commands_[h] = command;
  return h;
}

TServerMethods1& Session::Instance() {
  if (!instance_) {
    // The creation routine runs here, on the session's thread; its errors go to the
    // operator's error box and the call goes on.
    instance_ =
        TServerMethods1::Create({container_.Options().program_folder, container_.Options().console,
                                 container_.Options().settings.resend_window_seconds});
    ++g_live_instances;
  }
  return *instance_;
}

bool Session::Prepare(const Json& params) {
  const std::string type = Narrow(params.At(2).AsString());
  const std::string text = Narrow(params.At(3).AsString());
  if (type != "DataSnap.ServerMethod" && type != "Dbx.StoredProcedure") {
    return SendError(remote::kErrorCodeUnknownCommandType,
                     remote::UnknownCommandTypeMessage(U(type)));
  }
  const RemoteMethod* method = FindPublishedMethod(text);
  if (method == nullptr) {
    return SendError(remote::kErrorCodeMethodNotFound, remote::MethodNotFoundMessage(U(text)));
  }
  if (!container_.DSAuthenticationManager1UserAuthorize(method->name)) {
    return SendError(remote::kErrorCodeNotAuthorized, remote::NotAuthorizedMessage(U(user_)));
  }
  Instance();
  const int64_t handle = AllocateHandle({method});
  return Send(remote::PrepareReply(handle, Describe(*method)));
}

bool Session::Execute(const Json& params) {
  const Json& head = params.At(0);
  if (const Json* fields = head.Find(u"fields")) {
    const std::string type = Narrow(fields->At(2).AsString());
    const std::string text = Narrow(fields->At(3).AsString());
    if (type == "Dbx.MetaData") {
      if (text != "GetDatabase") {
        return SendProtocolError(30, text + " is not supported");
      }
      const int64_t handle = AllocateHandle({nullptr});
      return Send(remote::GetDatabaseReply(handle));
    }
    if (type != "DataSnap.ServerMethod" && type != "Dbx.StoredProcedure") {
      return SendError(remote::kErrorCodeUnknownCommandType,
                       remote::UnknownCommandTypeMessage(U(type)));
    }
    const RemoteMethod* method = FindPublishedMethod(text);
    if (method == nullptr) {
      return SendError(remote::kErrorCodeMethodNotFound, remote::MethodNotFoundMessage(U(text)));
    }
    // Prepared and run in one step: the reply carries no handle.
    const int64_t handle = AllocateHandle({method});
    const bool ok = RunMethod(handle, *method, DataBlock(params));
    commands_.erase(handle);
    return ok;
  }
  const int64_t handle = head.At(u"handle").At(0).AsInt();
  if (handle < 0) return SendError(remote::kErrorCodeCommandClosed, remote::CommandClosedMessage());
  auto it = commands_.find(handle);
  if (it == commands_.end() || it->second.method == nullptr) {
    return SendError(remote::kErrorCodeInvalidHandle, remote::InvalidCommandHandleMessage(handle));
  }
  return RunMethod(handle, *it->second.method, DataBlock(params));
}

bool Session::RunMethod(int64_t handle, const RemoteMethod& method, const Json* data) {
  // Arguments, one field per parameter in order; results arrive as nulls.
  std::vector<RemoteValue> args(method.params.size());
  const size_t inputs = method.params.size() - (method.HasResult() ? 1 : 0);
  if (data != nullptr) {
    remote::RowReader row(data->AsBinary().payload);
    for (size_t i = 0; i < method.params.size(); ++i) {
      if (row.AtEnd()) {
        // A call without all of its values is not a call: nothing runs on made-up ones.
        if (i < inputs) {
          return SendProtocolError(2, std::string(method.name) + " expects " +
                                          std::to_string(inputs) +
                                          " parameter values, the row holds " + std::to_string(i));
        }
        break;
      }
      const remote::DataType type = WireType(method.params[i].type);
      remote::FieldValue v = row.Next(type);
      if (const auto* part = std::get_if<remote::Incomplete>(&v)) {
        // The value continues: the client is asked for each piece, as it asks for the
        // pieces of a long result. A client that sends all pieces after the first request
        // is read the same way; the later requests then find its pieces already sent.
        std::string encoded = part->head;
        while (true) {
          if (!Send(remote::ServerMoreBlobRequest(handle, static_cast<int64_t>(i)))) return false;
          // The wait for a piece has the message bound, from the request on.
          in_call_wait_ = true;
          message_started_ = Clock::now();
          std::optional<Json> piece = NextMessage();
          in_call_wait_ = false;
          if (!piece) {
            const std::optional<Clock::time_point> deadline = ReadDeadline();
            if (deadline && Clock::now() >= *deadline) {
              SendProtocolError(
                  2, "a piece of a long value did not arrive within " +
                         std::to_string(container_.Options().settings.message_timeout_seconds) +
                         " seconds in the middle of a request");
            }
            return false;
          }
          const remote::BinaryBlock& b = piece->At(u"data").AsBinary();
          encoded += b.payload;
          // The pieces of one value obey the same limit as a whole message.
          if (encoded.size() > container_.Options().settings.max_message_bytes) {
            SendProtocolError(2,
                              "a parameter value is longer than the largest message the "
                              "server reads (" +
                                  std::to_string(container_.Options().settings.max_message_bytes) +
                                  " bytes)");
            return false;
          }
          if (b.count <= 0) break;
        }
        v = remote::DecodeCompleted(type, encoded);
      }
      // An out parameter arrives with the client's current value, which goes back unless
      // the method sets another; a result arrives as null.
      if (method.params[i].direction != RemoteDirection::Return) {
        args[i] = ToArgument(v, method.params[i].type);
      }
    }
  } else if (inputs > 0) {
    return SendProtocolError(2, std::string(method.name) + " expects its parameters");
  }
  if (!container_.DSAuthenticationManager1UserAuthorize(method.name)) {
    return SendError(remote::kErrorCodeNotAuthorized, remote::NotAuthorizedMessage(U(user_)));
  }

  RemoteValue result;
  try {
    TServerMethods1& instance = Instance();
    // A stop waits for the call; one that gives up on it interrupts the instance's
    // connections and the call rolls back. No call starts once the host is stopping. The
    // call ends here, before its answer goes out.
    net::CallScope call(connection_, [&instance] { instance.Interrupt(); });
    if (!call.started()) return false;
    result = method.invoke(instance, args);
  } catch (const Exception& e) {
    return Send(remote::ErrorReply(U(e.ClassName()), remote::kErrorCodeGeneric,
                                   remote::RemoteErrorMessage(U(e.what()))));
  } catch (const std::exception& e) {
    return Send(remote::ErrorReply(u"Exception", remote::kErrorCodeGeneric,
                                   remote::RemoteErrorMessage(U(e.what()))));
  }

  // The reply row carries every out, in/out and result value; input-only ones as nulls.
  const bool any_output =
      std::any_of(method.params.begin(), method.params.end(),
                  [](const RemoteParam& p) { return p.direction != RemoteDirection::In; });
  if (!any_output) return Send(remote::ExecuteReply(std::nullopt));
  remote::RowWriter out;
  for (size_t i = 0; i < method.params.size(); ++i) {
    switch (method.params[i].direction) {
      case RemoteDirection::In:
        out.AddNull();
        break;
      case RemoteDirection::Out:
      case RemoteDirection::InOut:
        AddOutput(out, args[i]);
        break;
      case RemoteDirection::Return:
        AddOutput(out, result);
        break;
    }
  }
  for (remote::RowWriter::Overflow& o : out.TakeOverflows()) {
    pending_blobs_[{handle, static_cast<int64_t>(o.ordinal)}] =
        PendingBlob{std::move(o.bytes), o.rest_at};
  }
  return Send(remote::ExecuteReply(out.bytes()));
}

bool Session::MoreBlob(const Json& params) {
  const int64_t handle = params.At(0).AsInt();
  const int64_t ordinal = params.At(3).AsInt();
  auto it = pending_blobs_.find({handle, ordinal});
  if (it == pending_blobs_.end()) {
    return SendProtocolError(2, "no more data for this value");
  }
  // The next piece is cut from the value where it lies; the value goes once it is all sent.
  PendingBlob& blob = it->second;
  const std::string_view piece =
      std::string_view(blob.bytes).substr(blob.sent, remote::choice::kResultBlobPiece);
  blob.sent += piece.size();
  const bool last = blob.sent == blob.bytes.size();
  const bool sent =
      Send({remote::MoreBlobReplyHead(piece.size(), last), piece, remote::kMoreBlobReplyTail});
  if (last) pending_blobs_.erase(it);
  return sent;
}

}  // namespace norvane
