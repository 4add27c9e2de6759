/*
 * Turns the console's start/stop click into a start or stop of the host container's server, and
 * keeps whether it runs for the button's caption.
 */
#include "console_logic/host_switch.h"

#include "console_logic/console_texts.h"
#include "host/server_container.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

int PortToListen(const UString& port_text) {
  // Port 0 would listen on whatever port the system picks, which no client could know.
  return ListeningPortSetting(StrToInt(port_text));
}

TServerContainer1& HostSwitch::Container() const {
  if (container_ == nullptr) throw Exception("The remote-call host is not created");
  return *container_;
}

const char16_t* HostSwitch::Caption() const {
  return running_ ? console_texts::kStop : console_texts::kStart;
}

void HostSwitch::Start(const UString& port_text) {
  // Parsed before the container is looked up, so bad port text is reported even when no host
  // exists.
  const int port = PortToListen(port_text);
  TServerContainer1& host = Container();
  host.DSTCPServerTransport1.Port = port;
  host.DSServer1.Start();
  // Read back from the server rather than set to true. A Start that raises never reaches this
  // line, so running_ keeps its value.
  running_ = host.DSServer1.Started();
}

void HostSwitch::Stop() {
  TServerContainer1& host = Container();
  host.DSServer1.Stop();
  running_ = host.DSServer1.Started();
}

}  // namespace norvane
