// The running process where Linux and Windows differ: its program file, its limits, the
// local time, and the operator's requests to stop.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace norvane::platform {

// The full name of the running program file; empty when the system does not tell.
std::string ProgramPath();

// Whether this is a Windows program run by wine on Linux (ntdll exports wine_get_version
// there, never on Windows). Always false on Linux.
bool RunsUnderWine();

// Raises the process's soft descriptor limit to the hard one (a limit without end is taken
// as 1,048,576) and returns the soft limit in force. Windows has no such limit for sockets
// and files of note: 1,048,576, nothing raised.
std::size_t RaiseDescriptorLimit();

// Processor time (user and system) the calling thread has used so far, in milliseconds.
double ThreadCpuMillis();

// The local time of `t` (localtime_r; localtime_s on Windows).
std::tm LocalTime(std::time_t t);
// The UTC time of `t` (gmtime_r; gmtime_s on Windows).
std::tm UtcTime(std::time_t t);

// Makes standard input, output and error carry their bytes unchanged: on Windows they
// are text streams by default, which turn "\n" into "\r\n" and stop reading at Ctrl+Z.
// Nothing to do on Linux.
void BinaryStandardStreams();

// Whether the stream is a terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);

// While it lives, what is typed on standard input is not echoed, where standard input is a
// terminal; terminal() tells whether it is.
class NoEcho {
 public:
  NoEcho();
  ~NoEcho();
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool terminal() const { return terminal_; }

 private:
  bool terminal_ = false;
  unsigned long saved_ = 0;  // the terminal's mode before (flags of termios or the console)
};

// Gives the memory the allocator holds free back to the system, where it can: glibc's
// malloc_trim on Linux, the C runtime's _heapmin on Windows.
void GiveBackFreedMemory();

// Blocks taken out of the calling thread's own cache of small freed blocks. glibc's allocator
// keeps up to seven freed blocks of each small size for the thread that freed them, for that
// thread alone and for as long as it lives, so an idle thread holds some hundreds of KiB
// there that no trim gives back. Freed on another thread (FreeBlocks), the blocks go to that
// thread's cache, which is full after the first few, and the rest to the allocator's free
// lists, whence a trim gives their pages back. Empty where the allocator keeps no such cache
// (Windows).
std::vector<void*> TakeThreadCachedBlocks();
void FreeBlocks(const std::vector<void*>& blocks) noexcept;

// The operator's requests to stop the process: SIGINT and SIGTERM on Linux; Ctrl+C,
// Ctrl+Break, closing the console window, logging off and shutting down on Windows.
// Construct it on the main thread before any other thread starts: from then on those
// requests are queued for Wait instead of ending the process, and a peer that closes a
// socket does not end it either (SIGPIPE is ignored).
class StopRequests {
 public:
  StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Waits for the next request and returns its name ("SIGINT", "SIGTERM", "Ctrl+C",
  // "Ctrl+Break", "console closed", ...), or nullptr when Dismiss ended the wait.
  const char* Wait();
  // Ends a Wait running on `waiter`, the thread that called it (or that is about to).
  void Dismiss(std::thread& waiter);

  // Queues a request named `name` (a string that lives as long as the process) from
  // anywhere else, as the service control manager's stop (platform/service.h). Linux sends
  // the process a SIGTERM instead, which Wait names as such.
  static void Post(const char* name);
};

}  // namespace norvane::platform
