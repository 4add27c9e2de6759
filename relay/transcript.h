// The transcript of a recording: a text file that a person can read and that replay reads
// back to the exact bytes. One file holds every connection of a recording, each entry
// tagged with its connection's number.
//
//   norvane transcript 1
//   # lines starting with '#' are notes: decoded summaries, never read back
//   === 1 open 2026-12-16T22:40:01.123Z from 192.168.0.23
//   --- 1 C>S 2026-12-16T22:40:01.124Z handshake 5
//   x 05 05 05 05 05
//   --- 1 C>S 2026-12-16T22:40:01.126Z message 241 masked
//   t {"method":"connect","params":[{"DSAuthenticationUser":"joe",...
//   --- 1 S>C 2026-12-16T22:40:02.001Z message 46
//   t {"result":[{"rows":[0]},{"data":[5,
//   x C0 23 63 62 61
//   t ]}]}
//   # row: [0] null  [1] "cba"
//   === 1 end C>S 2026-12-16T22:40:03.000Z closed
//
// An entry's bytes are its 't' and 'x' lines in order, with nothing between lines. A 't'
// line holds text: printable ASCII as itself, '\' as "\\", any other byte as "\xHH". An
// 'x' line holds bytes in hex, two digits each, separated by spaces (binary payloads of
// messages, handshakes, raw chunks). The header of an entry gives its length on the wire;
// "cut K" says only the first K bytes were kept (a message longer than the recording keeps,
// which cannot be replayed), "masked" that a password in it was replaced by asterisks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/framer.h"

namespace norvane::relay {

enum class Direction { kToServer, kToClient };
const char* DirectionName(Direction d);  // "C>S" / "S>C"

struct Entry {
  enum class Kind { kOpen, kHandshake, kMessage, kRaw, kEnd };
  int connection = 0;
  Kind kind = Kind::kMessage;
  Direction direction = Direction::kToServer;
  std::string time;  // UTC, ISO 8601 with milliseconds
  std::string bytes;
  std::size_t length = 0;
  bool cut = false;
  bool masked = false;
  std::string note;  // open: the peer; end: how the direction ended
};

// Now as the transcript writes times.
std::string UtcNow();

// The masking of secrets in a client's message: the string value of every object member
// whose key contains "password" in any case (the login's DSAuthenticationPassword) is
// replaced by ********. Only the message's JSON text is looked at, never the payloads of
// its binary blocks, whose offsets in `unit` are moved to match. True when something was
// masked.
inline constexpr std::string_view kMaskedPassword = "********";
bool MaskPasswords(Unit& unit);

// The message with the string value of the first member named `key` replaced by `value`
// (given as text; written with the wire's JSON escaping). Unchanged when there is none.
std::string ReplaceStringValue(std::string_view message, std::string_view key,
                               std::string_view value);
// The string value of the first member named `key`, as its raw bytes between the quotes;
// empty when there is none.
std::string FindStringValue(std::string_view message, std::string_view key);

// Appends an entry to a transcript file. The file is written as entries come and flushed
// after each, so a recording holds only the entry being written in memory.
//
// Threading: Write may be called from any thread; entries are never interleaved.
class TranscriptWriter {
 public:
  // Creates (truncates) the file and writes the heading. Throws norvane::Exception when it
  // cannot be created.
  TranscriptWriter(const std::string& path, const std::vector<std::string>& heading_notes);
  ~TranscriptWriter();
  TranscriptWriter(const TranscriptWriter&) = delete;
  TranscriptWriter& operator=(const TranscriptWriter&) = delete;

  // `blocks`: where binary payloads lie in entry.bytes (written in hex); `notes`: decoded
  // summaries written as '#' lines after the entry.
  void Write(const Entry& entry,
             const std::vector<std::pair<std::size_t, std::size_t>>& blocks = {},
             const std::vector<std::string>& notes = {});

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// Appends one byte as the transcript's text lines show it: printable ASCII as itself, a
// backslash doubled, any other byte as a backslash, "x" and its two hex digits.
void AppendEscapedByte(std::string& out, unsigned char c);

// The text of one entry as the writer puts it in the file (also used by tests).
std::string FormatEntry(const Entry& entry,
                        const std::vector<std::pair<std::size_t, std::size_t>>& blocks,
                        const std::vector<std::string>& notes);

// Reads a transcript back. Throws norvane::Exception naming the line of anything it cannot
// read.
std::vector<Entry> ReadTranscript(std::string_view text);
std::vector<Entry> ReadTranscriptFile(const std::string& path);

}  // namespace norvane::relay
