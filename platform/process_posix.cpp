#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace norvane::platform {

std::string ProgramPath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

bool RunsUnderWine() { return false; }

void GiveBackFreedMemory() { ::malloc_trim(0); }

std::vector<void*> TakeThreadCachedBlocks() {
  // The cache has a list for each block size of 16 bytes more up to 1,032 bytes asked for
  // (24, 40, ..., 1032 fill blocks of 32, 48, ..., 1040). A list found shorter than full is
  // filled again from the free lists at the next request the cache cannot serve, so each
  // size is asked for twice over the most the list holds.
  constexpr size_t kSizes = 64, kListMost = 7, kPerSize = 2 * kListMost;
  std::vector<void*> blocks;
  blocks.reserve(kSizes * kPerSize);
  for (size_t i = 1; i <= kSizes; ++i) {
    for (size_t k = 0; k < kPerSize; ++k) {
      if (void* block = std::malloc(16 * i + 8)) blocks.push_back(block);
    }
  }
  return blocks;
}

void FreeBlocks(const std::vector<void*>& blocks) noexcept {
  for (void* block : blocks) std::free(block);
}

std::size_t RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  const rlim_t wanted = r.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : r.rlim_max;
  if (r.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  if (r.rlim_cur < wanted) {
    rlimit raised = r;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

double ThreadCpuMillis() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

void BinaryStandardStreams() {}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

NoEcho::NoEcho() {
  termios t{};
  terminal_ = ::tcgetattr(STDIN_FILENO, &t) == 0;
  if (!terminal_) return;
  saved_ = t.c_lflag;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

NoEcho::~NoEcho() {
  termios t{};
  if (!terminal_ || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  t.c_lflag = static_cast<tcflag_t>(saved_);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

namespace {

// SIGINT and SIGTERM are taken by sigwait; SIGUSR1 only ends a wait that is dismissed.
sigset_t Requests() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGUSR1);
  return s;
}

}  // namespace

StopRequests::StopRequests() {
  const sigset_t blocked = Requests();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

const char* StopRequests::Wait() {
  const sigset_t waited = Requests();
  int sig = 0;
  sigwait(&waited, &sig);
  if (sig == SIGUSR1) return nullptr;
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void StopRequests::Post(const char* /*name*/) { ::kill(::getpid(), SIGTERM); }

void StopRequests::Dismiss(std::thread& waiter) { ::pthread_kill(waiter.native_handle(), SIGUSR1); }

}  // namespace norvane::platform
