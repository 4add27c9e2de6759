// A client of the remote-call host speaking the same protocol as the mobile application:
// handshake, connect with the user name and password, the metadata call a client makes
// after connecting, then prepared calls of TServerMethods1's methods. Used by
// norvane-cli call, the tests and the benchmarks. One object is one session; it is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "remote/reader.h"
#include "remote/row.h"
#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace norvane {

// The server's error reply: what() is its message, as the server sent it
// ("Remote error: ...").
class RemoteError : public Exception {
 public:
  RemoteError(const std::string& message, std::string name, int64_t code)
      : Exception(message, "RemoteError"), name_(std::move(name)), code_(code) {}
  const std::string& Name() const { return name_; }
  int64_t Code() const { return code_; }

 private:
  std::string name_;
  int64_t code_;
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 211;
  std::string user;
  std::string password;
  std::string server_class = "TServerMethods1";
  size_t max_message_bytes = 64ull * 1024 * 1024;
  // How the rest of a long argument goes out: false, one piece for each more_blob request
  // of the server; true, every piece at the server's first request (later requests for the
  // same value are then ignored).
  bool send_pieces_unasked = false;
};

// An argument: text, a number, or JSON text (object parameters).
struct JsonArg {
  std::string text;
};
using CallArg = std::variant<UString, double, JsonArg>;

class RemoteClient {
 public:
  // Connects and logs in. Raises RemoteError with the server's refusal, or
  // norvane::Exception when the connection cannot be made or breaks.
  explicit RemoteClient(ClientOptions options);
  ~RemoteClient();  // says disconnect and closes
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Calls a method of the server class. The text result of a function, or nullopt for a
  // procedure. Raises RemoteError with the server's error reply; the session stays usable.
  std::optional<UString> Call(const std::string& method, const std::vector<CallArg>& args);

  // Calls a method with one value per parameter, in the order of the method's parameter
  // descriptions (values of out and result parameters are not sent). Returns the reply
  // row's values, one per parameter (nulls where the server sends none). Long values go
  // and come back through more_blob. Raises like Call.
  std::vector<remote::FieldValue> CallValues(const std::string& method,
                                             const std::vector<remote::FieldValue>& args);
  // The parameter descriptions the server gave for a method (prepares it on first use).
  const std::vector<remote::ParamDesc>& Parameters(const std::string& method) {
    return Prepare(method).params;
  }

  // Sends raw bytes and reads the next whole message (tests of malformed input).
  void SendRaw(const std::string& bytes);
  std::optional<remote::Json> ReadMessage();

 private:
  struct Prepared {
    int64_t handle = -1;
    std::vector<remote::ParamDesc> params;
  };

  void Connect();
  const Prepared& Prepare(const std::string& method);
  remote::Json ReadReply();  // the next message; raises RemoteError for an error reply
  void Send(const std::string& bytes);

  ClientOptions options_;
  int fd_ = -1;
  remote::MessageReader reader_;
  std::map<std::string, Prepared> prepared_;
};

}  // namespace norvane
