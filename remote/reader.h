// Streaming reader of the plain remote-call stream: bytes in, whole messages out.
//
// Typical socket loop (one reader per connection, used by one thread at a time):
//
//   MessageReader reader(kMaxMessage, MessageReader::Role::kServer);
//   while (int n = recv(...)) {
//     reader.Feed(std::string_view(buf, n));
//     for (ReadResult r = reader.Next(); r.kind != ReadResult::Kind::kNeedMore; r = reader.Next())
//     {
//       if (r.kind == ReadResult::Kind::kHandshake) send(HandshakeAnswer());
//       else if (r.kind == ReadResult::Kind::kMessage) Dispatch(r.message);
//       else { log(r.error); close(); break; }
//     }
//   }
//
// Messages are delimited by depth counting over
// { [ } ] outside strings, backslash escapes inside strings, and |N| raw bytes skipped
// after a "data", "metadata" or "callback" key whose array starts with a count N and
// a comma. Each complete message is then parsed into the JSON model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "remote/json.h"

namespace norvane::remote {

struct ReadResult {
  enum class Kind {
    kNeedMore,   // no complete message yet: feed more bytes
    kHandshake,  // server role: the 05x5 query arrived, answer HandshakeAnswer();
                 // client role: the server's 06 00 00 00 00 answer arrived
    kMessage,    // `message` holds one complete top-level JSON object
    kError,      // `error` explains; the stream cannot be resynchronised, close it
  };
  Kind kind = Kind::kNeedMore;
  Json message;
  std::string error;
};

class MessageReader {
 public:
  enum class Role {
    // Reads a client's stream: the first five bytes may be the handshake query
    // 05 05 05 05 05; if they are not all 05 they are the start of the plain stream.
    kServer,
    // Reads a server's stream: it must start with 06 00 00 00 00 (a server that asks
    // for communication filters is refused); a 0xB7 byte that some servers send before
    // a reply is skipped.
    kClient,
    // No handshake: the plain stream from the first byte.
    kPlain,
  };

  // max_message_size: the largest message (from its '{' to its final '}') accepted;
  // a longer one is an error as soon as its length passes the limit, or as soon as a
  // binary block announces more bytes than the limit leaves, before those bytes are
  // buffered.
  explicit MessageReader(std::size_t max_message_size, Role role = Role::kServer);

  // Takes the next bytes received, split anywhere. Complete messages found in them
  // are queued for Next(); the bytes of an unfinished message are kept (never more than
  // max_message_size). After an error the remaining bytes are dropped.
  void Feed(std::string_view bytes);

  // The next queued result, in stream order; kNeedMore when nothing complete is left.
  // Once an error has been returned, every later call returns that error again.
  ReadResult Next();

  // Changes the largest message accepted from the next byte on; a message already longer
  // than a smaller limit fails with its next byte. A server raises it once a client has
  // logged in.
  void set_max_message_size(std::size_t max_message_size) { max_size_ = max_message_size; }
  std::size_t max_message_size() const { return max_size_; }

  // Bytes held for the message being received (not yet complete).
  std::size_t pending_bytes() const { return current_.size(); }
  bool failed() const { return failed_; }

 private:
  enum class State {
    kHandshake,
    kIdle,
    kValue,
    kString,
    kStringEscape,
    kAfterKey,
    kAfterColon,
    kCountStart,
    kCountDigits,
    kCountEnd,
    kRaw,
  };

  // How many bytes from the start of `bytes` Step would only append in the current state
  // (kValue or kString).
  std::size_t PlainRun(std::string_view bytes) const;
  void Step(unsigned char c);
  void Append(unsigned char c);
  void Fail(const std::string& message);
  void FinishHandshake();
  void CompleteMessage();
  void OpenNesting();

  std::size_t max_size_;
  Role role_;
  State state_;
  bool failed_ = false;
  std::string error_;
  std::string handshake_;  // bytes of the handshake window seen so far
  std::string current_;    // bytes of the message being received
  int depth_ = 0;
  // Recognition of a binary block key: the string's raw bytes (capped) and whether
  // it had an escape.
  std::string key_;
  static constexpr std::size_t kKeyBytes = 8;  // "metadata" is the longest block key
  bool key_escaped_ = false;
  std::uint64_t count_ = 0;
  std::size_t count_digits_ = 0;
  std::uint64_t raw_left_ = 0;
  std::deque<ReadResult> ready_;
};

}  // namespace norvane::remote
