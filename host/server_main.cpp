// norvane-server: the program body. Where a display is available (DISPLAY or
// WAYLAND_DISPLAY set) and --headless is not given, it becomes norvane-console, the program
// with the console window, from its own folder and with the same arguments. Otherwise it
// runs without a window. The program's folder (the folder of this file, or --home DIR)
// holds Porta.txt, Configurar.txt, Servidor.txt and the option marker files; Pelko.udl is
// taken from the working directory. The host starts on the port of Porta.txt (default 211)
// and stops on SIGINT or SIGTERM: it refuses new connections, lets the calls running
// finish and answer (up to StopTimeoutSeconds= of Servidor.txt, 15 s by default; a second
// signal ends the wait at once), interrupts those still running, which roll back, and
// exits with 0.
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

int Run(int argc, char** argv) {
  InitFormatSettings();
  std::string folder = ProgramFolder();
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      folder = std::filesystem::absolute(argv[++i]).string();
    } else if (a == "--headless") {
      headless = true;
    } else {
      std::fprintf(stderr, "usage: norvane-server [--headless] [--home DIR]\n");
      return 2;
    }
  }
  if (!headless && HasDisplay()) ExecConsoleWindow(argc, argv);
  // Stop requests are taken by Wait below, never by the system's default action.
  platform::StopRequests stop_requests;

  HeadlessConsole console(folder);
  try {
    ServerSettings settings = ReadServerSettings(folder);
    if (!settings.log_file.empty()) {
      console.SetLogFile(std::make_unique<RotatingLogFile>(
          (std::filesystem::path(folder) / settings.log_file).string(), settings.log_file_max_bytes,
          settings.log_file_keep));
    }
    HostOptions options{folder, &console, std::move(settings)};
    TServerContainer1 container(std::move(options));
    const int port = ListeningPortSetting(StrToInt(PortText(folder)));
    container.DSTCPServerTransport1.Port = port;
    container.DSServer1.Start();
    std::printf("norvane-server listening on port %u (program folder %s)\n",
                container.ListeningPort(), folder.c_str());
    if (container.HttpListeningPort() != 0) {
      std::printf("HTTP/JSON service on port %u\n", container.HttpListeningPort());
    }
    std::fflush(stdout);
    const char* request = nullptr;
    while (request == nullptr) request = stop_requests.Wait();
    std::printf("stopping (%s)\n", request);
    const size_t running = container.DSServer1.BeginStop();
    std::printf(
        "stopping: waiting for %zu calls to finish (at most %d s; a second SIGINT or SIGTERM "
        "interrupts them)\n",
        running, container.Options().settings.stop_timeout_seconds);
    std::fflush(stdout);
    std::thread second([&] {
      const char* again = stop_requests.Wait();
      if (again == nullptr) return;  // dismissed: the stop finished first
      std::printf("stopping (%s again): interrupting the calls still running\n", again);
      std::fflush(stdout);
      container.DSServer1.HurryStop();
    });
    const net::StopReport report = container.DSServer1.FinishStop();
    stop_requests.Dismiss(second);
    second.join();
    std::printf("stopping: %zu calls answered, %zu interrupted and rolled back\n",
                report.calls_finished, report.calls_interrupted);
    std::printf("stopped: every session closed\n");
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-server: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Run(argc, argv); }
