// The console of a server without a window. An option is on exactly while its marker
// file exists in the program's folder, looked at every time a step asks. Each answered
// request becomes one line on standard output; error boxes go to standard error and do
// not wait, since no operator is there to close them. With a log file set, the same lines
// go to it too, each after the date and time.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "console_seam/console_seam.h"
#include "console_seam/log_file.h"

namespace norvane {

class HeadlessConsole : public ConsoleSeam {
 public:
  explicit HeadlessConsole(std::string program_folder, std::FILE* out = stdout,
                           std::FILE* err = stderr);

  void SetRequestPane(const UString&) override {}
  void ClearLogPane() override {}
  void AppendLogLine(const UString&) override {}
  void SetLogPane(const UString&) override {}
  void SetLabel(ConsoleLabel, const UString&) override {}
  bool Option(ConsoleOption option) override;
  void ShowErrorBox(const UString& message) override;
  void RequestCompleted(const UString& request, const UString& answer) override;
  // Set before the host starts.
  void SetLogFile(std::unique_ptr<RotatingLogFile> log) { log_ = std::move(log); }

 private:
  std::string folder_;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mutex_;  // keeps lines from different sessions whole
  std::unique_ptr<RotatingLogFile> log_;
};

// One line describing an answered request: its first line and last line, CR and LF shown
// as " | ", cut to a readable length.
std::string RequestSummary(const UString& answer);

}  // namespace norvane
