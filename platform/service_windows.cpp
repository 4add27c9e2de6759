// Services on Windows: the service control manager's API. The service's main function runs
// on a thread the dispatcher starts; the control handler runs on the dispatcher's thread
// (the process's main thread) and only posts stop requests and reports the status.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "platform/service.h"

namespace norvane::platform {
namespace {

std::wstring Wide(const std::string& text) { return std::filesystem::path(text).wstring(); }

// The system's own text for a Windows error code, without its line break.
std::string SystemText(DWORD error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the pointer passed, so the cast is needed and LocalFree must release it.
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trailing line breaks, spaces and periods are stripped so the code can follow in brackets. For
  // example, "Some text.\r\n" for code 5 becomes "Some text (5)".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  std::string narrow = std::filesystem::path(text).string();
  if (narrow.empty()) narrow = "Windows error";
  return narrow + " (" + std::to_string(error) + ")";
}

// Closes a service manager handle when it goes.
class Handle {
 public:
  explicit Handle(SC_HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  // The class cannot be copied, so each handle is closed exactly once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

constexpr const char* kElevate =
    "access denied: run it from a command prompt opened with \"Run as administrator\"";

ServiceResult Fail(const std::string& what, DWORD error) {
  // Access denied gets advice on running elevated instead of the system's own text.
  if (error == ERROR_ACCESS_DENIED) return {false, what + ": " + kElevate};
  return {false, what + ": " + SystemText(error)};
}

// Waits up to `seconds` for the service to reach `state`; true when it did.
bool WaitForState(SC_HANDLE service, DWORD state, int seconds) {
  // The state is polled every 100 ms, seconds * 10 + 1 times. For example, 10 s gives 101 queries.
  // A negative count queries nothing and returns false.
  for (int i = 0; i <= seconds * 10; ++i) {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == state) return true;
    ::Sleep(100);
  }
  return false;
}

}  // namespace

ServiceResult InstallService(const ServiceSpec& spec) {
  const std::string what = "cannot install the service " + spec.name;
  Handle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Fail(what, ::GetLastError());
  // The program's path is quoted so that one with spaces is not split. Arguments follow after one
  // space only when there are any, for example "\"C:\\a b\\n.exe\" --service".
  const std::wstring command = L"\"" + Wide(spec.program) + L"\"" +
                               (spec.arguments.empty() ? L"" : L" " + Wide(spec.arguments));
  Handle service(::CreateServiceW(
      manager.get(), Wide(spec.name).c_str(), Wide(spec.display_name).c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
      nullptr, nullptr, nullptr /* LocalSystem */, nullptr));
  if (!service) {
    const DWORD error = ::GetLastError();
    switch (error) {
      case ERROR_SERVICE_EXISTS:
        return {false, what + ": it is already installed (--uninstall-service removes it)"};
      case ERROR_DUPLICATE_SERVICE_NAME:
        return {false,
                what + ": another service is already shown as \"" + spec.display_name + "\""};
      case ERROR_SERVICE_MARKED_FOR_DELETE:
        return {false, what +
                           ": its earlier installation is still being removed; close the "
                           "Services window (and any program that has the service open) and "
                           "try again"};
      default:
        return Fail(what, error);
    }
  }
  std::wstring description = Wide(spec.description);
  // The description is set as a separate step, and the service stays installed whatever that call
  // returns.
  SERVICE_DESCRIPTIONW text{description.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  // The command registered is part of the message, so the operator (and the test) can see it
  // exactly.
  return {true, "installed the service " + spec.name + " (\"" + spec.display_name +
                    "\"), started automatically with the system: " +
                    std::filesystem::path(command).string()};
}

ServiceResult UninstallService(const std::string& name, int stop_wait_seconds) {
  const std::string what = "cannot uninstall the service " + name;
  // Connect access is enough from the manager; the stop, query and delete rights are asked for on
  // the service's own handle.
  Handle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail(what, ::GetLastError());
  Handle service(::OpenServiceW(manager.get(), Wide(name).c_str(),
                                SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return {false, what + ": it is not installed"};
    return Fail(what, error);
  }
  std::string stopped;
  SERVICE_STATUS status{};
  // If the status cannot be read, the stop step is skipped and the deletion is attempted directly.
  if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    // A service already stopping is not sent another stop; the code only waits for it.
    if (status.dwCurrentState != SERVICE_STOP_PENDING &&
        !::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      const DWORD error = ::GetLastError();
      // ERROR_SERVICE_NOT_ACTIVE means the service stopped in the meantime, so the wait that
      // follows ends at once.
      if (error != ERROR_SERVICE_NOT_ACTIVE) return Fail(what + ": cannot stop it", error);
    }
    if (!WaitForState(service.get(), SERVICE_STOPPED, stop_wait_seconds)) {
      return {false, what + ": it did not stop within " + std::to_string(stop_wait_seconds) +
                         " s; stop it (net stop " + name + ") and try again"};
    }
    stopped = "stopped and ";
  }
  if (!::DeleteService(service.get())) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_MARKED_FOR_DELETE)
      return {false, what + ": it is already being removed"};
    return Fail(what, error);
  }
  return {true, stopped + "uninstalled the service " + name};
}

namespace {

// The running service: one per process.
struct Running {
  std::wstring name;
  // This points at RunService's argument, which lives while StartServiceCtrlDispatcherW blocks,
  // and so for as long as ServiceMain runs.
  const std::function<int(ServiceStatus&)>* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;  // the status below, reported from the service and the handler threads
  SERVICE_STATUS status{};
  // The value stays 1 when ServiceMain ends without running the body, for example when the handler
  // could not be registered.
  int result = 1;
};

Running& Current() {
  static Running* running = new Running;  // the dispatcher's threads may outlive main's return
  return *running;
}

void Report(DWORD state, DWORD wait_hint_ms = 0, DWORD exit_code = 0) {
  Running& r = Current();
  std::lock_guard lock(r.mutex);
  r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Once stopping has been reported, a late Running is ignored, so the state never goes back from
  // STOP_PENDING.
  if (r.status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
  r.status.dwCurrentState = state;
  // Stop and shutdown controls are offered only while running. During start, stop and after it,
  // the manager sends none.
  r.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  r.status.dwWaitHint = wait_hint_ms;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // The check point rises with each pending report so the manager sees progress, and it is 0 in
  // any settled state.
  r.status.dwCheckPoint = pending ? r.status.dwCheckPoint + 1 : 0;
  if (exit_code != 0) {
    // A nonzero result is passed as a service-specific code. For example, a body returning 3 shows
    // ERROR_SERVICE_SPECIFIC_ERROR with 3.
    r.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    r.status.dwServiceSpecificExitCode = exit_code;
  } else {
    r.status.dwWin32ExitCode = NO_ERROR;
    r.status.dwServiceSpecificExitCode = 0;
  }
  ::SetServiceStatus(r.handle, &r.status);
}

class Status : public ServiceStatus {
 public:
  void Running() override { Report(SERVICE_RUNNING); }
  void Stopping(int seconds) override {
    // Five seconds of margin are added and the total is given in milliseconds. For example,
    // Stopping(10) gives a wait hint of 15000.
    Report(SERVICE_STOP_PENDING, static_cast<DWORD>(seconds + 5) * 1000);
  }
};

DWORD WINAPI OnControl(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Only a stop request is posted here; the body's own wait picks it up and later reports
      // Stopping.
      StopRequests::Post("service stop");
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      StopRequests::Post("system shutdown");
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  Running& r = Current();
  // The name must match the table entry that RunService gave the dispatcher.
  r.handle = ::RegisterServiceCtrlHandlerExW(r.name.c_str(), OnControl, nullptr);
  if (r.handle == nullptr) return;
  // The body then has 30 s before the manager expects either Running or another check point.
  Report(SERVICE_START_PENDING, 30000);
  Status status;
  int result = 1;
  try {
    result = (*r.body)(status);
  } catch (...) {
    result = 1;
  }
  // The result is stored before the STOPPED report, because once it is made the dispatcher can
  // return on the main thread and RunService reads it.
  r.result = result;
  Report(SERVICE_STOPPED, 0, static_cast<DWORD>(result));
}

}  // namespace

int RunService(const std::string& name, const std::function<int(ServiceStatus&)>& body,
               std::string& error) {
  Running& r = Current();
  r.name = Wide(name);
  r.body = &body;
  // The table's name points into the process-wide Running, so it outlives the dispatcher's use of
  // it.
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), ServiceMain}, {nullptr, nullptr}};
  // This call blocks until the service has reported STOPPED, and it fails at once when the process
  // was not started by the service control manager.
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD code = ::GetLastError();
    // This is the error when the program was started by hand from a console.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      error =
          "--service is for the service control manager, which starts the program so (net "
          "start " +
          name + "); to run the server in this window, start it without --service";
    } else {
      error = "cannot connect to the service control manager: " + SystemText(code);
    }
    return 1;
  }
  return r.result;
}

}  // namespace norvane::platform
