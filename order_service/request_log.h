// The request log: the lines one call of ReverseString writes about itself, each
// followed by CR LF. Every line also goes to the console's log pane as it is written.
#pragma once

#include "console_seam/console_seam.h"
#include "rtl/ustring.h"

namespace norvane {

inline constexpr char16_t kCR[] = u"\r";
inline constexpr char16_t kCRLF[] = u"\r\n";

class RequestLog {
 public:
  explicit RequestLog(ConsoleSeam& console) : console_(console) {}

  void Add(const UString& line) {
    text_ += line;
    text_ += kCRLF;
    console_.AppendLogLine(line);
  }
  // The order command's failure handler: the message goes in front of everything logged.
  void ReplaceWithFailure(const UString& message) {
    text_ = u"FALHA AO ENVIAR - " + UString(kCR) + message + kCR + text_;
    console_.SetLogPane(text_);
  }
  const UString& Text() const { return text_; }

 private:
  ConsoleSeam& console_;
  UString text_;
};

}  // namespace norvane
