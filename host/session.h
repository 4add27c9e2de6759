// One client connection of the host: reads the client's messages, authenticates it,
// prepares and executes its calls on the session's TServerMethods1, and answers each
// request in order. Runs on the connection's thread for the connection's whole life.
//
// When the host stops, a session waiting for its client ends at once; one running a call
// sends the call's answer and then ends; a call the stop gives up on is interrupted on the
// instance's connections and rolls back (net::TcpConnection).
//
// Every wait for the client has a bound (Servidor.txt): the handshake and login must be
// done LoginTimeoutSeconds= after the connection began, a message once begun must be
// complete MessageTimeoutSeconds= after its first byte, and an answer the client does not
// take within MessageTimeoutSeconds= fails; a logged-in client that is quiet between
// messages stays, unless IdleTimeoutSeconds= is set. Past a bound the connection is
// closed without an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/server_methods.h"
#include "host/method_list.h"
#include "net/socket_io.h"
#include "net/tcp_server.h"
#include "remote/json.h"
#include "remote/reader.h"

namespace norvane {

class TServerContainer1;

class Session {
 public:
  Session(TServerContainer1& container, net::TcpConnection& connection);
  ~Session();  // the session's instance is destroyed with it
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until the client disconnects, the connection breaks, or the
  // client sends something that is not the protocol.
  void Run();

  // Instances of TServerMethods1 alive in all sessions (for tests and figures).
  static size_t LiveInstances();

 private:
  struct Command {
    const RemoteMethod* method = nullptr;  // null: a metadata reader (GetDatabase)
  };

  using Clock = std::chrono::steady_clock;

  // Reads the next complete message, receiving more bytes as needed; nullopt when the
  // connection ended, the stream is broken or the read deadline passed. A call in progress
  // that waits for a message of its client sets in_call_wait_ and message_started_ (the
  // start of the wait) first: the wait then has the message bound.
  std::optional<remote::Json> NextMessage();
  // When the wait for the client's next bytes ends; nullopt: no end.
  std::optional<Clock::time_point> ReadDeadline() const;
  // 0: wait without a limit.
  void SetReceiveTimeout(int milliseconds);
  // One answer must be sent whole within the message bound (MessageTimeoutSeconds=) from
  // the start of its send, however steadily the client reads: a client that reads an
  // answer too slowly is dropped as one that stops reading is.
  net::SendDeadline AnswerDeadline() const;
  bool Send(const std::string& bytes);
  // Sends the parts one after another as one message, each from where it lies.
  bool Send(std::initializer_list<std::string_view> parts);
  bool SendJson(const remote::Json& message);
  // An error reply of the protocol's own class: "Remote error: " + text.
  bool SendProtocolError(int64_t code, const std::string& text);
  bool SendError(int64_t code, const UString& message);

  // One request; false ends the session.
  bool Handle(const remote::Json& request);
  bool Connect(const remote::Json& params);
  bool Prepare(const remote::Json& params);
  bool Execute(const remote::Json& params);
  bool MoreBlob(const remote::Json& params);
  bool RunMethod(int64_t handle, const RemoteMethod& method, const remote::Json* data);

  int64_t AllocateHandle(Command command);
  TServerMethods1& Instance();

  TServerContainer1& container_;
  net::TcpConnection& connection_;
  int fd_;
  remote::MessageReader reader_;
  bool authenticated_ = false;
  bool closed_in_order_ = false;  // the client closed its side, not the host nor a reset
  const Clock::time_point login_deadline_;
  Clock::time_point message_started_;  // the first byte of the message being read came
  Clock::time_point quiet_since_;      // the last answer went
  bool in_call_wait_ = false;
  std::string user_;
  std::unique_ptr<TServerMethods1> instance_;
  std::map<int64_t, Command> commands_;
  // Rest of results too long to travel inline, by (command handle, ordinal): the value's
  // bytes and how far they have gone (the inline part counts as gone).
  struct PendingBlob {
    std::string bytes;
    size_t sent = 0;
  };
  std::map<std::pair<int64_t, int64_t>, PendingBlob> pending_blobs_;
};

}  // namespace norvane
