/*
 * Runs the console for a server without a window. Options are read from marker files at each call.
 * Error boxes become "error: " lines on the error stream, and each answered request becomes a
 * timestamped summary line on the output stream. Both also go to the log file when one is set. The
 * mutex is held only while a line is written, so lines from session threads never interleave.
 */
#include "console_seam/headless_console.h"

#include <ctime>
#include <filesystem>

#include "platform/process.h"

namespace norvane {

HeadlessConsole::HeadlessConsole(std::string program_folder, std::FILE* out, std::FILE* err)
    : folder_(std::move(program_folder)), out_(out), err_(err) {}

bool HeadlessConsole::Option(ConsoleOption option) {
  // The error_code overload: a path that cannot be checked counts as not ticked instead of
  // raising.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder_) / OptionMarkerFile(option), ec);
}

void HeadlessConsole::ShowErrorBox(const UString& message) {
  // The message gets the same full stop the platform's error box would add; the line is built
  // before locking, so the lock covers only the writes.
  const std::string line = "error: " + Utf8(ErrorBoxText(message));
  std::lock_guard lock(mutex_);
  std::fprintf(err_, "%s\n", line.c_str());
  std::fflush(err_);
  if (log_) log_->WriteLine(LogTimeStamp() + " " + line);
}

void HeadlessConsole::RequestCompleted(const UString& /*request*/, const UString& answer) {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = platform::LocalTime(now);
  char stamp[16];
  // "HH:MM:SS" is eight characters plus the terminator, well inside the 16-byte buffer.
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  const std::string line = RequestSummary(answer);
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "%s %s\n", stamp, line.c_str());
  std::fflush(out_);
  if (log_) log_->WriteLine(LogTimeStamp() + " " + line);
}

std::string RequestSummary(const UString& answer) {
  UString flat;
  bool in_break = false;
  for (char16_t c : answer) {
    // A run of CR and LF in any mix becomes a single " | ", as in "07\r\n\r\rX" → "07 | X".
    if (c == u'\r' || c == u'\n') {
      if (!in_break) flat += u" | ";
      in_break = true;
    } else {
      flat += c;
      in_break = false;
    }
  }
  constexpr size_t kMax = 160;
  // Over 160 UTF-16 units, the first 78 and the last 78 are kept around " .. ", giving 160
  // exactly.
  if (flat.size() > kMax)
    flat = flat.substr(0, kMax / 2 - 2) + u" .. " + flat.substr(flat.size() - kMax / 2 + 2);
  return Utf8(flat);
}

}  // namespace norvane
