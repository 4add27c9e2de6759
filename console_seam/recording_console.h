// A console for tests: options are set in code, and everything written is recorded.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "console_seam/console_seam.h"

namespace norvane {

class RecordingConsole : public ConsoleSeam {
 public:
  void SetRequestPane(const UString& text) override;
  void ClearLogPane() override;
  void AppendLogLine(const UString& line) override;
  void SetLogPane(const UString& text) override;
  void SetLabel(ConsoleLabel label, const UString& text) override;
  bool Option(ConsoleOption option) override;
  void ShowErrorBox(const UString& message) override;

  void SetOption(ConsoleOption option, bool ticked);

  // Snapshots of what was written.
  UString RequestPane() const;
  UString LogPane() const;  // lines joined by CR LF, as a multi-line pane shows them
  UString Label(ConsoleLabel label) const;
  bool LabelWritten(ConsoleLabel label) const;
  std::vector<UString> ErrorBoxes() const;

 private:
  mutable std::mutex mutex_;
  UString request_pane_;
  UString log_pane_;
  std::map<ConsoleLabel, UString> labels_;
  std::map<ConsoleOption, bool> options_;
  std::vector<UString> error_boxes_;
};

}  // namespace norvane
