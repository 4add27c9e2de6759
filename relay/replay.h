// Replay: sends a transcript's client messages to a running server, connection by
// connection and in order, and compares each answer with the recorded one. An answer is
//   the same        byte for byte;
//   equal except for values that vary by nature: command handles (each server numbers
//                   them; the replay sends the live ones in later requests), the connection
//                   handle, dates and times, and dates, times and sale codes inside texts;
//                   the output names each and why;
//   different       anything else: the output shows the first differing byte in context and
//                   what the value there means on both sides. A message the server sends
//                   after the last recorded answer of a connection (within a short wait) is
//                   a difference too.
// The login uses the given user and password (the recorded password is masked); a login
// the recording shows refused is sent with the masked password, to be refused again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "relay/decode.h"
#include "relay/transcript.h"

namespace norvane::relay {

struct ReplayOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 211;
  std::optional<std::string> user;  // the recorded user when absent
  std::string password;
  int answer_timeout_ms = 15000;  // the longest wait for one answer
  int extra_wait_ms = 300;        // how long nothing more must come after the last answer
};

struct ReplayReport {
  std::size_t connections = 0;
  std::size_t same = 0;
  std::size_t varying = 0;
  std::size_t different = 0;
  std::size_t not_replayable = 0;  // connections that could not be replayed
  bool matched() const { return different == 0 && not_replayable == 0; }
};

// Replays every connection of the transcript; writes what it finds to `out`.
ReplayReport Replay(const std::vector<Entry>& entries, const ReplayOptions& options,
                    std::FILE* out);

// One answer compared: its outcome and the lines that explain it (which values vary and
// why; or the first differing byte in context and its meaning on both sides). Each
// conversation is the side's own, as it stood before the answer.
struct Comparison {
  enum class Outcome { kSame, kVarying, kDifferent } outcome = Outcome::kSame;
  std::vector<std::string> lines;
};
Comparison Compare(const Entry& recorded, const Entry& live, const Conversation& recorded_side,
                   const Conversation& live_side);

}  // namespace norvane::relay
