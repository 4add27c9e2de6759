/*
 * Relays each phone to the server and writes a transcript of both directions. Start opens the
 * transcript and the listening socket, then an acceptor thread polls the listener and a wake pair
 * and starts one Serve thread per accepted phone. Serve connects to the server, then runs two Pump
 * loops, one of them on a helper thread; each loop receives, hands the copy to Tap, and then
 * forwards the bytes. Tap and TapEnd feed that direction's framer under the connection's tap_mutex
 * and write entries. The recorder's mutex_ guards the connection list and each connection's socket
 * numbers and done flag, so Stop never shuts a socket that Serve has already closed.
 */
#include "relay/recorder.h"

#include <cerrno>
#include <cstring>

#include "net/peer_address.h"
#include "net/socket_io.h"
#include "platform/sockets.h"
#include "relay/decode.h"
#include "rtl/exception.h"

namespace norvane::relay {

// State shared by Serve and both of its Pump loops. It is held by a shared_ptr in connections_ and
// another in Serve's thread lambda, so it outlives whichever of them ends first.
struct Recorder::Connection {
  int id = 0;
  int client = -1;
  int server = -1;
  // Set under mutex_ only after both sockets are closed. Stop skips connections marked done, and
  // open_connections does not count them.
  std::atomic<bool> done{false};
  std::mutex tap_mutex;  // the framers, the conversation and `login_seen`
  Framer from_client;
  Framer from_server;
  Conversation conversation;
  bool login_seen = false;
  // Once Tap sets this, later chunks in either direction are still relayed but are no longer
  // framed or written; TapEnd notes it in the end entry.
  bool transcript_failed = false;
  explicit Connection(std::size_t max_kept)
      : from_client(Framer::Side::kFromClient, max_kept),
        from_server(Framer::Side::kFromServer, max_kept) {}
};

Recorder::Recorder(RecorderOptions options) : options_(std::move(options)) {}

Recorder::~Recorder() { Stop(); }

void Recorder::Start() {
  writer_ = std::make_unique<TranscriptWriter>(
      options_.transcript,
      std::vector<std::string>{"recorded by norvane-cli record, relaying port " +
                                   std::to_string(options_.listen_port) + " to " +
                                   options_.server_host + ":" +
                                   std::to_string(options_.server_port) + ", started " + UtcNow(),
                               "C>S: phone to server, S>C: server to phone; passwords masked"});
  listener_ = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  // Each failure below closes what is open and resets listener_ to -1 before throwing, so no
  // closed socket number is left in the members.
  if (listener_ < 0) {
    throw Exception(std::string("Cannot make a socket: ") +
                    std::strerror(platform::LastSocketError()));
  }
  platform::SetReuseAddress(listener_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.listen_port);
  if (::inet_pton(AF_INET, options_.listen_address.c_str(), &address.sin_addr) != 1) {
    platform::CloseSocket(listener_);
    listener_ = -1;
    throw Exception("Not an IPv4 address to listen on: " + options_.listen_address);
  }
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    const std::string why = std::strerror(platform::LastSocketError());
    platform::CloseSocket(listener_);
    listener_ = -1;
    throw Exception("Cannot listen on port " + std::to_string(options_.listen_port) + ": " + why);
  }
  // With listen_port 0 the system picks a free port; getsockname reads it back, so port() reports
  // the real one.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The wake pair lets Stop end the acceptor's poll at once instead of waiting out its 1000 ms
  // timeout.
  if (!platform::OpenWakePair(wake_)) {
    const std::string why = std::strerror(errno);
    platform::CloseSocket(listener_);
    listener_ = -1;
    throw Exception("Cannot make a wake-up pair: " + why);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first so that no connection is added while the others are being cut.
// Shutting, rather than closing, the sockets makes each Pump's receive return, and Serve then
// closes the sockets itself. A second call returns at once because acceptor_ is no longer
// joinable.
void Recorder::Stop() {
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  platform::Wake(wake_[1]);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& [c, thread] : connections_) {
      if (c->done) continue;  // its sockets are closed: their numbers may be taken again
      platform::Shutdown(c->client, platform::Shut::kBoth);
      // server is still -1 while Serve has not yet stored its connection to the server.
      if (c->server >= 0) platform::Shutdown(c->server, platform::Shut::kBoth);
    }
  }
  Reap(true);
  platform::CloseSocket(listener_);
  platform::CloseWakePair(wake_);
  listener_ = wake_[0] = wake_[1] = -1;
}

std::size_t Recorder::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [c, thread] : connections_) n += c->done ? 0 : 1;
  return n;
}

// Entries are moved out under the lock and joined outside it, because a Serve thread needs mutex_
// to finish, and joining it while holding the lock would never return. With all set, unfinished
// threads are joined too; Stop's shutdowns are what make them end.
void Recorder::Reap(bool all) {
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->first->done) {
        // The post-increment moves past the node before splice moves it into `finished`.
        finished.splice(finished.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& [c, thread] : finished) thread.join();
}

void Recorder::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {};
    fds[0].fd = listener_;
    fds[0].events = POLLIN;
    fds[1].fd = wake_[0];
    fds[1].events = POLLIN;
    // A poll interrupted by a signal loops again; any other poll error ends accepting. The 1000 ms
    // timeout still reaps finished connections when no phone connects.
    if (platform::Poll(fds, 2, 1000) < 0 && platform::LastSocketError() != EINTR) break;
    Reap(false);
    if (stopping_) break;
    // A wake-up, a timeout or a listener event without input goes back to polling.
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = platform::Accept(listener_);
    if (fd < 0) continue;
    auto c = std::make_shared<Connection>(options_.max_kept);
    // Ids start at 1 and count up, so connections() is next_id_ - 1.
    c->id = next_id_++;
    c->client = fd;
    // Serve takes mutex_ itself, so a new thread waits until its entry is fully in the list.
    std::lock_guard lock(mutex_);
    connections_.emplace_back(c, std::thread([this, c] { Serve(c); }));
  }
}

void Recorder::Serve(const std::shared_ptr<Connection>& c) {
  std::string error;
  Entry open;
  open.connection = c->id;
  open.kind = Entry::Kind::kOpen;
  open.time = UtcNow();
  open.note = "from " + net::PeerAddress(c->client);
  // Once stopping, no connection to the server is tried. server stays -1 and error stays empty,
  // which the note below turns into "stopping".
  const int server =
      stopping_ ? -1 : net::ConnectTcp(options_.server_host, options_.server_port, error);
  {
    // Stop shuts the sockets of the connections not done under the same lock.
    std::lock_guard lock(mutex_);
    c->server = server;
  }
  if (server < 0) {
    open.note += ", not relayed: " + (error.empty() ? std::string("stopping") : error);
    // A failed transcript write is ignored: the transcript never stops the relaying.
    try {
      writer_->Write(open);
    } catch (...) {
    }
    // Closing and setting done under one lock keeps Stop from shutting a socket number that may
    // already be reused.
    std::lock_guard lock(mutex_);
    platform::CloseSocket(c->client);
    c->done = true;
    return;
  }
  try {
    writer_->Write(open);
  } catch (...) {
  }
  // Capturing c by reference holds up because this thread is joined before Serve returns.
  std::thread to_client([this, &c] { Pump(*c, Direction::kToClient); });
  Pump(*c, Direction::kToServer);
  to_client.join();
  std::lock_guard lock(mutex_);
  platform::CloseSocket(c->client);
  platform::CloseSocket(c->server);
  c->done = true;
}

void Recorder::Pump(Connection& c, Direction direction) {
  const int from = direction == Direction::kToServer ? c.client : c.server;
  const int to = direction == Direction::kToServer ? c.server : c.client;
  // One 64 KiB buffer per direction, reused for every read.
  std::string buffer(64 * 1024, '\0');
  std::string how;
  while (true) {
    const net::Received r = net::ReceiveSome(from, buffer.data(), buffer.size());
    if (r.kind == net::Received::Kind::kData) {
      const std::string_view bytes(buffer.data(), r.bytes);
      // The copy is written down before the bytes go on, so that an answer's entry always
      // follows the request it answers in the transcript.
      Tap(c, direction, bytes);
      // A failed send shuts both sockets both ways, which also ends the other direction's receive.
      if (!net::SendAll(to, bytes)) {
        how = std::string("the receiving side failed: ") + std::strerror(errno);
        platform::Shutdown(from, platform::Shut::kBoth);
        platform::Shutdown(to, platform::Shut::kBoth);
        break;
      }
      continue;
    }
    if (r.kind == net::Received::Kind::kClosed) {
      how = stopping_ ? "cut by the relay's stop" : "closed";
      // An orderly close is passed on as a write shutdown only, so the opposite direction keeps
      // flowing and a half-closed connection stays half-closed.
      platform::Shutdown(to, platform::Shut::kWrite);
    } else {
      how = std::string("broken: ") + std::strerror(errno);
      platform::Shutdown(from, platform::Shut::kBoth);
      platform::Shutdown(to, platform::Shut::kBoth);
    }
    break;
  }
  // Reached exactly once per direction, however the loop ended.
  TapEnd(c, direction, how);
}

void Recorder::Tap(Connection& c, Direction direction, std::string_view bytes) {
  // The lock serialises the two directions, so the conversation learns entries in the order they
  // were tapped.
  std::lock_guard lock(c.tap_mutex);
  if (c.transcript_failed) return;
  try {
    std::vector<Unit> units;
    Framer& framer = direction == Direction::kToServer ? c.from_client : c.from_server;
    // Only the first raw unit, the one produced right after the framer fails, gets the note
    // carrying the framer's error.
    const bool failed_before = framer.failed();
    framer.Feed(bytes, units);
    for (Unit& unit : units) {
      Entry e;
      e.connection = c.id;
      e.direction = direction;
      e.time = UtcNow();
      e.kind = unit.kind == Unit::Kind::kHandshake ? Entry::Kind::kHandshake
               : unit.kind == Unit::Kind::kRaw     ? Entry::Kind::kRaw
                                                   : Entry::Kind::kMessage;
      std::vector<std::string> notes;
      if (e.kind == Entry::Kind::kRaw && !failed_before) {
        notes.push_back("from here on this direction is shown as it came: " + framer.error());
      }
      if (direction == Direction::kToServer) {
        if (e.kind == Entry::Kind::kMessage) {
          e.masked = MaskPasswords(unit);
          // Any client message containing the quoted text "connect" counts as the login; raw
          // client bytes after it are shown.
          if (unit.bytes.find("\"connect\"") != std::string::npos) c.login_seen = true;
        } else if (e.kind == Entry::Kind::kRaw && !c.login_seen) {
          // The stream could not be read before its login: it may hold the password.
          unit.bytes.clear();
          unit.cut = true;
          notes.push_back(
              "bytes not shown: they come before the login, which cannot be found "
              "in them to mask its password");
        }
      }
      e.bytes = std::move(unit.bytes);
      e.length = unit.length;
      e.cut = unit.cut;
      if (e.cut && e.kind == Entry::Kind::kMessage) {
        notes.push_back("only the first " + std::to_string(e.bytes.size()) +
                        " bytes are kept: this connection cannot be replayed");
      }
      // Describe runs before Learn, so a message is described only from what earlier messages
      // taught. Cut entries are neither described nor learned, because their bytes are partial.
      std::vector<std::string> decoded;
      if (!e.cut) decoded = c.conversation.Describe(e);
      notes.insert(notes.begin(), decoded.begin(), decoded.end());
      if (!e.cut) c.conversation.Learn(e);
      writer_->Write(e, unit.blocks, notes);
    }
  } catch (const std::exception&) {
    // The transcript side failed (memory, a message its decoder cannot take): the bytes
    // were passed on all the same; this connection's transcript stops here.
    c.transcript_failed = true;
  }
}

void Recorder::TapEnd(Connection& c, Direction direction, const std::string& how) {
  std::lock_guard lock(c.tap_mutex);
  try {
    const Framer& framer = direction == Direction::kToServer ? c.from_client : c.from_server;
    Entry e;
    e.connection = c.id;
    e.kind = Entry::Kind::kEnd;
    e.direction = direction;
    e.time = UtcNow();
    e.note = how;
    std::vector<std::string> notes;
    if (framer.pending() > 0) {
      e.note += ", after " + std::to_string(framer.pending()) + " bytes of an unfinished message";
      // Shown as a note, never replayed; a phone's bytes only once its login was masked.
      if (direction == Direction::kToClient || c.login_seen) {
        std::string hex;
        // Shows at most the first 256 kept bytes, high nibble then low: the byte 0x7B becomes
        // "7B". " ..." marks that more were pending.
        for (unsigned char b : framer.pending_bytes().substr(0, 256)) {
          static const char digits[] = "0123456789ABCDEF";
          hex += hex.empty() ? "" : " ";
          hex += digits[b >> 4];
          hex += digits[b & 15];
        }
        notes.push_back("unfinished: " + hex + (framer.pending() > 256 ? " ..." : ""));
      }
    }
    if (c.transcript_failed) e.note += "; the transcript of this connection stopped early";
    writer_->Write(e, {}, notes);
  } catch (const std::exception&) {
  }
}

}  // namespace norvane::relay
