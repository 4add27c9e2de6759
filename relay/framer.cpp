/*
 * Splits one direction of a connection's byte stream into units: the opening handshake,
 * brace-delimited messages and raw spans. Feed hands bytes to the Step state machine one at a
 * time, except inside a binary block, where it copies the announced number of bytes in bulk. Step
 * tracks nesting depth and string keys. After a "data", "metadata" or "callback" key followed by
 * ":[", a count and a comma, that many bytes are taken as opaque payload and their offset within
 * the unit is recorded. Each unit keeps at most max_kept bytes, while its length counts every
 * byte. After any failure, all later bytes are passed on as raw units.
 */
#include "relay/framer.h"

#include <algorithm>

namespace norvane::relay {

namespace {

bool IsWs(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsBlockKey(std::string_view key) {
  return key == "data" || key == "metadata" || key == "callback";
}
constexpr std::size_t kHandshakeSize = 5;
// Keys are stored up to one byte past this, which is enough to tell the longest block key from
// anything longer.
constexpr std::size_t kKeyBytes = 8;
constexpr int kMaxDepth = 1000;

}  // namespace

Framer::Framer(Side side, std::size_t max_kept) : side_(side), max_kept_(max_kept) {}

// Bytes past the max_kept_ cap are still counted, so Emit can set cut and report the true length.
void Framer::Keep(unsigned char c) {
  if (current_.size() < max_kept_) current_.push_back(static_cast<char>(c));
  ++current_length_;
}

// Block lengths are clipped to the bytes actually kept. With max_kept 100, a block at offset 90 of
// length 50 becomes 10, and one at offset 120 becomes 0.
void Framer::Emit(Unit::Kind kind, std::vector<Unit>& out) {
  Unit u;
  u.kind = kind;
  u.length = current_length_;
  u.cut = current_length_ > current_.size();
  u.bytes.swap(current_);
  u.blocks.swap(blocks_);
  for (auto& [offset, length] : u.blocks) {
    if (offset >= u.bytes.size()) {
      length = 0;
    } else {
      length = std::min(length, u.bytes.size() - offset);
    }
  }
  out.push_back(std::move(u));
  current_.clear();
  current_length_ = 0;
  blocks_.clear();
  depth_ = 0;
}

// The bytes gathered so far, including the offending one, are flushed as a raw unit so nothing
// read before the fault is lost.
void Framer::Fail(std::string why, std::vector<Unit>& out) {
  failed_ = true;
  error_ = std::move(why);
  state_ = State::kRaw;
  blocks_.clear();
  if (current_length_ > 0) Emit(Unit::Kind::kRaw, out);
}

void Framer::Feed(std::string_view bytes, std::vector<Unit>& out) {
  // Once failed, each later chunk becomes a single raw unit, cut to max_kept_.
  if (failed_) {
    if (bytes.empty()) return;
    Unit u;
    u.kind = Unit::Kind::kRaw;
    u.bytes.assign(bytes.substr(0, std::min(bytes.size(), max_kept_)));
    u.length = bytes.size();
    u.cut = u.bytes.size() < bytes.size();
    out.push_back(std::move(u));
    return;
  }
  std::size_t i = 0;
  while (i < bytes.size() && !failed_) {
    if (state_ == State::kRaw) {
      // A binary payload: taken in bulk.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(raw_left_, bytes.size() - i));
      // room is zero once the cap is reached, but the payload is still counted and consumed.
      const std::size_t room = current_.size() < max_kept_ ? max_kept_ - current_.size() : 0;
      current_.append(bytes.substr(i, std::min(n, room)));
      current_length_ += n;
      raw_left_ -= n;
      i += n;
      // The byte after the payload is read in kValue, where depth_ still counts the block's '[' so
      // its ']' closes it.
      if (raw_left_ == 0) state_ = State::kValue;
      continue;
    }
    Step(static_cast<unsigned char>(bytes[i]), out);
    ++i;
  }
  // Step may fail partway through a chunk. The failing byte was already emitted by Fail, so only
  // the remainder goes through the failed path.
  if (failed_ && i < bytes.size()) Feed(bytes.substr(i), out);
}

void Framer::Step(unsigned char c, std::vector<Unit>& out) {
  switch (state_) {
    case State::kStart:
      if (side_ == Side::kFromClient) {
        // The client's handshake is five 0x05 bytes.
        if (c == 0x05) {
          Keep(c);
          if (current_length_ == kHandshakeSize) {
            Emit(Unit::Kind::kHandshake, out);
            state_ = State::kIdle;
          }
          return;
        }
        // Not the handshake query: the bytes so far begin the plain stream.
        state_ = State::kIdle;
        if (current_length_ > 0) {
          std::string so_far;
          so_far.swap(current_);
          current_length_ = 0;
          for (char b : so_far) Step(static_cast<unsigned char>(b), out);
          if (failed_) return;
        }
        Step(c, out);
        return;
      }
      if (current_length_ == 0 && (c == 0x0D || c == 0x07)) {
        Keep(c);
        Fail("the server asks for communication filters: its stream is shown as it came", out);
        return;
      }
      if (current_length_ > 0 || c == 0x06) {
        Keep(c);
        if (current_length_ == kHandshakeSize) {
          // Only the exact five bytes 06 00 00 00 00 are accepted as the server's answer.
          if (current_ != std::string_view("\x06\x00\x00\x00\x00", kHandshakeSize)) {
            Fail("the server's handshake answer is not 06 00 00 00 00", out);
            return;
          }
          Emit(Unit::Kind::kHandshake, out);
          state_ = State::kIdle;
        }
        return;
      }
      state_ = State::kIdle;
      Step(c, out);
      return;
    case State::kIdle:
      // Between messages, 0xB7 from the server is kept as filler, like whitespace.
      if (IsWs(c) || (side_ == Side::kFromServer && c == 0xB7)) {
        Keep(c);
        return;
      }
      if (c != '{') {
        Keep(c);
        Fail("a message does not start with '{'", out);
        return;
      }
      depth_ = 0;
      state_ = State::kValue;
      break;
    default:
      break;
  }

  // The byte is kept once. A continue below re-examines the same byte in its new state without
  // keeping it again.
  Keep(c);
  for (;;) {
    switch (state_) {
      case State::kValue:
        if (c == '{' || c == '[') {
          if (++depth_ > kMaxDepth) Fail("a message nests too deep", out);
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) {
            Emit(Unit::Kind::kMessage, out);
            state_ = State::kIdle;
          }
        } else if (c == '"') {
          key_.clear();
          key_escaped_ = false;
          state_ = State::kString;
        }
        return;
      case State::kString:
        if (c == '\\') {
          key_escaped_ = true;
          state_ = State::kEscape;
        } else if (c == '"') {
          // A key containing an escape never opens a binary block.
          state_ = !key_escaped_ && IsBlockKey(key_) ? State::kAfterKey : State::kValue;
        } else if (key_.size() <= kKeyBytes) {
          key_.push_back(static_cast<char>(c));
        }
        return;
      case State::kEscape:
        state_ = State::kString;
        return;
      case State::kAfterKey:
        if (IsWs(c)) return;
        if (c == ':') {
          state_ = State::kAfterColon;
          return;
        }
        state_ = State::kValue;
        continue;
      case State::kAfterColon:
        if (IsWs(c)) return;
        if (c == '[') {
          ++depth_;
          count_ = 0;
          count_digits_ = 0;
          state_ = State::kCountStart;
          return;
        }
        state_ = State::kValue;
        continue;
      case State::kCountStart:
        if (IsWs(c)) return;
        state_ = State::kCountDigits;
        // A leading sign is skipped and only the digits form the count.
        if (c == '-' || c == '+') return;
        continue;
      case State::kCountDigits:
        // Capping the count at 18 digits keeps count_ within 64 bits. A 19th digit fails.
        if (c >= '0' && c <= '9' && count_digits_ < 18) {
          count_ = count_ * 10 + static_cast<std::uint64_t>(c - '0');
          ++count_digits_;
          return;
        }
        if (count_digits_ == 0 || (c >= '0' && c <= '9')) {
          Fail("a binary block has no readable count", out);
          return;
        }
        state_ = State::kCountEnd;
        continue;
      case State::kCountEnd:
        if (IsWs(c)) return;
        if (c == ',' && count_ > 0) {
          // The offset is current_length_, since the comma is already counted. For example,
          // {"data":[3, is 11 bytes, so the payload starts at offset 11.
          blocks_.emplace_back(current_length_, static_cast<std::size_t>(count_));
          raw_left_ = count_;
          state_ = State::kRaw;
          return;
        }
        // A zero count, or a ']' with no payload, ends the block without raw bytes, and ']' also
        // closes the array's depth.
        if (c == ',' || c == ']') {
          state_ = State::kValue;
          if (c == ']' && --depth_ == 0) {
            Emit(Unit::Kind::kMessage, out);
            state_ = State::kIdle;
          }
          return;
        }
        Fail("a binary block's count is followed by neither ',' nor ']'", out);
        return;
      default:
        return;
    }
  }
}

}  // namespace norvane::relay
