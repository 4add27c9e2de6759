/*
 * Records every console call in members guarded by one mutex, so session threads can write while a
 * test reads. Each getter returns a copy taken under the lock. An option never set reads as false,
 * and a label never written reads as empty, which LabelWritten tells apart from a label written
 * empty.
 */
#include "console_seam/recording_console.h"

namespace norvane {

void RecordingConsole::SetRequestPane(const UString& text) {
  std::lock_guard lock(mutex_);
  request_pane_ = text;
}

void RecordingConsole::ClearLogPane() {
  std::lock_guard lock(mutex_);
  log_pane_.clear();
}

void RecordingConsole::AppendLogLine(const UString& line) {
  std::lock_guard lock(mutex_);
  log_pane_ += line;
  // Every appended line is ended by CR LF, so the pane's text ends with one after the last line.
  log_pane_ += u"\r\n";
}

void RecordingConsole::SetLogPane(const UString& text) {
  std::lock_guard lock(mutex_);
  log_pane_ = text;
}

void RecordingConsole::SetLabel(ConsoleLabel label, const UString& text) {
  std::lock_guard lock(mutex_);
  labels_[label] = text;
}

bool RecordingConsole::Option(ConsoleOption option) {
  std::lock_guard lock(mutex_);
  auto it = options_.find(option);
  return it != options_.end() && it->second;
}

void RecordingConsole::ShowErrorBox(const UString& message) {
  std::lock_guard lock(mutex_);
  // Keeps what ErrorBoxText returns for the message, not the message as given.
  error_boxes_.push_back(ErrorBoxText(message));
}

void RecordingConsole::SetOption(ConsoleOption option, bool ticked) {
  std::lock_guard lock(mutex_);
  options_[option] = ticked;
}

UString RecordingConsole::RequestPane() const {
  std::lock_guard lock(mutex_);
  return request_pane_;
}

UString RecordingConsole::LogPane() const {
  std::lock_guard lock(mutex_);
  return log_pane_;
}

UString RecordingConsole::Label(ConsoleLabel label) const {
  std::lock_guard lock(mutex_);
  auto it = labels_.find(label);
  return it == labels_.end() ? UString() : it->second;
}

bool RecordingConsole::LabelWritten(ConsoleLabel label) const {
  std::lock_guard lock(mutex_);
  return labels_.count(label) != 0;
}

std::vector<UString> RecordingConsole::ErrorBoxes() const {
  std::lock_guard lock(mutex_);
  return error_boxes_;
}

}  // namespace norvane
