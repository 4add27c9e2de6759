// norvane-server: the program body. Where a display is available (DISPLAY or
// WAYLAND_DISPLAY set) and --headless is not given, it becomes norvane-console, the program
// with the console window, from its own folder and with the same arguments. Otherwise it
// runs without a window. The program's folder (the folder of this file, or --home DIR)
// holds Porta.txt, Configurar.txt, Servidor.txt and the option marker files; Pelko.udl is
// taken from the working directory. The host starts on the port of Porta.txt (default 211)
// and stops cleanly on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console_seam/headless_console.h"
#include "database/server_methods.h"
#include "host/credentials.h"
#include "host/server_container.h"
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
  // Signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  HeadlessConsole console(folder);
  try {
    HostOptions options{folder, &console, ReadServerSettings(folder)};
    TServerContainer1 container(std::move(options));
    const int port = StrToInt(PortText(folder));
    container.DSTCPServerTransport1.Port = port;
    container.DSServer1.Start();
    std::printf("norvane-server listening on port %u (program folder %s)\n",
                container.ListeningPort(), folder.c_str());
    if (container.HttpListeningPort() != 0) {
      std::printf("HTTP/JSON service on port %u\n", container.HttpListeningPort());
    }
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    std::printf("stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    container.DSServer1.Stop();
    std::printf("stopped: every session closed\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-server: %s\n", e.what());
    return 1;
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::Run(argc, argv); }
