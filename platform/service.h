// The server program as a Windows service: registering it with the service control manager
// and running under it. Linux has no such services (the Debian package runs the server
// under systemd): there every call fails with a message that says so.
//
// Threading: InstallService and UninstallService from any thread; RunService from the main
// thread, once.
#pragma once

#include <functional>
#include <string>

namespace norvane::platform {

// Whether this system has services that RunService can run under (Windows).
#ifdef _WIN32
inline constexpr bool kHasServices = true;
#else
inline constexpr bool kHasServices = false;
#endif

// What a service is registered as. The service starts automatically when the system
// starts, as LocalSystem, with the command line `"program" arguments`.
struct ServiceSpec {
  std::string name;          // the key name: `net start <name>`, `sc query <name>`
  std::string display_name;  // what the Services window shows
  std::string description;
  std::string program;    // full path of the program file
  std::string arguments;  // appended after the quoted program path
};

// ok, or why not in a sentence for the operator. `message` says what was done when ok.
struct ServiceResult {
  bool ok = false;
  std::string message;
};

ServiceResult InstallService(const ServiceSpec& spec);

// Stops the service when it runs (waiting up to `stop_wait_seconds` for it to stop), then
// removes it from the service control manager.
ServiceResult UninstallService(const std::string& name, int stop_wait_seconds);

// What the service's body reports while it runs.
class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;
  // The service is taking requests.
  virtual void Running() = 0;
  // The service is stopping and may take up to `seconds` more.
  virtual void Stopping(int seconds) = 0;
};

// Connects the calling process, started by the service control manager, to it as the
// service `name` and runs `body` on the service's thread: the status is START_PENDING until
// body calls Running, STOP_PENDING once body calls Stopping, and STOPPED when body returns
// (with body's result as the service's exit code when it is not 0). The service manager's
// stop and system shutdown controls become stop requests: StopRequests::Wait returns
// "service stop" or "system shutdown". Returns body's result; when the process was not
// started by the service control manager (or on Linux), returns 1 without running body and
// sets `error`.
int RunService(const std::string& name, const std::function<int(ServiceStatus&)>& body,
               std::string& error);

}  // namespace norvane::platform
