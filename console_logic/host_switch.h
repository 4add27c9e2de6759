// The console's start/stop button without the button: which of the two a click does, what
// the button says, and the host's start on the port typed and its stop.
#pragma once

#include "rtl/ustring.h"

namespace norvane {

class TServerContainer1;

// The port a start listens on, from the port box's text. Raises on text that is not a
// number and on a port outside 1 to 65535.
int PortToListen(const UString& port_text);

class HostSwitch {
 public:
  // The host that Start and Stop drive; not owned, null while there is none.
  void SetContainer(TServerContainer1* container) { container_ = container; }
  // The host; raises when there is none.
  TServerContainer1& Container() const;

  // True once a start made the host listen and until a stop ended it: the button offers
  // the stop.
  bool Running() const { return running_; }
  // The button's caption: "Iniciar", or "Parar" while running.
  const char16_t* Caption() const;

  // Starts the host on the port of `port_text`. Raises (no number, port out of range, no
  // host, the port taken, ...); not running then.
  void Start(const UString& port_text);
  // Stops the host, waiting for the calls running (up to the host's stop bound). May run
  // on a thread of its own while the caller's thread waits for it. Raises the stop's error
  // (and the switch still offers the stop).
  void Stop();

 private:
  TServerContainer1* container_ = nullptr;
  bool running_ = false;
};

}  // namespace norvane
