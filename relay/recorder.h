// The recording relay: it listens for phones, opens a connection to the server for each,
// and pumps every byte both ways unchanged, as it comes. A copy of each direction is cut
// into units (framer.h) and written to one transcript (transcript.h) with the connection's
// number. Each chunk received is written down before it is passed on, so that in the
// transcript an answer always follows the request it answers; nothing the transcript side
// finds (a message it cannot read, a failure of its own) changes the bytes passed or stops
// them. Passwords in the client's messages are masked in the transcript only.
//
// Memory stays bounded however long it runs: each connection holds two 64 KiB transfer
// buffers and at most `max_kept` bytes of the message being cut per direction, the
// transcript is written entry by entry, and a finished connection's threads are joined and
// forgotten.
//
// A side that closes in order has its close passed on (the other side's socket is shut for
// writing), so a half-closed connection stays half-closed; a reset or error on either side
// closes both.
//
// Threading: Start and Stop from one thread; each connection runs on two threads of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "relay/framer.h"
#include "relay/transcript.h"

namespace norvane::relay {

struct RecorderOptions {
  std::string listen_address = "0.0.0.0";  // IPv4 address to listen on
  std::uint16_t listen_port = 0;           // 0: any free port (tests)
  std::string server_host = "127.0.0.1";
  std::uint16_t server_port = 211;
  std::string transcript;  // the file written
  std::size_t max_kept = Framer::kDefaultKept;
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options);
  ~Recorder();  // Stop
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the transcript and starts listening. Throws norvane::Exception when the file
  // cannot be created or the port cannot be listened on.
  void Start();
  // Stops listening, cuts every connection and waits for their threads. The transcript
  // holds everything relayed until then.
  void Stop();
  std::uint16_t port() const { return port_; }
  // Connections relayed so far, and those still open.
  std::size_t connections() const { return next_id_ - 1; }
  std::size_t open_connections() const;

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Connection>& c);
  void Pump(Connection& c, Direction direction);
  void Tap(Connection& c, Direction direction, std::string_view bytes);
  void TapEnd(Connection& c, Direction direction, const std::string& how);
  void Reap(bool all);

  RecorderOptions options_;
  std::unique_ptr<TranscriptWriter> writer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_id_{1};
  mutable std::mutex mutex_;
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections_;
};

}  // namespace norvane::relay
