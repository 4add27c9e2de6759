// The one error type of the remote-call codec.
#pragma once

#include <stdexcept>
#include <string>

namespace norvane::remote {

// Thrown by every decoding routine of this library when the bytes or the message
// received from a peer do not follow the protocol (truncated field, wrong JSON type,
// bad escape, ...). what() is a plain English explanation fit for a log line or an
// error reply. Misuse by the caller of an encoder (e.g. a value kind that does not fit
// the declared data type) is reported the same way.
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace norvane::remote
