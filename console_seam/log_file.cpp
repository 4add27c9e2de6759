/*
 * Appends lines to a size-bounded file under a mutex, opening the file lazily at each write until
 * an open succeeds. WriteLine checks the running size against the bound and calls Rotate, which
 * closes the descriptor and shifts the numbered files, before opening again through Open. Fail
 * reports a cause on the error stream only once per failing spell, and the first line written
 * afterwards clears that state and says the file is written again.
 */
#include "console_seam/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace norvane {

RotatingLogFile::RotatingLogFile(std::string path, uint64_t max_bytes, int keep, std::FILE* err)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), err_(err) {}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingLogFile::Open() {
  // Already open, so nothing is done and the size counted so far is kept.
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | platform::kOpenFlags, 0640);
  if (fd_ < 0) {
    Fail("cannot open", errno);
    return false;
  }
  struct stat st {};
  // The size starts from the file's present length, so an existing file counts towards the bound;
  // a file that is not regular, such as a device, starts from zero.
  size_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingLogFile::Rotate() {
  ::close(fd_);
  fd_ = -1;
  // With keep 0 no old file is kept: the full file is removed and the next Open creates a new one.
  if (keep_ == 0) {
    ::unlink(path_.c_str());
    return;
  }
  // std::filesystem::rename replaces the older file on Windows too, where ::rename fails.
  std::error_code ignored;
  // Shifts from the highest number down, so no file is overwritten before it has moved: with keep
  // 3, .2 goes to .3 (the oldest dropped) and then .1 goes to .2. Missing numbered files are
  // skipped because their errors are ignored.
  for (int i = keep_ - 1; i >= 1; --i) {
    const std::string from = path_ + "." + std::to_string(i);
    std::filesystem::rename(from, path_ + "." + std::to_string(i + 1), ignored);
  }
  std::error_code failed;
  std::filesystem::rename(path_, path_ + ".1", failed);
  if (failed) {
    // The full file stays where it is: begin it again rather than let it grow.
    if (::truncate(path_.c_str(), 0) != 0) Fail("cannot rotate", errno);
  }
}

void RotatingLogFile::Fail(const std::string& what, int error) {
  // Only the first failure of a spell is reported; WriteLine clears the flag after a line is
  // written.
  if (failing_) return;
  failing_ = true;
  std::fprintf(err_,
               "norvane-server: %s the log file %s (%s); lines are not written to it until it "
               "can be\n",
               what.c_str(), path_.c_str(), std::strerror(error));
  std::fflush(err_);
}

void RotatingLogFile::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard lock(mutex_);
  if (!Open()) return;
  // The size_ > 0 test lets a line longer than the bound go into an empty file instead of rotating
  // over and over. With a bound of 35, a size of 30 and a 10-byte line, 40 > 35, so the file
  // rotates first.
  if (size_ > 0 && size_ + text.size() > max_bytes_) {
    Rotate();
    if (!Open()) return;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns zero bytes is taken as a full device.
      const int error = n < 0 ? errno : ENOSPC;
      // A line cut short is taken back, so that the next one starts a line of its own.
      if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      Fail("cannot write", error);
      return;
    }
    done += static_cast<size_t>(n);
  }
  size_ += text.size();
  if (failing_) {
    failing_ = false;
    std::fprintf(err_, "norvane-server: the log file %s is written again\n", path_.c_str());
    std::fflush(err_);
  }
}

std::string LogTimeStamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = platform::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return stamp;
}

}  // namespace norvane
