// The process on Windows: the operator's stop requests come from the console's control
// handler, which runs on a thread of the system's own.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/process.h"

namespace norvane::platform {

// _heapmin hands the CRT heap's unused memory back to the system, the counterpart of malloc_trim
// in the Linux build.
void GiveBackFreedMemory() { ::_heapmin(); }

// There is no per-thread block cache to drain here, so the list is empty and FreeBlocks on it does
// nothing.
std::vector<void*> TakeThreadCachedBlocks() { return {}; }

void FreeBlocks(const std::vector<void*>& blocks) noexcept {
  for (void* block : blocks) std::free(block);
}

std::string ProgramPath() {
  // The buffer starts at MAX_PATH characters and doubles while the path does not fit.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut short. For example, with 260
    // characters n comes back as 260, the loop grows the buffer to 520 and asks again.
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path).string();
    }
    path.resize(path.size() * 2);
  }
}

bool RunsUnderWine() {
  // The check looks for an export that ntdll has only when it runs under wine, so a real Windows
  // system answers false.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// There is no descriptor limit to raise; this is the same figure the Linux build reports when its
// limit is unlimited.
std::size_t RaiseDescriptorLimit() { return std::size_t{1} << 20; }

double ThreadCpuMillis() {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // Kernel and user times are summed in 100 ns ticks, and dividing by 1e4 gives milliseconds. For
  // example, 25,000 ticks is 2.5 ms.
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns ticks
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

// This stops the CRT from turning "\n" into "\r\n" on output and from translating it back on
// input.
void BinaryStandardStreams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

NoEcho::NoEcho() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // When standard input is not a console (redirected from a file or pipe), the mode is not touched
  // and the destructor restores nothing.
  terminal_ = ::GetConsoleMode(in, &mode) != 0;
  if (!terminal_) return;
  // The whole console mode is kept, so the destructor puts back every flag as it was, not only
  // echo.
  saved_ = mode;
  ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

NoEcho::~NoEcho() {
  if (terminal_) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_));
}

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<const char*> requests;
  bool dismissed = false;
};

Queue& Requests() {
  static Queue* queue = new Queue;  // outlives every thread, the handler's included
  return *queue;
}

void Push(const char* name) {
  Queue& q = Requests();
  {
    std::lock_guard lock(q.mutex);
    q.requests.push_back(name);
  }
  q.changed.notify_all();
}

// The console's handler can run at any time on a thread of the system's. Returning FALSE for other
// events passes them on to the next handler.
BOOL WINAPI OnControl(DWORD type) {
  const char* name = nullptr;
  switch (type) {
    case CTRL_C_EVENT:
      name = "Ctrl+C";
      break;
    case CTRL_BREAK_EVENT:
      name = "Ctrl+Break";
      break;
    case CTRL_CLOSE_EVENT:
      name = "console closed";
      break;
    case CTRL_LOGOFF_EVENT:
      name = "logoff";
      break;
    case CTRL_SHUTDOWN_EVENT:
      name = "shutdown";
      break;
    default:
      return FALSE;
  }
  Push(name);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns: wait here instead, so
    // that the stop runs; the process ends when its main function returns (or when the
    // system's own time for the close runs out).
    ::Sleep(INFINITE);
  }
  // TRUE marks the event as handled, so the default handler, which would end the process at once
  // for Ctrl+C, does not run.
  return TRUE;
}

}  // namespace

StopRequests::StopRequests() { ::SetConsoleCtrlHandler(OnControl, TRUE); }

const char* StopRequests::Wait() {
  Queue& q = Requests();
  std::unique_lock lock(q.mutex);
  // A dismissal wins over queued requests. Those stay queued for the next Wait.
  q.changed.wait(lock, [&] { return !q.requests.empty() || q.dismissed; });
  if (q.dismissed) {
    // The flag is cleared, so each Dismiss ends exactly one Wait.
    q.dismissed = false;
    return nullptr;
  }
  const char* name = q.requests.front();
  q.requests.pop_front();
  return name;
}

// Requests posted here share the console handler's queue, so Wait returns them by the name given
// (for example "service stop").
void StopRequests::Post(const char* name) { Push(name); }

// The waiter thread is not needed: the flag and notify_all wake whichever thread is in Wait.
void StopRequests::Dismiss(std::thread& /*waiter*/) {
  Queue& q = Requests();
  {
    std::lock_guard lock(q.mutex);
    q.dismissed = true;
  }
  q.changed.notify_all();
}

}  // namespace norvane::platform
