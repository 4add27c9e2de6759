// The remote-call host in a child process, for the benchmarks: its memory can then be read
// from /proc/<pid>/status apart from the clients'.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvane::bench {

struct HostProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  int control_fd = -1;  // closing it tells the child to stop
};

// Forks (call it before this process has any thread). The child runs `prepare` (set up
// the program folder), makes `folder` its working directory (the data-link file is looked
// up there), starts the host on a free port with the folder's settings and the console's
// option boxes named in `ticked` ticked ("CHEstoque"), reports the port and serves until
// StopHost. Throws when the host does not start.
HostProcess StartHost(const std::filesystem::path& folder,
                      const std::function<void()>& prepare = {},
                      const std::vector<std::string>& ticked = {});
// Tells the child to stop and waits for it.
void StopHost(HostProcess& host);

// A "Key:   value kB" line of /proc/<pid>/status (pid 0: this process); -1 when unreadable.
long StatusField(pid_t pid, const std::string& key);

}  // namespace norvane::bench
