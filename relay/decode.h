// What the messages of one connection mean, as far as a transcript or a comparison needs:
// which request a reply answers, the values of binary rows (typed by the parameter
// descriptions the connection's prepare replies gave), the variants and data packets inside
// them. Built for showing, never for serving: anything it cannot read is shown as such.
//
// Threading: one object per connection and side, used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relay/transcript.h"
#include "remote/row.h"

namespace norvane::relay {

// One decoded value of a message: where it is, what it holds, and whether it is a value
// that differs between two runs by nature.
struct Item {
  enum class Varies {
    kNo,
    kHandle,   // a command handle: the server numbers the commands of a session itself
    kSession,  // the connection handle of a connect reply
    kTime,     // a date or time value: taken from the clock when the answer is made
    kText,     // a text: its dates, times and sale codes differ between runs
  };
  std::string path;   // "result[0].handle[0]", "row field 1 ReturnParameter", ...
  std::string value;  // the whole value, for comparing
  std::string shown;  // the value as a person reads it (shortened)
  Varies varies = Varies::kNo;
  // Where the value lies in the message's bytes: [begin, end), when known (row fields).
  std::size_t begin = 0, end = 0;
};
const char* VariesReason(Item::Varies varies);

// A text with its dates, times and labelled sale codes replaced by placeholders: two texts
// that differ only there become equal.
std::string WithoutVaryingParts(const std::string& text);

class Conversation {
 public:
  // The decoded values of an entry, with what the conversation knows so far (call it
  // before Learn for the same entry).
  std::vector<Item> Items(const Entry& entry) const;
  // A one-line account of the entry ("prepare TServerMethods1.ReverseString", "answer to
  // execute of TServerMethods1.ReverseString", ...).
  std::string Headline(const Entry& entry) const;
  // Notes for the transcript: the headline and the decoded binary values.
  std::vector<std::string> Describe(const Entry& entry) const;
  // Takes in what the entry tells: a prepare's answer names a command's parameters, an
  // execute says which command the next answer belongs to.
  void Learn(const Entry& entry);

  // The command text a handle was prepared for ("" when unknown).
  std::string CommandText(std::int64_t handle) const;
  // The handle the last prepare reply gave, when the last entry learnt was one.
  std::int64_t last_prepared_handle() const { return last_prepared_; }

 private:
  struct Command {
    std::string text;
    std::vector<remote::ParamDesc> params;
  };
  std::map<std::int64_t, Command> commands_;
  std::string last_method_;        // of the last request
  std::string last_command_text_;  // prepare's text, or the unprepared execute's
  std::int64_t last_handle_ = -1;  // execute's handle
  std::int64_t last_prepared_ = -1;
};

}  // namespace norvane::relay
