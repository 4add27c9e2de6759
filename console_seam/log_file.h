// A log file that rotates by size: each line goes to `path`; when a line would take the file
// past `max_bytes`, the file becomes `path.1` (`path.1` becomes `path.2`, ... up to
// `path.<keep>`, the oldest dropped) and a new file is begun, so the files together stay
// within about (keep + 1) * max_bytes. A line is never split between two files.
//
// Writing never stops the program: when the file cannot be opened or written (a folder
// that does not exist or is not writable, a full disk), the line is lost, a partly written
// line is cut off again, the cause is told once on `err`, and every later line tries again;
// once one is written, `err` is told that the file is written again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace norvane {

class RotatingLogFile {
 public:
  RotatingLogFile(std::string path, uint64_t max_bytes, int keep, std::FILE* err = stderr);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends `line` and a line feed. Safe to call from many threads.
  void WriteLine(const std::string& line);
  const std::string& Path() const { return path_; }

 private:
  bool Open();
  void Rotate();
  void Fail(const std::string& what, int error);

  const std::string path_;
  const uint64_t max_bytes_;
  const int keep_;
  std::FILE* err_;
  std::mutex mutex_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool failing_ = false;
};

// "2026-12-16 23:40:05", local time: the stamp each line of the log file begins with.
std::string LogTimeStamp();

}  // namespace norvane
