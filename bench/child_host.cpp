/*
 * Runs a host in a forked child and talks to it through two pipes. The child sends its listening
 * port on one pipe, then blocks reading the other until the parent closes its end. StartHost
 * returns once a nonzero port arrives, and StopHost closes that control end and reaps the child.
 * StatusField reads one numeric field of a process's /proc status file.
 */
#include "bench/child_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "console_seam/recording_console.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "rtl/ustring.h"

namespace norvane::bench {

HostProcess StartHost(const std::filesystem::path& folder, const std::function<void()>& prepare,
                      const std::vector<std::string>& ticked) {
  int port_pipe[2], control_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(control_pipe) != 0) throw std::runtime_error("pipe failed");
  // Flushed before forking so that buffered output is not written a second time by the child.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(control_pipe[1]);
    uint16_t port = 0;
    try {
      if (prepare) prepare();
      std::filesystem::current_path(folder);
      RecordingConsole console;
      for (const std::string& name : ticked) {
        ConsoleOption option{};
        if (!ConsoleOptionByName(name, option)) throw std::runtime_error("no option box " + name);
        console.SetOption(option, true);
      }
      TServerContainer1 container(
          HostOptions{folder.string(), &console, ReadServerSettings(folder.string())});
      // Port 0 lets the system pick a free port, which is read back after Start.
      container.DSTCPServerTransport1.Port = 0;
      container.DSServer1.Start();
      port = container.ListeningPort();
      if (::write(port_pipe[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
        ::_exit(3);
      char c = 0;
      // This only ends at end of file, which comes when the parent closes control_fd or exits.
      while (::read(control_pipe[0], &c, 1) > 0) {
      }
      for (const auto& box : console.ErrorBoxes()) {
        std::fprintf(stderr, "host error box: %s\n", Utf8(box).c_str());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host: %s\n", e.what());
      // If the port was not sent yet, a zero port is written so the parent's read gets an answer
      // that it rejects.
      if (port == 0) {
        const ssize_t ignored = ::write(port_pipe[1], &port, sizeof port);
        static_cast<void>(ignored);
      }
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(control_pipe[0]);
  HostProcess h;
  h.pid = pid;
  h.control_fd = control_pipe[1];
  if (::read(port_pipe[0], &h.port, sizeof h.port) != static_cast<ssize_t>(sizeof h.port) ||
      h.port == 0) {
    throw std::runtime_error("the host did not start");
  }
  ::close(port_pipe[0]);
  return h;
}

void StopHost(HostProcess& h) {
  if (h.control_fd >= 0) ::close(h.control_fd);
  h.control_fd = -1;
  int status = 0;
  if (h.pid > 0) ::waitpid(h.pid, &status, 0);
  h.pid = -1;
}

long StatusField(pid_t pid, const std::string& key) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching "key:" keeps "Vm" from matching "VmRSS". For "VmRSS:   1234 kB", strtol skips the
    // blanks and stops at " kB", returning 1234.
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace norvane::bench
