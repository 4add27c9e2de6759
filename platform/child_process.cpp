// What ChildProcess does the same way on every system, over the pipe ReadPipe reads.
#include "platform/child_process.h"

#include <algorithm>
#include <cstring>

namespace norvane::platform {

long ChildProcess::ReadOutput(char* buffer, std::size_t size) {
  if (pending_.empty()) return ReadPipe(buffer, size);
  const std::size_t n = std::min(size, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  return static_cast<long>(n);
}

bool ChildProcess::ReadLine(std::string& line) {
  line.clear();
  char buffer[4096];
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      break;
    }
    const long n = ReadPipe(buffer, sizeof buffer);
    if (n <= 0) {
      if (pending_.empty()) return false;
      line.swap(pending_);  // the last line, without an end
      pending_.clear();
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string ChildProcess::ReadAllOutput() {
  std::string all;
  char buffer[4096];
  for (long n; (n = ReadOutput(buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace norvane::platform
