/*
 * Replays a recorded transcript against a running server and sorts every answer into the same,
 * varying or different. Replay groups the entries by connection and runs one ConnectionReplay per
 * connection, one after another, all counting into one shared ReplayReport. A ConnectionReplay
 * connects, sends the client's entries in order, frames what the server sends into units and hands
 * each recorded and live answer to Compare. Two Conversations, one per side, learn each request
 * and answer, and the prepared-command handles they report build the recorded-to-live map that
 * rewrites later requests.
 */
#include "relay/replay.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "net/socket_io.h"
#include "relay/framer.h"
#include "remote/json.h"
#include "rtl/ustring.h"

namespace norvane::relay {

namespace {

// Bytes of context shown on each side of the first difference; CheckNothingMore shows at most
// twice this many bytes of an unexpected message.
constexpr std::size_t kContext = 30;

// Bytes as a transcript's text lines show them, and the width of each byte there.
std::string Escaped(std::string_view bytes) {
  std::string out;
  // One byte may become several characters, so callers measure positions in the escaped text,
  // never by byte offset.
  for (unsigned char c : bytes) AppendEscapedByte(out, c);
  return out;
}

// The line of context around `at` and the caret under it.
std::pair<std::string, std::string> Context(std::string_view bytes, std::size_t at) {
  // The window runs from up to kContext bytes before `at` to up to kContext bytes after it,
  // clipped to the data: with at = 100 and 120 bytes, from = 70 and to = 120, so the line starts
  // with "..." and has none at its end.
  const std::size_t from = at > kContext ? at - kContext : 0;
  const std::size_t to = std::min(bytes.size(), at + kContext);
  const std::string before = (from > 0 ? "..." : "") + Escaped(bytes.substr(from, at - from));
  std::string line = before + Escaped(bytes.substr(at, to - at)) + (to < bytes.size() ? "..." : "");
  // When one side is a prefix of the other, `at` equals that side's size; the empty tail gets
  // "<end>" so the caret has something to point at.
  if (at >= bytes.size()) line += "<end>";
  // The caret is indented by the escaped length of everything before `at`, leading "..." included,
  // so it sits under the first character of the byte at `at`.
  return {line, std::string(before.size(), ' ') + "^"};
}

// Returns the first item whose half-open range [begin, end) holds `at`, or nullptr when `at` lies
// past every item, as at the end of the data.
const Item* ItemAt(const std::vector<Item>& items, std::size_t at) {
  for (const Item& item : items) {
    if (item.begin <= at && at < item.end) return &item;
  }
  return nullptr;
}

}  // namespace

// Byte-equal answers are the same, with no lines. Otherwise each side's Conversation splits its
// answer into items; with equal item counts, every differing pair must keep its path and be marked
// as varying (texts must also match once WithoutVaryingParts strips them) for the answer to vary.
// Anything else, unequal counts included, is different; the pair found here only feeds the "means"
// lines.
Comparison Compare(const Entry& recorded, const Entry& live, const Conversation& recorded_side,
                   const Conversation& live_side) {
  Comparison c;
  if (recorded.bytes == live.bytes) return c;
  const std::vector<Item> r = recorded_side.Items(recorded);
  const std::vector<Item> l = live_side.Items(live);
  const Item* differing_r = nullptr;
  const Item* differing_l = nullptr;
  std::set<std::string> reasons;
  std::vector<std::string> varying_lines;
  if (r.size() != l.size()) {
    // Only the shared prefix is compared; if it agrees throughout, no pair is found here and a
    // surplus item is named further down.
    for (std::size_t i = 0; i < std::min(r.size(), l.size()); ++i) {
      if (r[i].path != l[i].path || r[i].value != l[i].value) {
        differing_r = &r[i];
        differing_l = &l[i];
        break;
      }
    }
  } else {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i].path == l[i].path && r[i].value == l[i].value) continue;
      const Item::Varies varies = r[i].varies;
      const bool varies_here = r[i].path == l[i].path && varies != Item::Varies::kNo &&
                               (varies != Item::Varies::kText ||
                                WithoutVaryingParts(r[i].value) == WithoutVaryingParts(l[i].value));
      // The first pair that cannot be put down to variation ends the walk, and the outcome becomes
      // different.
      if (!varies_here) {
        differing_r = &r[i];
        differing_l = &l[i];
        break;
      }
      // Gives lines such as "result[0].handle[0]: 7 -> 1: a command handle", recorded value first.
      varying_lines.push_back(r[i].path + ": " + r[i].shown + " -> " + l[i].shown + ": " +
                              VariesReason(varies));
    }
  }
  // Varying needs every differing pair tolerated and at least one found; equal items with unequal
  // bytes fall through to different.
  if (differing_r == nullptr && r.size() == l.size() && !varying_lines.empty()) {
    c.outcome = Comparison::Outcome::kVarying;
    c.lines = std::move(varying_lines);
    return c;
  }
  c.outcome = Comparison::Outcome::kDifferent;
  // The first differing byte, or the shorter length when one answer is a prefix of the other; one
  // changed byte at offset 5 of otherwise equal answers gives at = 5.
  std::size_t at = 0;
  while (at < recorded.bytes.size() && at < live.bytes.size() &&
         recorded.bytes[at] == live.bytes[at]) {
    ++at;
  }
  c.lines.push_back("first difference at byte " + std::to_string(at) + " (recorded " +
                    std::to_string(recorded.bytes.size()) + " bytes, live " +
                    std::to_string(live.bytes.size()) + ")");
  const auto [rline, caret] = Context(recorded.bytes, at);
  const auto [lline, lcaret] = Context(live.bytes, at);
  c.lines.push_back("recorded: " + rline);
  c.lines.push_back("live:     " + lline);
  // The ten spaces match the width of "recorded: " and "live:     ". The bytes before `at` are
  // equal on both sides, so the two carets normally coincide; the shorter is printed.
  c.lines.push_back("          " + (caret.size() > lcaret.size() ? lcaret : caret));
  // When the item walk found nothing, the items covering the differing byte give the meaning on
  // each side.
  if (differing_r == nullptr) {
    differing_r = ItemAt(r, at);
    differing_l = ItemAt(l, at);
  }
  // When no recorded item covers the byte and the live answer has more items, the first live item
  // beyond the recorded count is named instead of whatever ItemAt found.
  if (differing_r == nullptr && !r.empty() && l.size() > r.size()) differing_l = &l[r.size()];
  // Likewise a recorded answer with more items names its first surplus item when no live item was
  // found.
  if (differing_l == nullptr && !l.empty() && r.size() > l.size()) differing_r = &r[l.size()];
  c.lines.push_back("recorded means: " + (differing_r != nullptr
                                              ? differing_r->path + " = " + differing_r->shown
                                              : std::string("(nothing there)")));
  c.lines.push_back("live means:     " + (differing_l != nullptr
                                              ? differing_l->path + " = " + differing_l->shown
                                              : std::string("(nothing there)")));
  return c;
}

namespace {

// One connection of the transcript replayed.
class ConnectionReplay {
 public:
  // `options` and `report` are held by reference and `out` is not owned; all three must outlive
  // the object.
  ConnectionReplay(int id, std::vector<const Entry*> entries, const ReplayOptions& options,
                   std::FILE* out, ReplayReport& report)
      : id_(id), entries_(std::move(entries)), options_(options), out_(out), report_(report) {}

  void Run() {
    std::fprintf(out_, "connection %d\n", id_);
    // Every entry is checked before connecting: one raw entry, or one cut entry other than an end,
    // makes the connection unreplayable, counted once, with no socket opened.
    for (const Entry* e : entries_) {
      if ((e->kind == Entry::Kind::kRaw) || (e->cut && e->kind != Entry::Kind::kEnd)) {
        std::fprintf(out_, "  cannot be replayed: the entry at %s was not kept whole (%s)\n",
                     e->time.c_str(), e->kind == Entry::Kind::kRaw ? "raw bytes" : "cut");
        ++report_.not_replayable;
        return;
      }
    }
    std::string error;
    fd_ = net::ConnectTcp(options_.host, options_.port, error);
    if (fd_ < 0) {
      std::fprintf(out_, "  cannot be replayed: %s\n", error.c_str());
      ++report_.not_replayable;
      return;
    }
    // A login the recording shows refused is sent as recorded, with its masked password, so
    // that it is refused again; every other login gets the given password.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->direction != Direction::kToServer ||
          FindStringValue(entries_[i]->bytes, "DSAuthenticationPassword").empty()) {
        continue;
      }
      // Only the first later server message decides: an error object in it marks the login's index
      // as refused; handshakes, raw units and ends are skipped.
      for (std::size_t j = i + 1; j < entries_.size(); ++j) {
        if (entries_[j]->direction != Direction::kToClient ||
            entries_[j]->kind != Entry::Kind::kMessage) {
          continue;
        }
        if (entries_[j]->bytes.find("{\"error\"") != std::string::npos) refused_.insert(i);
        break;
      }
    }
    // Numbers each non-end server entry, handshakes included, for the "#n" in the output; in the
    // methods recording EchoString's answer is #6.
    std::size_t answer = 0;
    bool complete = true;
    for (std::size_t index = 0; index < entries_.size(); ++index) {
      const Entry* e = entries_[index];
      // A recorded end from the client half-closes the live socket at the same point; an end from
      // the server is not waited for.
      if (e->kind == Entry::Kind::kEnd) {
        if (e->direction == Direction::kToServer) net::ShutdownSending(fd_);
        continue;
      }
      if (e->direction == Direction::kToServer) {
        if (!SendRequest(*e, refused_.count(index) > 0)) {
          complete = false;
          break;
        }
        continue;
      }
      ++answer;
      std::optional<Entry> got = NextAnswer(*e);
      // The headline comes from the recorded conversation before it learns this answer.
      const std::string headline = recorded_.Headline(*e);
      if (!got) {
        std::fprintf(out_, "  DIFFERS #%zu %s: no answer (%s)\n", answer, headline.c_str(),
                     ended_.c_str());
        ++report_.different;
        complete = false;
        break;
      }
      // Compared before either side learns the answer, so each Conversation stands as it did
      // before it, as Compare expects.
      const Comparison c = Compare(*e, *got, recorded_, live_);
      if (c.outcome == Comparison::Outcome::kSame) {
        ++report_.same;
        std::fprintf(out_, "  same    #%zu %s\n", answer, headline.c_str());
      } else if (c.outcome == Comparison::Outcome::kVarying) {
        ++report_.varying;
        std::fprintf(out_, "  varies  #%zu %s: equal except for\n", answer, headline.c_str());
      } else {
        ++report_.different;
        std::fprintf(out_, "  DIFFERS #%zu %s\n", answer, headline.c_str());
      }
      for (const std::string& line : c.lines) std::fprintf(out_, "      %s\n", line.c_str());
      recorded_.Learn(*e);
      live_.Learn(*got);
      // Once both sides report a prepared handle, the recorded one maps to the live one: a
      // recording numbering it 7 where the server gives 1 yields handles_[7] = 1, and later
      // requests carrying 7 go out with 1.
      if (recorded_.last_prepared_handle() >= 0 && live_.last_prepared_handle() >= 0) {
        handles_[recorded_.last_prepared_handle()] = live_.last_prepared_handle();
      }
    }
    // The extra-message check runs only when every answer came; the socket is closed either way.
    if (complete) CheckNothingMore();
    net::CloseSocket(fd_);
    fd_ = -1;
  }

 private:
  // Only messages are edited: a login refused in the recording keeps its masked password, any
  // other login or masked message gets the given password (and user, when given), and recorded
  // handles become live ones. Handshakes go out as recorded.
  bool SendRequest(const Entry& e, bool refused_login) {
    std::string bytes = e.bytes;
    if (e.kind == Entry::Kind::kMessage) {
      if (refused_login) {
        std::fprintf(out_,
                     "  the login below was refused in the recording: sent with the masked "
                     "password\n");
      } else if (!FindStringValue(bytes, "DSAuthenticationPassword").empty() || e.masked) {
        bytes = ReplaceStringValue(bytes, "DSAuthenticationPassword", options_.password);
        if (options_.user)
          bytes = ReplaceStringValue(bytes, "DSAuthenticationUser", *options_.user);
      }
      bytes = WithLiveHandles(bytes);
    }
    // Both sides learn the request before it is sent, the recorded side as recorded and the live
    // side as actually sent, so each conversation follows its own stream.
    Entry sent = e;
    sent.bytes = bytes;
    sent.length = bytes.size();
    recorded_.Learn(e);
    live_.Learn(sent);
    // A failed send counts as one difference and stops this connection.
    if (!net::SendAll(fd_, bytes)) {
      std::fprintf(out_, "  the server closed the connection before the request at %s\n",
                   e.time.c_str());
      ++report_.different;
      return false;
    }
    return true;
  }

  // A request with the recorded command handles replaced by the ones this server gave.
  std::string WithLiveHandles(const std::string& bytes) const {
    // An empty map, or one where every handle kept its number, leaves the request byte for byte as
    // recorded.
    bool identity = true;
    for (const auto& [from, to] : handles_) identity = identity && from == to;
    if (identity) return bytes;
    try {
      // A request that does not parse, or has no string method, goes out unchanged through the
      // catch or the early return.
      remote::Json m = remote::ParseJson(bytes);
      const remote::Json* method = m.Find(u"method");
      if (method == nullptr || !method->IsString()) return bytes;
      auto map = [&](remote::Json& v) {
        if (!v.IsInt()) return;
        auto it = handles_.find(v.AsInt());
        if (it != handles_.end()) v = remote::Json::Int(it->second);
      };
      for (auto& [key, value] : m.AsObject()) {
        if (key != u"params" || !value.IsArray() || value.AsArray().empty()) continue;
        auto& params = value.AsArray();
        const UString name = method->AsString();
        // Execute carries its handle first in the "handle" array of its first parameter;
        // command_close, more_blob and prepare in their first parameter; reader_close in its
        // second. params[0] exists because empty arrays were skipped.
        if (name == u"execute" && params[0].IsObject()) {
          for (auto& [k, v] : params[0].AsObject()) {
            if (k == u"handle" && v.IsArray() && !v.AsArray().empty()) map(v.AsArray()[0]);
          }
        } else if (name == u"command_close" || name == u"more_blob" || name == u"prepare") {
          map(params[0]);
        } else if (name == u"reader_close" && params.size() > 1) {
          map(params[1]);
        }
      }
      // The rewritten request is written out whole by WriteJson, so its form is WriteJson's and
      // not the recorded bytes'.
      return remote::WriteJson(m);
    } catch (const std::exception&) {
      return bytes;
    }
  }

  // After the last recorded answer the server sends nothing more: a message that comes
  // within the short wait is a difference.
  void CheckNothingMore() {
    std::string more;
    // Units already framed but not yet consumed count first, with no wait; otherwise one receive
    // waits up to extra_wait_ms, and a timeout, close or error all mean nothing more came.
    if (!units_.empty()) {
      more = units_.front().bytes;
    } else {
      char buf[64 * 1024];
      const net::Received r = net::ReceiveSome(fd_, buf, sizeof buf, options_.extra_wait_ms);
      if (r.kind != net::Received::Kind::kData) return;
      more.assign(buf, r.bytes);
    }
    // At most 2 * kContext = 60 bytes of the first extra unit or chunk are shown, then "..." when
    // there were more.
    const std::string shown = Escaped(std::string_view(more).substr(0, 2 * kContext));
    std::fprintf(out_, "  DIFFERS after the last recorded answer: the server sent more: %s%s\n",
                 shown.c_str(), more.size() > 2 * kContext ? "..." : "");
    ++report_.different;
  }

  // Receives until the framer yields at least one unit; one receive may yield several, which stay
  // queued in units_ for later answers and for CheckNothingMore. When the stream stops first,
  // ended_ says why for the "no answer" line.
  std::optional<Entry> NextAnswer(const Entry& expected) {
    while (units_.empty()) {
      char buf[64 * 1024];
      const net::Received r = net::ReceiveSome(fd_, buf, sizeof buf, options_.answer_timeout_ms);
      if (r.kind != net::Received::Kind::kData) {
        ended_ = r.kind == net::Received::Kind::kClosed    ? "the server closed the connection"
                 : r.kind == net::Received::Kind::kTimeout ? "none came within the wait"
                                                           : "the connection broke";
        return std::nullopt;
      }
      framer_.Feed(std::string_view(buf, r.bytes), units_);
    }
    Unit u = std::move(units_.front());
    units_.erase(units_.begin());
    Entry e;
    e.connection = id_;
    e.direction = Direction::kToClient;
    e.kind = u.kind == Unit::Kind::kHandshake ? Entry::Kind::kHandshake
             : u.kind == Unit::Kind::kRaw     ? Entry::Kind::kRaw
                                              : Entry::Kind::kMessage;
    e.bytes = std::move(u.bytes);
    e.length = u.length;
    // The live entry takes the recorded entry's time, so output about it names the moment in the
    // recording.
    e.time = expected.time;
    return e;
  }

  int id_;
  std::vector<const Entry*> entries_;
  const ReplayOptions& options_;
  std::FILE* out_;
  ReplayReport& report_;
  int fd_ = -1;
  Framer framer_{Framer::Side::kFromServer};
  std::vector<Unit> units_;
  std::string ended_;
  Conversation recorded_;
  Conversation live_;
  // Recorded prepared-command handle to the live one this server gave, updated as answers arrive.
  std::map<std::int64_t, std::int64_t> handles_;
  std::set<std::size_t> refused_;  // entries that are logins refused in the recording
};

}  // namespace

// `order` keeps the order in which connection ids first appear, which the map alone would sort
// away; the grouped pointers point into `entries` for the whole replay.
ReplayReport Replay(const std::vector<Entry>& entries, const ReplayOptions& options,
                    std::FILE* out) {
  std::vector<int> order;
  std::map<int, std::vector<const Entry*>> by_connection;
  for (const Entry& e : entries) {
    if (by_connection.find(e.connection) == by_connection.end()) order.push_back(e.connection);
    by_connection[e.connection].push_back(&e);
  }
  ReplayReport report;
  for (int id : order) {
    ++report.connections;
    ConnectionReplay(id, by_connection[id], options, out, report).Run();
  }
  // `different` also counts failed sends, missing answers and extra messages, so this answer total
  // can differ from the number of recorded answers.
  std::fprintf(out,
               "%zu connections, %zu answers: %zu the same, %zu equal except for values that vary, "
               "%zu different; %zu connections could not be replayed\n",
               report.connections, report.same + report.varying + report.different, report.same,
               report.varying, report.different, report.not_replayable);
  // Varying answers still match; only a difference or an unreplayable connection prevents it.
  std::fprintf(out, "%s\n", report.matched() ? "MATCHED" : "NOT MATCHED");
  return report;
}

}  // namespace norvane::relay
