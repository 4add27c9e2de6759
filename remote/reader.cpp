/*
 * Frames a byte stream into whole messages with a state machine that Step drives one byte at a
 * time. Feed takes shortcuts: it passes runs of bytes that cannot change the framing in one go,
 * and copies raw block payloads in bulk. Bytes of the current message collect in current_, and
 * counting depth over brackets outside strings finds where the message ends. CompleteMessage then
 * hands the whole text to the JSON parser. Handshake bytes are kept apart in handshake_; in the
 * server role they are fed again as ordinary input when they turn out not to be the query. Results
 * and the single error go to the ready_ queue that Next drains, and after Fail every path stops
 * consuming bytes.
 */
#include "remote/reader.h"

#include <algorithm>

#include "remote/json_parser.h"
#include "remote/protocol_error.h"
#include "remote/wire_choices.h"

namespace norvane::remote {

namespace {

constexpr std::size_t kHandshakeSize = 5;
constexpr unsigned char kHandshakeQuery = 0x05;
constexpr unsigned char kSkippedReplyHeader = 0xB7;

bool IsWs(unsigned char c) { return detail::IsJsonWhitespace(c); }

}  // namespace

// Plain readers skip the handshake window; server and client readers start inside it.
MessageReader::MessageReader(std::size_t max_message_size, Role role)
    : max_size_(max_message_size),
      role_(role),
      state_(role == Role::kPlain ? State::kIdle : State::kHandshake) {}

void MessageReader::Feed(std::string_view bytes) {
  std::size_t i = 0;
  // Stops at the first failure, so the rest of the bytes handed in are dropped.
  while (i < bytes.size() && !failed_) {
    if (state_ == State::kRaw) {
      // Raw payload bytes are copied in bulk; their length was checked against the
      // limit when the count was read.
      std::size_t n = bytes.size() - i;
      // Takes at most what the block still owes, so the bytes after the payload are framed
      // normally again.
      if (raw_left_ < n) n = static_cast<std::size_t>(raw_left_);
      current_.append(bytes.substr(i, n));
      raw_left_ -= n;
      i += n;
      if (raw_left_ == 0) state_ = State::kValue;
      continue;
    }
    if (state_ == State::kValue || state_ == State::kString) {
      // A run of bytes that mean nothing to the framing in this state is taken whole.
      const std::size_t run = PlainRun(bytes.substr(i));
      // A run that would pass the limit goes to Step byte by byte instead, so Append fails at
      // exactly the first byte over the limit.
      if (run > 0 && current_.size() + run <= max_size_) {
        // Only the first kKeyBytes + 1 bytes of a string are kept. A key longer than any block key
        // therefore keeps a ninth byte, so "metadata_x" cannot match "metadata" even when it
        // arrives across several Feed calls.
        if (state_ == State::kString && key_.size() <= kKeyBytes) {
          key_.append(bytes.substr(i, std::min(run, kKeyBytes + 1 - key_.size())));
        }
        current_.append(bytes.substr(i, run));
        i += run;
        continue;
      }
    }
    Step(static_cast<unsigned char>(bytes[i]));
    ++i;
  }
}

// Inside a string only a quote or a backslash matters; outside one only brackets and quotes do, so
// commas, colons, digits and whitespace pass in bulk.
std::size_t MessageReader::PlainRun(std::string_view bytes) const {
  std::size_t n = 0;
  if (state_ == State::kString) {
    while (n < bytes.size() && bytes[n] != '"' && bytes[n] != '\\') ++n;
  } else {
    while (n < bytes.size()) {
      const char c = bytes[n];
      if (c == '{' || c == '[' || c == '}' || c == ']' || c == '"') break;
      ++n;
    }
  }
  return n;
}

// Queued results come first, so an error found after earlier messages still follows them; once the
// queue is empty, a failed reader keeps returning the stored error.
ReadResult MessageReader::Next() {
  if (!ready_.empty()) {
    ReadResult r = std::move(ready_.front());
    ready_.pop_front();
    return r;
  }
  ReadResult r;
  if (failed_) {
    r.kind = ReadResult::Kind::kError;
    r.error = error_;
  }
  return r;
}

// Only the first failure is recorded. The buffered message is released together with its capacity,
// so pending_bytes() reads zero afterwards.
void MessageReader::Fail(const std::string& message) {
  if (failed_) return;
  failed_ = true;
  error_ = message;
  current_.clear();
  current_.shrink_to_fit();
  ReadResult r;
  r.kind = ReadResult::Kind::kError;
  r.error = message;
  ready_.push_back(std::move(r));
}

void MessageReader::FinishHandshake() {
  ReadResult r;
  r.kind = ReadResult::Kind::kHandshake;
  ready_.push_back(std::move(r));
  handshake_.clear();
  state_ = State::kIdle;
}

void MessageReader::Append(unsigned char c) {
  current_.push_back(static_cast<char>(c));
  // The check runs after appending, so a message of exactly max_size_ bytes passes and the first
  // byte beyond it fails.
  if (current_.size() > max_size_) {
    Fail("message exceeds the limit of " + std::to_string(max_size_) + " bytes");
  }
}

void MessageReader::OpenNesting() {
  if (++depth_ > choice::kMaxNestingDepth) Fail("message nests too deep");
}

// Runs when depth returns to zero, so the parser sees the full text of one top-level object. A
// parse error becomes the reader's permanent error; only on success are the buffer, the depth and
// the state reset for the next message.
void MessageReader::CompleteMessage() {
  ReadResult r;
  try {
    detail::JsonParser parser(current_);
    r.message = parser.ParseValue(0);
    // Bytes the parser left unread are an error even though the depth count balanced.
    if (parser.pos() != current_.size()) parser.Fail("brackets do not match");
  } catch (const ProtocolError& e) {
    Fail(e.what());
    return;
  }
  r.kind = ReadResult::Kind::kMessage;
  ready_.push_back(std::move(r));
  current_.clear();
  depth_ = 0;
  state_ = State::kIdle;
}

void MessageReader::Step(unsigned char c) {
  switch (state_) {
    case State::kHandshake: {
      // The server collects bytes only while each one is 0x05; five of them complete the query.
      if (role_ == Role::kServer) {
        handshake_.push_back(static_cast<char>(c));
        // The first byte that is not 0x05 ends the window, and every held byte, this one included,
        // is fed again in kIdle. So "05 05 {" fails on the first 05, while a stream that starts
        // with '{' simply begins a message.
        if (c != kHandshakeQuery) {
          // Not the query: these bytes begin the plain stream.
          std::string replay;
          replay.swap(handshake_);
          state_ = State::kIdle;
          for (char b : replay) {
            if (failed_) return;
            Step(static_cast<unsigned char>(b));
          }
        } else if (handshake_.size() == kHandshakeSize) {
          FinishHandshake();
        }
        return;
      }
      // Client role: the server's answer.
      if (handshake_.empty() && (c == 0x0D || c == 0x07)) {
        // A first answer byte of 0x0D or 0x07 is refused before anything is buffered.
        Fail("the server asks for communication filters, which are not supported");
        return;
      }
      handshake_.push_back(static_cast<char>(c));
      if (handshake_.size() == kHandshakeSize) {
        // The explicit length keeps the embedded zero bytes of the expected answer in the
        // comparison.
        if (handshake_ != std::string_view("\x06\x00\x00\x00\x00", kHandshakeSize)) {
          Fail("unexpected handshake answer from the server");
          return;
        }
        FinishHandshake();
      }
      return;
    }
    case State::kIdle:
      if (IsWs(c)) return;
      // Between messages a client skips 0xB7 bytes as well as whitespace.
      if (role_ == Role::kClient && c == kSkippedReplyHeader) return;
      if (c != '{') {
        Fail("a message must start with '{'");
        return;
      }
      depth_ = 0;
      state_ = State::kValue;
      break;  // append and count the '{' below
    case State::kRaw:
      return;  // handled in bulk by Feed
    default:
      break;
  }

  // Every byte of a message, framing or not, is appended before dispatch, so the parser later sees
  // the exact text.
  Append(c);
  if (failed_) return;

  // Dispatch the byte in the message states; some states hand it back to kValue.
  for (;;) {
    switch (state_) {
      case State::kValue:
        if (c == '{' || c == '[') {
          OpenNesting();
        } else if (c == '}' || c == ']') {
          // A closing bracket that brings depth back to zero completes the message.
          if (--depth_ == 0) CompleteMessage();
        } else if (c == '"') {
          key_.clear();
          key_escaped_ = false;
          state_ = State::kString;
        }
        return;
      case State::kString:
        if (c == '\\') {
          key_escaped_ = true;
          state_ = State::kStringEscape;
        } else if (c == '"') {
          // A string counts as a block key only when written without escapes, because key_ holds
          // raw bytes, not decoded ones.
          state_ =
              (!key_escaped_ && detail::IsBinaryBlockKey(key_)) ? State::kAfterKey : State::kValue;
        } else if (key_.size() <= kKeyBytes) {
          key_.push_back(static_cast<char>(c));
        }
        return;
      case State::kStringEscape:
        state_ = State::kString;
        return;
      case State::kAfterKey:
        if (IsWs(c)) return;
        if (c == ':') {
          state_ = State::kAfterColon;
          return;
        }
        // Not a colon, so the string was a value; the byte is dispatched again in kValue.
        state_ = State::kValue;
        continue;
      case State::kAfterColon:
        if (IsWs(c)) return;
        if (c == '[') {
          OpenNesting();
          count_ = 0;
          count_digits_ = 0;
          state_ = State::kCountStart;
          return;
        }
        // A block key whose value is not an array is an ordinary JSON value, and this byte is
        // dispatched again.
        state_ = State::kValue;
        continue;
      case State::kCountStart:
        if (choice::kWhitespaceInsideBlockHeader && IsWs(c)) return;
        state_ = State::kCountDigits;
        if (c == '-') return;  // the sign does not change how many bytes follow
        if (c < '0' || c > '9') {
          Fail("a binary block needs a count");
          return;
        }
        continue;
      case State::kCountDigits:
        if (c >= '0' && c <= '9') {
          // The check after each digit stops count_ long before it could overflow. With a limit of
          // 1000, "5000" fails at its fourth digit: 5, 50, 500, then 5000.
          count_ = count_ * 10 + static_cast<std::uint64_t>(c - '0');
          ++count_digits_;
          if (count_ > max_size_) {
            Fail("binary block of more than " + std::to_string(max_size_) +
                 " bytes exceeds the message limit");
          }
          return;
        }
        if (count_digits_ == 0) {
          Fail("a binary block needs a count");
          return;
        }
        state_ = State::kCountEnd;
        continue;
      case State::kCountEnd:
        if (IsWs(c)) return;
        if (c == ',') {
          // current_ already holds the comma and never exceeds max_size_, so the subtraction
          // cannot wrap. With a limit of 1000, {"data":[990, holds 13 bytes, and 990 > 987 fails
          // before any payload is buffered.
          if (count_ > max_size_ - current_.size()) {
            Fail("binary block of " + std::to_string(count_) +
                 " bytes exceeds the message limit of " + std::to_string(max_size_) + " bytes");
            return;
          }
          raw_left_ = count_;
          // A zero count has no payload; the block's closing bracket is then read in kValue.
          state_ = raw_left_ == 0 ? State::kValue : State::kRaw;
          return;
        }
        if (c == ']') {
          // Only a zero count may close the block right after the count, as in {"data":[0]}.
          if (count_ != 0) {
            Fail("binary block count without payload");
            return;
          }
          state_ = State::kValue;
          if (--depth_ == 0) CompleteMessage();
          return;
        }
        Fail("expected ',' or ']' after a binary block count");
        return;
      default:
        return;
    }
  }
}

}  // namespace norvane::remote
