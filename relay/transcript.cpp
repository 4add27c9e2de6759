/*
 * Writes and reads the transcript text format: an entry becomes a header line followed by escaped
 * 't' lines and hex 'x' lines, and the reader turns those lines back into Entry records holding
 * the exact bytes. ForEachStringMember is a small scanner over a message's JSON text that jumps
 * over binary block spans. MaskPasswords, ReplaceStringValue and FindStringValue are built on it;
 * the last two get their block spans by running the message through a fresh Framer.
 * TranscriptWriter formats each entry with FormatEntry, writes it under a mutex and flushes it.
 * ReadTranscript requires the fixed first line, attaches 't' and 'x' lines to the latest '---'
 * entry, and finally checks every byte entry's length unless it was cut.
 */
#include "relay/transcript.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "rtl/exception.h"

namespace norvane::relay {

namespace {

// The writer emits this line first, and the reader rejects any text whose first line, after a
// trailing CR is dropped, differs from it.
constexpr std::string_view kFirstLine = "norvane transcript 1";
// Counts source bytes, not output characters, so a full 't' line is "t " plus 100 escapes, each
// one to four characters long.
constexpr std::size_t kTextPerLine = 100;
constexpr std::size_t kHexPerLine = 32;
const char kHex[] = "0123456789ABCDEF";

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The string tokens of a message's JSON text (outside binary payloads): their spans,
// quotes included.
struct Token {
  // Both ends include the quote characters, so end - begin is at least 1 even for an unterminated
  // string.
  std::size_t begin = 0, end = 0;  // [begin, end)
};

// Walks the JSON text of a message and calls `on_member(key_token, value_token)` for every
// member whose value is a string. Binary payloads (`blocks`) are skipped.
template <typename F>
void ForEachStringMember(std::string_view m,
                         const std::vector<std::pair<std::size_t, std::size_t>>& blocks,
                         F on_member) {
  // have_key means the last token that was neither whitespace nor ':' was a string; after_colon
  // means a ':' followed it. The next string after both is the value. For {"a":"b","c":1} only
  // ("a","b") is reported, because '1' resets the state.
  std::size_t next_block = 0;
  bool have_key = false;
  Token key;
  bool after_colon = false;
  for (std::size_t i = 0; i < m.size();) {
    // Blocks are taken in order and only when the scan lands exactly on a block's start offset.
    if (next_block < blocks.size() && i == blocks[next_block].first) {
      i += blocks[next_block].second;
      ++next_block;
      // Resetting here stops a string after a payload from pairing with a key that came before it.
      have_key = after_colon = false;
      continue;
    }
    const char c = m[i];
    if (c == '"') {
      Token t{i, i + 1};
      while (t.end < m.size() && m[t.end] != '"') t.end += m[t.end] == '\\' ? 2 : 1;
      t.end = std::min(t.end + 1, m.size());
      if (after_colon && have_key) {
        on_member(key, t);
        have_key = after_colon = false;
      } else {
        key = t;
        have_key = true;
        after_colon = false;
      }
      i = t.end;
      continue;
    }
    if (c == ':' && have_key) {
      after_colon = true;
    } else if (!IsWs(c)) {
      // Commas, braces, digits and the like break the pairing, so keys with non-string values are
      // never reported.
      have_key = after_colon = false;
    }
    ++i;
  }
}

// Only when the client-side framer yields exactly one message unit are its blocks used; otherwise
// the whole text is scanned as JSON with nothing skipped.
std::vector<std::pair<std::size_t, std::size_t>> BlocksOf(std::string_view message) {
  Framer framer(Framer::Side::kFromClient);
  std::vector<Unit> units;
  framer.Feed(message, units);
  if (units.size() == 1 && units[0].kind == Unit::Kind::kMessage) return units[0].blocks;
  return {};
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string JsonEscapeLatin1(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// 0x0A gives "\x0A", 0x7F gives "\x7F" and '\' gives "\\"; ReadTranscript reverses exactly these
// forms.
void AppendEscapedByte(std::string& out, unsigned char c) {
  if (c >= 0x20 && c < 0x7F && c != '\\') {
    out += static_cast<char>(c);
  } else if (c == '\\') {
    out += "\\\\";
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

namespace {

// Empty input writes nothing, and a newline closes the last line only when it holds bytes.
void AppendText(std::string& out, std::string_view bytes) {
  std::size_t on_line = 0;
  for (unsigned char c : bytes) {
    if (on_line == 0) out += "t ";
    AppendEscapedByte(out, c);
    if (++on_line == kTextPerLine) {
      out += '\n';
      on_line = 0;
    }
  }
  if (on_line > 0) out += '\n';
}

// 33 bytes give one line of 32 pairs, then an "x " line with a single pair; empty input writes
// nothing.
void AppendHex(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += i % kHexPerLine == 0 ? "x " : " ";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    if (i % kHexPerLine == kHexPerLine - 1 || i + 1 == bytes.size()) out += '\n';
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void Bad(std::size_t line, const std::string& why) {
  throw Exception("transcript line " + std::to_string(line) + ": " + why);
}

}  // namespace

const char* DirectionName(Direction d) { return d == Direction::kToServer ? "C>S" : "S>C"; }

// Truncated to milliseconds: flooring to days gives the date, and hh_mm_ss splits the remainder,
// so subseconds counts milliseconds.
std::string UtcNow() {
  // The calendar of <chrono> rather than gmtime_r, which Windows does not have.
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

// Value spans are collected first and replaced afterwards, because replacing during the scan would
// shift the text the scanner is still walking.
bool MaskPasswords(Unit& unit) {
  std::vector<Token> values;
  ForEachStringMember(unit.bytes, unit.blocks, [&](const Token& key, const Token& value) {
    const std::string_view k(unit.bytes.data() + key.begin, key.end - key.begin);
    // The key token still has its quotes, and the match is a case-insensitive substring, so
    // "userPassword" matches too.
    if (LowerAscii(k).find("password") != std::string::npos) values.push_back(value);
  });
  if (values.empty()) return false;
  // From the last to the first, so earlier spans stay where they are.
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    const std::size_t old_length = v->end - v->begin;
    const std::string masked = "\"" + std::string(kMaskedPassword) + "\"";
    unit.bytes.replace(v->begin, old_length, masked);
    const auto shift =
        static_cast<std::ptrdiff_t>(masked.size()) - static_cast<std::ptrdiff_t>(old_length);
    for (auto& block : unit.blocks) {
      // Only blocks after the replaced value move. For example, a 9-byte token "secret1" with
      // quotes becomes the 10-byte masked token, so the shift is +1.
      if (block.first > v->begin) {
        block.first = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(block.first) + shift);
      }
    }
    // length follows the new size, so the entry header reports the masked length.
    unit.length = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(unit.length) + shift);
  }
  return true;
}

// Keys are compared byte for byte, quotes included, with no unescaping. Spans from the original
// message stay valid in out because only one replacement is ever made.
std::string ReplaceStringValue(std::string_view message, std::string_view key,
                               std::string_view value) {
  const std::string quoted_key = "\"" + std::string(key) + "\"";
  std::string out(message);
  bool done = false;
  ForEachStringMember(message, BlocksOf(message), [&](const Token& k, const Token& v) {
    if (done || message.substr(k.begin, k.end - k.begin) != quoted_key) return;
    out.replace(v.begin, v.end - v.begin, "\"" + JsonEscapeLatin1(value) + "\"");
    done = true;
  });
  return out;
}

std::string FindStringValue(std::string_view message, std::string_view key) {
  const std::string quoted_key = "\"" + std::string(key) + "\"";
  std::string found;
  bool done = false;
  ForEachStringMember(message, BlocksOf(message), [&](const Token& k, const Token& v) {
    if (done || message.substr(k.begin, k.end - k.begin) != quoted_key) return;
    // The two quotes are dropped; escape sequences inside are kept as they appear on the wire.
    found.assign(message.substr(v.begin + 1, v.end - v.begin - 2));
    done = true;
  });
  return found;
}

std::string FormatEntry(const Entry& e,
                        const std::vector<std::pair<std::size_t, std::size_t>>& blocks,
                        const std::vector<std::string>& notes) {
  std::string out;
  const std::string id = std::to_string(e.connection);
  switch (e.kind) {
    case Entry::Kind::kOpen:
      out += "=== " + id + " open " + e.time + " " + e.note + "\n";
      break;
    case Entry::Kind::kEnd:
      out +=
          "=== " + id + " end " + DirectionName(e.direction) + " " + e.time + " " + e.note + "\n";
      break;
    default: {
      const char* kind = e.kind == Entry::Kind::kHandshake ? "handshake"
                         : e.kind == Entry::Kind::kRaw     ? "raw"
                                                           : "message";
      out += "--- " + id + " " + DirectionName(e.direction) + " " + e.time + " " + kind + " " +
             std::to_string(e.length);
      if (e.masked) out += " masked";
      // Records how many bytes were kept; the reader reads this number and discards it, since the
      // byte lines show the kept count.
      if (e.cut) out += " cut " + std::to_string(e.bytes.size());
      out += "\n";
      // Handshakes and raw chunks are written entirely as hex.
      if (e.kind != Entry::Kind::kMessage) {
        AppendHex(out, e.bytes);
        break;
      }
      std::size_t at = 0;
      for (const auto& [offset, length] : blocks) {
        // A block that overlaps an earlier one, or runs past the kept bytes (as after a cut), is
        // skipped, and its bytes end up in text lines.
        if (offset < at || offset + length > e.bytes.size()) continue;
        AppendText(out, std::string_view(e.bytes).substr(at, offset - at));
        AppendHex(out, std::string_view(e.bytes).substr(offset, length));
        at = offset + length;
      }
      AppendText(out, std::string_view(e.bytes).substr(at));
    }
  }
  // Each newline in a note starts a new '#' line; because of the <= check, an empty note still
  // writes "# ", and "a\nb" writes "# a" and "# b".
  for (const std::string& note : notes) {
    std::size_t start = 0;
    while (start <= note.size()) {
      const std::size_t end = std::min(note.find('\n', start), note.size());
      out += "# " + note.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return out;
}

TranscriptWriter::TranscriptWriter(const std::string& path,
                                   const std::vector<std::string>& heading_notes) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    throw Exception("Cannot create the transcript \"" + path + "\". " + std::strerror(errno));
  }
  std::string head = std::string(kFirstLine) + "\n";
  for (const std::string& note : heading_notes) head += "# " + note + "\n";
  std::fwrite(head.data(), 1, head.size(), file_);
  std::fflush(file_);
}

TranscriptWriter::~TranscriptWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void TranscriptWriter::Write(const Entry& entry,
                             const std::vector<std::pair<std::size_t, std::size_t>>& blocks,
                             const std::vector<std::string>& notes) {
  // Formatting happens outside the lock, so only the write and flush are serialized.
  const std::string text = FormatEntry(entry, blocks, notes);
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

std::vector<Entry> ReadTranscript(std::string_view text) {
  std::vector<Entry> entries;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  bool in_bytes = false;  // the last entry takes 't' and 'x' lines
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // A final line without a newline is read as well, and pos then passes the end of the text,
    // which stops the loop.
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no == 1) {
      if (line != kFirstLine) Bad(1, "not a transcript (it must begin \"norvane transcript 1\")");
      continue;
    }
    // Notes and blank lines leave in_bytes unchanged, so they may sit between an entry's byte
    // lines.
    if (line.empty() || line[0] == '#') continue;
    // A bare "t" is a text line holding no bytes.
    if (line.starts_with("t ") || line == "t") {
      if (!in_bytes) Bad(line_no, "text outside a message");
      std::string& out = entries.back().bytes;
      // Any unescaped character is taken as is, including bytes the writer would have escaped.
      for (std::size_t i = 2; i < line.size(); ++i) {
        if (line[i] != '\\') {
          out += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '\\') {
          out += '\\';
          ++i;
        } else if (i + 3 < line.size() && line[i + 1] == 'x' && HexDigit(line[i + 2]) >= 0 &&
                   HexDigit(line[i + 3]) >= 0) {
          out += static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3]));
          i += 3;
        } else {
          Bad(line_no, "a '\\' that is neither \"\\\\\" nor \"\\xHH\"");
        }
      }
      continue;
    }
    if (line.starts_with("x ")) {
      if (!in_bytes) Bad(line_no, "bytes outside a message");
      // Pairs are split on whitespace, so extra spaces are accepted, but each token must be
      // exactly two hex digits.
      std::istringstream in{std::string(line.substr(2))};
      std::string pair;
      while (in >> pair) {
        if (pair.size() != 2 || HexDigit(pair[0]) < 0 || HexDigit(pair[1]) < 0) {
          Bad(line_no, "\"" + pair + "\" is not a byte in hex");
        }
        entries.back().bytes += static_cast<char>(HexDigit(pair[0]) * 16 + HexDigit(pair[1]));
      }
      continue;
    }
    std::istringstream in{std::string(line)};
    std::string mark, id, word;
    in >> mark >> id;
    Entry e;
    try {
      e.connection = std::stoi(id);
    } catch (...) {
      Bad(line_no, "no connection number");
    }
    // Any header line ends byte mode, so a following 't' or 'x' line after a '===' event is
    // rejected.
    in_bytes = false;
    if (mark == "===") {
      in >> word;
      if (word == "open") {
        e.kind = Entry::Kind::kOpen;
        in >> e.time;
      } else if (word == "end") {
        e.kind = Entry::Kind::kEnd;
        in >> word >> e.time;
        // Any word other than "S>C" is read as the client-to-server direction.
        e.direction = word == "S>C" ? Direction::kToClient : Direction::kToServer;
      } else {
        Bad(line_no, "unknown event \"" + word + "\"");
      }
      // The rest of the line, with leading spaces removed, becomes the note (the peer or the
      // reason).
      std::getline(in >> std::ws, e.note);
      entries.push_back(std::move(e));
      continue;
    }
    if (mark != "---") Bad(line_no, "a line of unknown kind");
    std::string direction, kind;
    in >> direction >> e.time >> kind >> e.length;
    if (direction != "C>S" && direction != "S>C") Bad(line_no, "no direction C>S or S>C");
    e.direction = direction == "C>S" ? Direction::kToServer : Direction::kToClient;
    if (kind == "handshake") {
      e.kind = Entry::Kind::kHandshake;
    } else if (kind == "message") {
      e.kind = Entry::Kind::kMessage;
    } else if (kind == "raw") {
      e.kind = Entry::Kind::kRaw;
    } else {
      Bad(line_no, "unknown entry kind \"" + kind + "\"");
    }
    // Catches a length that is missing or not a number, since either one leaves the stream failed.
    if (!in) Bad(line_no, "an entry needs direction, time, kind and length");
    while (in >> word) {
      if (word == "masked") {
        e.masked = true;
      } else if (word == "cut") {
        e.cut = true;
        in >> word;
      }
    }
    entries.push_back(std::move(e));
    in_bytes = true;
  }
  // The check runs after all lines are read, because an entry's bytes can span any number of
  // lines.
  for (const Entry& e : entries) {
    if ((e.kind == Entry::Kind::kMessage || e.kind == Entry::Kind::kHandshake ||
         e.kind == Entry::Kind::kRaw) &&
        !e.cut && e.bytes.size() != e.length) {
      throw Exception("transcript: an entry of connection " + std::to_string(e.connection) +
                      " at " + e.time + " says " + std::to_string(e.length) + " bytes but holds " +
                      std::to_string(e.bytes.size()));
    }
  }
  return entries;
}

std::vector<Entry> ReadTranscriptFile(const std::string& path) {
  // Binary mode keeps CRs, which ReadTranscript strips line by line.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Cannot open the transcript \"" + path + "\". " + std::strerror(errno));
  std::ostringstream all;
  all << in.rdbuf();
  return ReadTranscript(all.str());
}

}  // namespace norvane::relay
