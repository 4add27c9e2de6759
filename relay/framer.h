// Cuts one direction of a remote-call stream into the units a transcript shows: the
// handshake, whole messages (with where their binary payloads lie), and, once the stream
// cannot be read as messages, the raw chunks as they came. It only looks at a copy of the
// bytes: whatever it finds, the relay has already passed them on.
//
// Messages are delimited as the host's reader delimits them (remote/reader.h): depth
// counting over { [ } ] outside strings, escapes inside strings, and |N| raw bytes after
// a "data", "metadata" or "callback" key whose array starts with a count N and a comma.
// Whitespace between messages (and a 0xB7 byte before a server's reply) goes with the
// next message, so that the units together are exactly the bytes of the stream.
//
// Memory: a message longer than `max_kept` keeps only its first `max_kept` bytes (the unit
// says so and gives the whole length); the framing goes on, so one long message never
// grows the buffer past that bound.
//
// Threading: one framer per direction, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::relay {

struct Unit {
  enum class Kind {
    kHandshake,  // 05 05 05 05 05 from a client, 06 00 00 00 00 from a server
    kMessage,    // one whole message, with any whitespace before it
    kRaw,        // bytes after the stream could not be read as messages
  };
  Kind kind = Kind::kMessage;
  std::string bytes;
  std::size_t length = 0;  // the unit's length on the wire (bytes.size() unless cut)
  bool cut = false;        // longer than the framer keeps: bytes holds the first part
  // Where the raw payloads of binary blocks lie in `bytes` (offset, length), in order;
  // a payload running past a cut is cut with it.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

class Framer {
 public:
  enum class Side { kFromClient, kFromServer };
  static constexpr std::size_t kDefaultKept = 64u << 20;

  explicit Framer(Side side, std::size_t max_kept = kDefaultKept);

  // Takes the next bytes of the stream, split anywhere; appends each unit they complete.
  void Feed(std::string_view bytes, std::vector<Unit>& out);

  // Bytes of an unfinished unit held or counted so far (a message cut off by a close).
  std::size_t pending() const { return failed_ ? 0 : current_length_; }
  // The kept bytes of that unfinished unit.
  std::string_view pending_bytes() const {
    return failed_ ? std::string_view() : std::string_view(current_);
  }
  bool failed() const { return failed_; }
  // Why the stream could not be read as messages ("" while it can).
  const std::string& error() const { return error_; }

 private:
  enum class State {
    kStart,
    kIdle,
    kValue,
    kString,
    kEscape,
    kAfterKey,
    kAfterColon,
    kCountStart,
    kCountDigits,
    kCountEnd,
    kRaw
  };
  void Step(unsigned char c, std::vector<Unit>& out);
  void Keep(unsigned char c);
  void Emit(Unit::Kind kind, std::vector<Unit>& out);
  void Fail(std::string why, std::vector<Unit>& out);

  Side side_;
  std::size_t max_kept_;
  State state_ = State::kStart;
  bool failed_ = false;
  std::string error_;
  std::string current_;
  std::size_t current_length_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> blocks_;
  int depth_ = 0;
  std::string key_;
  bool key_escaped_ = false;
  std::uint64_t count_ = 0;
  int count_digits_ = 0;
  std::uint64_t raw_left_ = 0;
};

}  // namespace norvane::relay
