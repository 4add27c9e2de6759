// norvane-server: the program body. Where a display is available (DISPLAY or
// WAYLAND_DISPLAY set) and --headless is not given, it becomes norvane-console, the program
// with the console window, from its own folder and with the same arguments. Otherwise it
// runs without a window. The program's folder (the folder of this file, or --home DIR)
// holds Porta.txt, Configurar.txt, Servidor.txt and the option marker files; Pelko.udl is
// taken from the working directory. The host starts on the port of Porta.txt (default 211)
// and stops on SIGINT or SIGTERM: it refuses new connections, lets the calls running
// finish and answer (up to StopTimeoutSeconds= of Servidor.txt, 15 s by default; a second
// signal ends the wait at once), interrupts those still running, which roll back, and
// exits with 0. On Windows, --install-service registers the program as the service norvane,
// which the service manager starts with --service and stops as Ctrl+C does, and
// --uninstall-service removes it (platform/service.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_seam/headless_console.h"
#include "console_seam/log_file.h"
#include "database/server_methods.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "platform/process.h"
#include "platform/service.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {
namespace {

// The port box's text as the console fills it: Porta.txt's whole content, trimmed, or
// "211" when there is no such file.
UString PortText(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / "Porta.txt").string();
  if (!std::filesystem::exists(path)) return u"211";
  UString text;
  for (const UString& line : LoadTextFileLines(path)) {
    if (!text.empty()) text += u"\r\n";
    text += line;
  }
  return Trim(text);
}

bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Replaces this process with norvane-console when it was built beside this program; returns
// only when it was not (or could not be started), and the server then runs headless.
void ExecConsoleWindow(int argc, char** argv) {
  const std::string console = (std::filesystem::path(ProgramFolder()) / "norvane-console").string();
  if (::access(console.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "norvane-server: %s not found; running without a window\n",
                 console.c_str());
    return;
  }
  std::vector<std::string> args(argv, argv + argc);
  args[0] = console;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  ::execv(console.c_str(), pointers.data());
  std::fprintf(stderr, "norvane-server: cannot start %s (%s); running without a window\n",
               console.c_str(), std::strerror(errno));
}

// The service's names; the key name is what `net start` and `sc` take.
constexpr const char* kServiceName = "norvane";
constexpr const char* kServiceDisplayName = "Norvane Mobile server";
constexpr const char* kServiceDescription =
    "Serves the shop floor's phones beside the back-office database.";
// The log file a service writes when Servidor.txt names none: a service has no console.
constexpr const char* kServiceLogFile = "norvane-server.log";

// Runs the host until a stop request, then stops it cleanly. `service` is set when the
// program runs as a Windows service: the working directory becomes the program folder
// (Pelko.udl is taken from there), the log file is on by default, the program's own lines
// go to it too, and the service manager hears when the host runs and when it stops.
int Serve(const std::string& folder, platform::StopRequests& stop_requests,
          platform::ServiceStatus* service) {
  HeadlessConsole console(folder);
  RotatingLogFile* service_log = nullptr;  // a service's log file, which the console owns
  // A line of the program's own: on standard output, and in a service's log file.
  auto say = [&](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (service_log != nullptr) service_log->WriteLine(LogTimeStamp() + " " + line);
  };
  try {
    if (service != nullptr) std::filesystem::current_path(folder);
    ServerSettings settings = ReadServerSettings(folder);
    if (service != nullptr && settings.log_file.empty()) settings.log_file = kServiceLogFile;
    if (!settings.log_file.empty()) {
      auto log = std::make_unique<RotatingLogFile>(
          (std::filesystem::path(folder) / settings.log_file).string(), settings.log_file_max_bytes,
          settings.log_file_keep);
      if (service != nullptr) service_log = log.get();
      console.SetLogFile(std::move(log));
    }
    HostOptions options{folder, &console, std::move(settings)};
    TServerContainer1 container(std::move(options));
    const int port = ListeningPortSetting(StrToInt(PortText(folder)));
    container.DSTCPServerTransport1.Port = port;
    container.DSServer1.Start();
    say("norvane-server listening on port " + std::to_string(container.ListeningPort()) +
        " (program folder " + folder + ")");
    if (container.HttpListeningPort() != 0) {
      say("HTTP/JSON service on port " + std::to_string(container.HttpListeningPort()));
    }
    if (service != nullptr) service->Running();
    const char* request = nullptr;
    while (request == nullptr) request = stop_requests.Wait();
    say(std::string("stopping (") + request + ")");
    const int timeout = container.Options().settings.stop_timeout_seconds;
    if (service != nullptr) service->Stopping(timeout);
    const size_t running = container.DSServer1.BeginStop();
    say("stopping: waiting for " + std::to_string(running) + " calls to finish (at most " +
        std::to_string(timeout) + " s; a second " +
        (service != nullptr ? "stop request" : "SIGINT or SIGTERM") + " interrupts them)");
    std::thread second([&] {
      const char* again = stop_requests.Wait();
      if (again == nullptr) return;  // dismissed: the stop finished first
      say(std::string("stopping (") + again + " again): interrupting the calls still running");
      container.DSServer1.HurryStop();
    });
    const net::StopReport report = container.DSServer1.FinishStop();
    stop_requests.Dismiss(second);
    second.join();
    say("stopping: " + std::to_string(report.calls_finished) + " calls answered, " +
        std::to_string(report.calls_interrupted) + " interrupted and rolled back");
    say("stopped: every session closed");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-server: %s\n", e.what());
    if (service != nullptr) {
      // The service's log file tells why it did not start, even when the settings that
      // name the file could not be read.
      const std::string line = LogTimeStamp() + " norvane-server: " + e.what();
      if (service_log != nullptr) {
        service_log->WriteLine(line);
      } else {
        RotatingLogFile((std::filesystem::path(folder) / kServiceLogFile).string(),
                        kDefaultLogFileMaxBytes, kDefaultLogFileKeep)
            .WriteLine(line);
      }
    }
    return 1;
  }
}

// --install-service: registers this program file, with --service (and --home when given),
// as the service norvane.
int InstallServiceCommand(const std::string& home) {
  std::string arguments = "--service";
  if (!home.empty()) arguments += " --home \"" + home + "\"";
  const platform::ServiceResult result = platform::InstallService(
      {kServiceName, kServiceDisplayName, kServiceDescription, platform::ProgramPath(), arguments});
  if (!result.ok) {
    std::fprintf(stderr, "norvane-server: %s\n", result.message.c_str());
    return platform::kHasServices ? 1 : 2;
  }
  std::printf("%s\nstart it with: net start %s\n", result.message.c_str(), kServiceName);
  return 0;
}

int UninstallServiceCommand() {
  // The server's own stop takes up to StopTimeoutSeconds= (15 s by default) and a little more.
  constexpr int kStopWaitSeconds = 60;
  const platform::ServiceResult result = platform::UninstallService(kServiceName, kStopWaitSeconds);
  if (!result.ok) {
    std::fprintf(stderr, "norvane-server: %s\n", result.message.c_str());
    return platform::kHasServices ? 1 : 2;
  }
  std::printf("%s\n", result.message.c_str());
  return 0;
}

int Run(int argc, char** argv) {
  InitFormatSettings();
  std::string folder = ProgramFolder();
  std::string home;  // --home as given
  bool headless = false;
  enum class Mode { kServe, kInstall, kUninstall, kService } mode = Mode::kServe;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      folder = std::filesystem::absolute(argv[++i]).string();
      home = folder;
    } else if (a == "--headless") {
      headless = true;
    } else if (a == "--install-service" && mode == Mode::kServe) {
      mode = Mode::kInstall;
    } else if (a == "--uninstall-service" && mode == Mode::kServe) {
      mode = Mode::kUninstall;
    } else if (a == "--service" && mode == Mode::kServe) {
      mode = Mode::kService;
    } else {
      std::fprintf(stderr,
                   "usage: norvane-server [--headless] [--home DIR]\n"
                   "       norvane-server --install-service [--home DIR]   (Windows)\n"
                   "       norvane-server --uninstall-service              (Windows)\n");
      return 2;
    }
  }
  switch (mode) {
    case Mode::kInstall:
      return InstallServiceCommand(home);
    case Mode::kUninstall:
      return UninstallServiceCommand();
    case Mode::kService: {
      // Stop requests come from the service manager (platform/service.h).
      platform::StopRequests stop_requests;
      std::string error;
      const int result = platform::RunService(
          kServiceName,
          [&](platform::ServiceStatus& status) { return Serve(folder, stop_requests, &status); },
          error);
      if (!error.empty()) {
        std::fprintf(stderr, "norvane-server: %s\n", error.c_str());
        return platform::kHasServices ? 1 : 2;
      }
      return result;
    }
    case Mode::kServe:
      break;
  }
  if (!headless && HasDisplay()) ExecConsoleWindow(argc, argv);
  // Stop requests are taken by Wait below, never by the system's default action.
  platform::StopRequests stop_requests;
  return Serve(folder, stop_requests, nullptr);
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Run(argc, argv); }
